// The error of the Cohere recognizer: a kind and one detail text; what() is the kind's fixed prefix followed
// by the detail ("Invalid input: Audio too short to extract mel features").
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <string>

namespace solvane {

class CohereAsrError : public SolvaneError {
  public:
    enum class Kind { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

    static CohereAsrError modelNotFound(std::string detail) {
        return {Kind::modelNotFound, std::move(detail)};
    }
    static CohereAsrError encodingFailed(std::string detail) {
        return {Kind::encodingFailed, std::move(detail)};
    }
    static CohereAsrError decodingFailed(std::string detail) {
        return {Kind::decodingFailed, std::move(detail)};
    }
    static CohereAsrError invalidInput(std::string detail) { return {Kind::invalidInput, std::move(detail)}; }
    // Not raised by the package; declared for callers.
    static CohereAsrError generationFailed(std::string detail) {
        return {Kind::generationFailed, std::move(detail)};
    }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

    static std::string describe(Kind kind, const std::string& detail);

  private:
    CohereAsrError(Kind kind, std::string detail)
        : SolvaneError(describe(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

} // namespace solvane
