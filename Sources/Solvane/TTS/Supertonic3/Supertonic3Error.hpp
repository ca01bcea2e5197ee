// The one error of the Supertonic3 back end; what() is the fixed English description of the case, built from
// its payload.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace solvane {

class Supertonic3Error : public SolvaneError {
  public:
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedLanguage,
        voiceStyleLoadFailed,
        voiceStyleShapeMismatch,
        unicodeIndexerLoadFailed,
        configLoadFailed,
        textTooLong,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
        emptyText,
    };

    static Supertonic3Error modelFileNotFound(std::string name);
    static Supertonic3Error corruptedModel(std::string name, std::string underlying);
    static Supertonic3Error downloadFailed(std::string detail);
    static Supertonic3Error unsupportedLanguage(std::string code);
    static Supertonic3Error voiceStyleLoadFailed(std::string path, std::string underlying);
    static Supertonic3Error voiceStyleShapeMismatch(std::string component, std::vector<std::int64_t> expected,
                                                    std::vector<std::int64_t> got);
    static Supertonic3Error unicodeIndexerLoadFailed(std::string detail);
    static Supertonic3Error configLoadFailed(std::string detail);
    static Supertonic3Error textTooLong(long long charCount, long long maxLength);
    static Supertonic3Error inferenceFailed(std::string stage, std::string underlying);
    static Supertonic3Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    static Supertonic3Error notInitialized();
    static Supertonic3Error emptyText();

    Kind kind() const { return kind_; }
    // The file name, detail, language code, path, component or stage of the case; empty for the others.
    const std::string& text() const { return text_; }
    // corruptedModel, voiceStyleLoadFailed, inferenceFailed: the underlying description;
    // invalidTensorShape: the expected text, got() the found one.
    const std::string& underlying() const { return detail_; }
    const std::string& expected() const { return detail_; }
    const std::string& got() const { return detail2_; }
    // voiceStyleShapeMismatch: the dims expected and found.
    const std::vector<std::int64_t>& expectedDims() const { return expectedDims_; }
    const std::vector<std::int64_t>& gotDims() const { return gotDims_; }
    // textTooLong.
    long long charCount() const { return charCount_; }
    long long maxLength() const { return maxLength_; }

  private:
    Supertonic3Error(Kind kind, std::string message) : SolvaneError(std::move(message)), kind_(kind) {}

    Kind kind_;
    std::string text_;
    std::string detail_;
    std::string detail2_;
    std::vector<std::int64_t> expectedDims_;
    std::vector<std::int64_t> gotDims_;
    long long charCount_ = 0;
    long long maxLength_ = 0;
};

// A list as the messages write it: "[1, 50, 256]".
std::string supertonic3ListText(std::span<const std::int64_t> values);

// Stage texts carried by inferenceFailed and invalidTensorShape.
namespace Supertonic3Stage {
inline constexpr const char* durationPredictor = "duration_predictor";
inline constexpr const char* textEncoder = "text_encoder";
inline constexpr const char* vectorEstimator = "vector_estimator";
inline constexpr const char* vocoder = "vocoder";
inline constexpr const char* tensor = "tensor";
inline constexpr const char* synthesize = "synthesize";
} // namespace Supertonic3Stage

} // namespace solvane
