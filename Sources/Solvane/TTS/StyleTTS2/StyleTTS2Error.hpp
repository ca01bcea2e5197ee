// The one error of the StyleTTS2 back end; what() is the fixed English description of the case, built from
// its payload.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <string>

namespace solvane {

class StyleTTS2Error : public SolvaneError {
  public:
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
    };

    static StyleTTS2Error modelFileNotFound(std::string name);
    // `underlying` is the description of the load error.
    static StyleTTS2Error corruptedModel(std::string name, std::string underlying);
    static StyleTTS2Error downloadFailed(std::string text);
    static StyleTTS2Error unsupportedReferenceAudio(std::string text);
    static StyleTTS2Error textTooLong(long long tokenCount, long long maxLength);
    static StyleTTS2Error noBucketAvailable(long long tokenCount);
    static StyleTTS2Error phonemizationFailed(std::string text);
    static StyleTTS2Error inferenceFailed(std::string stage, std::string underlying);
    static StyleTTS2Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    static StyleTTS2Error notInitialized();

    Kind kind() const { return kind_; }
    // The name, text or stage of the case; empty for the counted cases and notInitialized.
    const std::string& text() const { return text_; }
    // corruptedModel and inferenceFailed: the underlying description; invalidTensorShape: expected.
    const std::string& underlying() const { return detail_; }
    const std::string& expected() const { return detail_; }
    const std::string& got() const { return detail2_; }
    // textTooLong and noBucketAvailable: the token count; textTooLong: the largest padded length.
    long long tokenCount() const { return tokenCount_; }
    long long maxLength() const { return maxLength_; }

  private:
    StyleTTS2Error(Kind kind, std::string message) : SolvaneError(std::move(message)), kind_(kind) {}

    Kind kind_;
    std::string text_;
    std::string detail_;
    std::string detail2_;
    long long tokenCount_ = 0;
    long long maxLength_ = 0;
};

// Stage texts carried by inferenceFailed and invalidTensorShape.
namespace StyleTTS2Stage {
inline constexpr const char* textEncoder = "text_encoder";
inline constexpr const char* bert = "bert";
inline constexpr const char* refEncoder = "ref_encoder";
inline constexpr const char* fusedDiffusionSampler = "fused_diffusion_sampler";
inline constexpr const char* durationPredictor = "duration_predictor";
inline constexpr const char* fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr const char* decoderPre = "decoder_pre";
inline constexpr const char* decoderUpsample = "decoder_upsample";
inline constexpr const char* bertDEn = "bert.d_en";
inline constexpr const char* durationLogits = "duration_logits";
} // namespace StyleTTS2Stage

} // namespace solvane
