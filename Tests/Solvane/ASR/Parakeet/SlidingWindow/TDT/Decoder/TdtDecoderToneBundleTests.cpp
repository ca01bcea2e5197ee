// The greedy decoder through the real runtime on the v3 tone bundle: tone speech goes through the bundle's
// preprocessor and encoder, and the decoder must give each burst's token at its first frame with the
// token's duration, steer by language, and continue across windows with a carried state.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

#include "Support/TdtToneBundle.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "Solvane/Shared/CancellationError.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace ondrel::test {
namespace {

namespace fs = std::filesystem;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using solvane::AsrModelVersion;
using solvane::Language;
using solvane::TdtDecodeOptions;
using solvane::TdtDecoderState;
using solvane::TdtDecoderV3;
using solvane::TdtHypothesis;

constexpr AsrModelVersion kVersion = AsrModelVersion::v3;

// makeArray takes its source values as floats, so the integer is widened to a float and written as
// the single source value for an int32 array of the given shape.
std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
    const float v = static_cast<float>(value);
    return coreml::makeArray(std::move(shape), MLMultiArrayDataType::int32, std::span<const float>(&v, 1));
}

// The scoped directory is declared before the model pointers. It is built before the models load
// from it and destroyed after them, since members are destroyed in reverse order.
struct Bundle {
    foundation::ScopedTemporaryDirectory dir;
    std::shared_ptr<MLModel> preprocessor, encoder, decoder, joint;
    solvane::AsrVocabulary vocabulary;

    // Writes the tone bundle in the requested layout, then loads the preprocessor, the int8
    // encoder, decoder, joint and vocabulary. The encoder file lookup and the vocabulary parse are
    // dereferenced unchecked, so both must succeed for v3.
    explicit Bundle(bool timeMajor) {
        writeTdtToneBundle(dir.path(), {.version = kVersion, .timeMajor = timeMajor});
        preprocessor = MLModel::load(dir.path() / solvane::preprocessorFile(kVersion));
        encoder = MLModel::load(dir.path() /
                                *solvane::encoderFile(kVersion, solvane::ParakeetEncoderPrecision::int8));
        decoder = MLModel::load(dir.path() / solvane::decoderFile(kVersion));
        joint = MLModel::load(dir.path() / solvane::jointFile(kVersion));
        std::ifstream in(dir.path() / solvane::vocabularyFile(kVersion));
        std::stringstream text;
        text << in.rdbuf();
        vocabulary = *solvane::parseVocabulary(text.str(), "vocab.json");
    }

    // The encoder output of `samples` (zero-padded to one window) and its valid frame count.
    std::pair<std::shared_ptr<MLMultiArray>, int> encode(std::vector<float> samples) const {
        // The real length is taken before padding, so the preprocessor is told how many samples
        // are audio and how many are the zero fill.
        const auto realSamples = static_cast<std::int32_t>(samples.size());
        // Pads short input with zeros to one window; resize would cut anything longer down to the
        // window.
        samples.resize(tdtToneWindowSamples, 0.0f);
        const auto mel = preprocessor->prediction(MLDictionaryFeatureProvider(
            {{"audio_signal",
              coreml::makeArray({1, tdtToneWindowSamples}, MLMultiArrayDataType::float32, samples)},
             {"audio_length", int32Array({1}, realSamples)}}));
        // The valid frame count is the first element of encoder_length, read alongside the encoder
        // tensor.
        const auto out = encoder->prediction(*mel);
        return {coreml::multiArrayFeature(*out, "encoder"),
                coreml::readInt32s(*coreml::multiArrayFeature(*out, "encoder_length"))[0]};
    }
};

// Function-local statics: each layout's bundle is written and loaded once, on first use, and every
// test shares it read-only.
const Bundle& bundle(bool timeMajor = false) {
    static const Bundle channelMajor(false);
    static const Bundle frameMajor(true);
    return timeMajor ? frameMajor : channelMajor;
}

// Parallel vectors with one entry per expected token: id, global start frame and duration bin.
struct Expected {
    std::vector<int> ids, frames, durations;
};

// What the bundle gives for the bursts: each token at its burst's first frame with its duration bin.
Expected expectedFor(const std::vector<ToneSpeechBurst>& bursts, int frameOffset = 0,
                     std::optional<Language> language = std::nullopt) {
    Expected e;
    for (const auto& burst : bursts) {
        const auto& token = tdtToneToken(kVersion, burst.tone);
        // Under the Russian and German filters one id each is swapped for the id the filter picks
        // instead. Every other language and id keeps the tone's own token.
        int id = static_cast<int>(token.id);
        if (language == Language::russian && id == 301) id = 5000;
        if (language == Language::german && id == 506) id = 1200;
        e.ids.push_back(id);
        // frameOffset moves burst frames into whole-signal frames when a window does not start at
        // frame zero.
        e.frames.push_back(static_cast<int>(burst.startFrame) + frameOffset);
        e.durations.push_back(token.durationBin);
    }
    return e;
}

void expectTokens(const TdtHypothesis& h, const Expected& e) {
    EXPECT_EQ(h.ySequence, e.ids);
    EXPECT_EQ(h.timestamps, e.frames);
    EXPECT_EQ(h.tokenDurations, e.durations);
    ASSERT_EQ(h.tokenConfidences.size(), e.ids.size());
    // Each confidence must lie in (0.2, 1]. The hypothesis score must equal their plain sum,
    // within the few-ulp tolerance of EXPECT_FLOAT_EQ.
    float sum = 0.0f;
    for (const float c : h.tokenConfidences) {
        EXPECT_GT(c, 0.2f); // a runner-up keeps its share of the top four
        EXPECT_LE(c, 1.0f);
        sum += c;
    }
    EXPECT_FLOAT_EQ(h.score, sum);
}

TEST(TdtDecoderToneBundle, DecodesEveryBurstAtItsFirstFrameInEitherLayout) {
    const ToneSpeechWav speech = synthesizeToneSpeechWav({.seconds = 8.0});
    for (const bool timeMajor : {false, true}) {
        SCOPED_TRACE(timeMajor ? "time-major" : "channel-major");
        // The same audio is decoded in both layouts; the expected tokens do not depend on the
        // layout.
        const auto [encoded, frames] = bundle(timeMajor).encode(speech.samples);
        // A fresh state per layout, so the second run carries nothing from the first.
        TdtDecoderState state(solvane::decoderLayers(kVersion));
        TdtDecoderV3 decoder{solvane::ASRConfig()};
        const auto h = decoder.decodeWithTimings(encoded, frames, frames, *bundle(timeMajor).decoder,
                                                 *bundle(timeMajor).joint, state, {});
        expectTokens(h, expectedFor(speech.bursts));
        EXPECT_EQ(h.lastToken, h.ySequence.back());
        EXPECT_EQ(state.lastToken, h.ySequence.back());
        // With default options the call is not the last chunk, so a time jump is left for the next
        // window. The last-chunk call in the window test leaves it empty.
        EXPECT_TRUE(state.timeJump.has_value());
        EXPECT_GE(*state.timeJump, 0);
        // The decoder wrote its state into the state's own arrays, and the hypothesis shares them.
        EXPECT_EQ(h.decState->hiddenState, state.hiddenState);
    }
}

TEST(TdtDecoderToneBundle, LanguageFiltersReplaceTheirTokensFromTheTopK) {
    // Tone 2 ("▁mi") has a Cyrillic runner-up; tone 4 is a blocklisted English id with a Latin runner-up.
    const ToneSpeechWav speech = synthesizeToneSpeechWav({.tones = {0, 2, 4, 1}, .seconds = 0});
    // One encoding is shared by all three languages; only the decode options change per run.
    const auto [encoded, frames] = bundle().encode(speech.samples);
    for (const auto language : {Language::english, Language::russian, Language::german}) {
        SCOPED_TRACE(std::string(solvane::LanguageInfo::rawValue(language)));
        TdtDecoderState state(solvane::decoderLayers(kVersion));
        TdtDecoderV3 decoder{solvane::ASRConfig()};
        // The vocabulary pointer goes with the language, so the filter can see the pieces behind
        // the top-K ids.
        const auto h =
            decoder.decodeWithTimings(encoded, frames, frames, *bundle().decoder, *bundle().joint, state,
                                      {.language = language, .vocabulary = &bundle().vocabulary});
        // English expects the plain ids, since expectedFor swaps ids only for Russian and German.
        expectTokens(h, expectedFor(speech.bursts, 0, language));
    }
}

TEST(TdtDecoderToneBundle, TwoOverlappingWindowsWithACarriedStateMatchOneWindow) {
    const ToneSpeechWav speech = synthesizeToneSpeechWav({.seconds = 8.0});
    const auto [whole, wholeFrames] = bundle().encode(speech.samples);
    TdtDecoderV3 decoder{solvane::ASRConfig()};
    TdtDecoderState single(solvane::decoderLayers(kVersion));
    // The reference is a single window marked as the last chunk, decoded from a zero state.
    const auto expected = decoder.decodeWithTimings(whole, wholeFrames, wholeFrames, *bundle().decoder,
                                                    *bundle().joint, single, {.isLastChunk = true});
    expectTokens(expected, expectedFor(speech.bursts));

    // Cut inside the gap after the fifth burst; the second window repeats the last 25 frames.
    const int cut = static_cast<int>(speech.bursts[4].endFrame) + 1;
    constexpr int overlap = 25;
    const int secondStart = cut - overlap;
    // Frames are converted to sample offsets by toneFrameSamples.
    const std::vector<float> first(speech.samples.begin(), speech.samples.begin() + cut * toneFrameSamples);
    const std::vector<float> second(speech.samples.begin() + secondStart * toneFrameSamples,
                                    speech.samples.end());
    // One state is carried from the first call into the second; that carry is what lets the two
    // halves match the single window.
    TdtDecoderState state(solvane::decoderLayers(kVersion));
    const auto [a, aFrames] = bundle().encode(first);
    const auto h1 =
        decoder.decodeWithTimings(a, aFrames, aFrames, *bundle().decoder, *bundle().joint, state, {});
    const auto [b, bFrames] = bundle().encode(second);
    // The overlap and the second window's start are passed so the second half's timestamps come
    // out in whole-signal frames and the overlap's tokens are not emitted again. The joined
    // comparison depends on both.
    const auto h2 = decoder.decodeWithTimings(
        b, bFrames, bFrames, *bundle().decoder, *bundle().joint, state,
        {.contextFrameAdjustment = overlap, .isLastChunk = true, .globalFrameOffset = secondStart});
    // Only ids, timestamps and durations are joined; confidences and score are not compared here.
    TdtHypothesis joined = h1;
    joined.ySequence.insert(joined.ySequence.end(), h2.ySequence.begin(), h2.ySequence.end());
    joined.timestamps.insert(joined.timestamps.end(), h2.timestamps.begin(), h2.timestamps.end());
    joined.tokenDurations.insert(joined.tokenDurations.end(), h2.tokenDurations.begin(),
                                 h2.tokenDurations.end());
    EXPECT_EQ(joined.ySequence, expected.ySequence);
    EXPECT_EQ(joined.timestamps, expected.timestamps);
    EXPECT_EQ(joined.tokenDurations, expected.tokenDurations);
    // After the last chunk the state holds no time jump and no predictor output.
    EXPECT_FALSE(state.timeJump.has_value());
    EXPECT_EQ(state.predictorOutput, nullptr);
}

TEST(TdtDecoderToneBundle, CancellationStopsTheCall) {
    const ToneSpeechWav speech = synthesizeToneSpeechWav({.seconds = 2.0});
    const auto [encoded, frames] = bundle().encode(speech.samples);
    std::stop_source source;
    // The stop is requested before the call, so the token is already stopped when decoding begins.
    source.request_stop();
    TdtDecoderState state(solvane::decoderLayers(kVersion));
    TdtDecoderV3 decoder{solvane::ASRConfig()};
    EXPECT_THROW(decoder.decodeWithTimings(encoded, frames, frames, *bundle().decoder, *bundle().joint, state,
                                           {}, source.get_token()),
                 solvane::CancellationError);
}

} // namespace
} // namespace ondrel::test
