/*
 * Builds a CohereAsrError's what() text by putting its kind's fixed label in front of the detail.
 */
#include "Solvane/ASR/Cohere/CohereAsrError.hpp"

namespace solvane {

std::string CohereAsrError::describe(Kind kind, const std::string& detail) {
    switch (kind) {
    case Kind::modelNotFound:
        return "Model not found: " + detail;
    case Kind::encodingFailed:
        return "Encoding failed: " + detail;
    case Kind::decodingFailed:
        return "Decoding failed: " + detail;
    case Kind::invalidInput:
        return "Invalid input: " + detail;
    case Kind::generationFailed:
        return "Generation failed: " + detail;
    }
    // Reached only by a Kind value outside the enumerators, which gets the bare detail.
    return detail;
}

} // namespace solvane
