// The error of the language-pack file readers. The payload carries the detail: a file or resource name, a
// message naming the file and the rule broken, and for sizes the expected and actual values.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <cstdint>
#include <string>

namespace solvane {

class PocketTtsLoadError : public SolvaneError {
  public:
    enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

    static PocketTtsLoadError fileNotFound(std::string name) { return {Kind::fileNotFound, std::move(name), 0, 0}; }
    static PocketTtsLoadError invalidSize(std::string name, std::int64_t expected, std::int64_t actual) {
        return {Kind::invalidSize, std::move(name), expected, actual};
    }
    static PocketTtsLoadError malformed(std::string message) { return {Kind::malformed, std::move(message), 0, 0}; }
    static PocketTtsLoadError tokenizerLoadFailed(std::string description) {
        return {Kind::tokenizerLoadFailed, std::move(description), 0, 0};
    }

    Kind kind() const { return kind_; }
    // The name or message of the case.
    const std::string& payload() const { return payload_; }
    // Only meaningful for invalidSize.
    std::int64_t expected() const { return expected_; }
    std::int64_t actual() const { return actual_; }

  private:
    PocketTtsLoadError(Kind kind, std::string payload, std::int64_t expected, std::int64_t actual);

    Kind kind_;
    std::string payload_;
    std::int64_t expected_;
    std::int64_t actual_;
};

} // namespace solvane
