// The StyleTTS2 constants and error texts.
#include "Solvane/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace solvane {
namespace {

// Each factory builds an error whose kind() and what() are checked against the full message. The
// stage-based factories put the stage string into the text, as "bert" in "StyleTTS2 bert inference
// failed: oops".
TEST(StyleTts2Types, ErrorDescriptionsAndStages) {
    struct Row {
        StyleTTS2Error error;
        StyleTTS2Error::Kind kind;
        const char* description;
    };
    using K = StyleTTS2Error::Kind;
    // The checks after the loop read rows[1], rows[5] and rows[8] by position, so adding or
    // reordering rows here changes what those accessor checks look at.
    const Row rows[] = {
        {StyleTTS2Error::modelFileNotFound("bert.mlmodelc"), K::modelFileNotFound,
         "StyleTTS2 model file not found: bert.mlmodelc"},
        {StyleTTS2Error::corruptedModel("bert_fp16.mlmodelc", "bad weights"), K::corruptedModel,
         "StyleTTS2 model appears corrupted: bert_fp16.mlmodelc (bad weights)"},
        {StyleTTS2Error::downloadFailed("HTTP 404"), K::downloadFailed, "StyleTTS2 download failed: HTTP 404"},
        {StyleTTS2Error::unsupportedReferenceAudio("empty"), K::unsupportedReferenceAudio,
         "StyleTTS2 reference audio could not be loaded: empty"},
        {StyleTTS2Error::textTooLong(300, 256), K::textTooLong,
         "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
        {StyleTTS2Error::noBucketAvailable(300), K::noBucketAvailable,
         "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256)."},
        {StyleTTS2Error::phonemizationFailed("x"), K::phonemizationFailed, "StyleTTS2 phonemization failed: x"},
        {StyleTTS2Error::inferenceFailed(StyleTTS2Stage::bert, "oops"), K::inferenceFailed,
         "StyleTTS2 bert inference failed: oops"},
        {StyleTTS2Error::invalidTensorShape(StyleTTS2Stage::durationLogits, "[1, T, C]", "[1, 40]"),
         K::invalidTensorShape, "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 40]"},
        {StyleTTS2Error::notInitialized(), K::notInitialized,
         "StyleTTS2 manager has not been initialized. Call initialize() first."},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.error.kind(), row.kind);
        EXPECT_STREQ(row.error.what(), row.description);
    }
    // underlying() keeps corruptedModel's second argument, got() keeps the third argument of
    // invalidTensorShape, and tokenCount() keeps the count given to noBucketAvailable.
    EXPECT_EQ(rows[1].error.underlying(), "bad weights");
    EXPECT_EQ(rows[8].error.got(), "[1, 40]");
    EXPECT_EQ(rows[5].error.tokenCount(), 300);

    // Each stage constant is compared, in order, with the text that appears in error messages. The
    // last two name tensors rather than models and are used by the shape-mismatch message.
    const std::string stages[] = {StyleTTS2Stage::textEncoder,         StyleTTS2Stage::bert,
                                  StyleTTS2Stage::refEncoder,          StyleTTS2Stage::fusedDiffusionSampler,
                                  StyleTTS2Stage::durationPredictor,   StyleTTS2Stage::fusedF0nHarSource,
                                  StyleTTS2Stage::decoderPre,          StyleTTS2Stage::decoderUpsample,
                                  StyleTTS2Stage::bertDEn,             StyleTTS2Stage::durationLogits};
    const std::string expected[] = {"text_encoder",         "bert",        "ref_encoder",      "fused_diffusion_sampler",
                                    "duration_predictor",   "fused_f0n_har_source", "decoder_pre", "decoder_upsample",
                                    "bert.d_en",            "duration_logits"};
    for (std::size_t i = 0; i < std::size(stages); ++i)
        EXPECT_EQ(stages[i], expected[i]);
}

// These are the values the tokenizer, sampler and mel code rely on: the largest token bucket is
// 256, matching the "max bucket = 256" error text.
TEST(StyleTts2Types, Constants) {
    namespace C = StyleTTS2Constants;
    EXPECT_EQ(C::maxPhonemeChunkChars, 255);
    EXPECT_EQ(C::bucketTokenSizes.back(), 256);
    // The static_asserts fix the declared types at compile time, so the exact-equality checks
    // below compare a double literal with a double and a float literal with a float.
    static_assert(std::is_same_v<decltype(C::sigmaMin), const double>);
    static_assert(std::is_same_v<decltype(C::melLogEpsilon), const float>);
    EXPECT_EQ(C::sigmaMin, 0.0001);
    EXPECT_EQ(C::melLogEpsilon, 0.00001f);
    // The synthesis hop must equal the mel hop, and the style vector must be exactly two halves of
    // refSplit each.
    EXPECT_EQ(C::hopSamples, C::melHopLength);
    EXPECT_EQ(C::refSplit * 2, C::styleDim);
}

} // namespace
} // namespace solvane
