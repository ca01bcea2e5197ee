// The one error of the LS-EEND diarizer, its model and its feature provider. The text a case carries is
// its message; notInitialized has a fixed one.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <string>
#include <utility>

namespace solvane {

class LSEENDError : public SolvaneError {
  public:
    enum class Kind { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

    static LSEENDError initializationFailed(std::string m) { return {Kind::initializationFailed, std::move(m)}; }
    static LSEENDError inferenceFailed(std::string m) { return {Kind::inferenceFailed, std::move(m)}; }
    static LSEENDError invalidInputSize(std::string m) { return {Kind::invalidInputSize, std::move(m)}; }
    static LSEENDError notInitialized() {
        return {Kind::notInitialized, "LS-EEND diarizer not initialized. Load a model first."};
    }

    Kind kind() const { return kind_; }

  private:
    LSEENDError(Kind kind, std::string message) : SolvaneError(std::move(message)), kind_(kind) {}

    Kind kind_;
};

} // namespace solvane
