// ParaformerManager: tone bursts through the real runtime for every precision and for an encoder shipped as a
// package, the exact inputs of encoder and decoder with scripted models (buckets, the 512-frame cut, the
// 128-slot cut, padding of "enc"), integrate-and-fire, decoding, and the checks on model outputs.
#include "Solvane/ASR/SenseVoice/ScriptedUtteranceModel.hpp"

#include "Solvane/ASR/Paraformer/ParaformerCif.hpp"
#include "Solvane/ASR/Paraformer/ParaformerManager.hpp"
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Support/FixtureFamilies.hpp"
#include "Support/LogCapture.hpp"
#include "Support/SenseVoiceToneBundle.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using test::filledArray;
using test::ScriptedUtteranceModel;
using Outputs = ScriptedUtteranceModel::Outputs;

// The same tone file goes through each precision from the compiled bundle, and then through a
// bundle whose fp16 encoder is stored as a package.
TEST(ParaformerManager, TranscribesToneBurstsWithEveryPrecisionAndFromAPackagedEncoder) {
    foundation::ScopedTemporaryDirectory dir("paraformer-tones");
    ondrel::test::writeParaformerToneBundle(dir.path() / "compiled");
    ondrel::test::writeParaformerToneBundle(dir.path() / "packaged", {.fp16EncoderAsPackage = true});
    const std::vector<int> tones{4, 1, 1};
    ondrel::test::writeFixtureWav(dir.path() / "tones.wav",
                                  ondrel::test::utteranceToneSpeech({.tones = tones}));
    const std::string expected = ondrel::test::paraformerToneText(tones);
    // Pins the helper's text, so the loop below never compares against a wrong expectation.
    ASSERT_EQ(expected, "\u4e94\u4e8c\u4e8c");
    for (const auto precision : allParaformerPrecisions) {
        ParaformerManager manager(ParaformerModels::load(dir.path() / "compiled", precision));
        EXPECT_EQ(manager.transcribe(dir.path() / "tones.wav"), expected) << rawValue(precision);
    }
    ParaformerManager packaged(ParaformerModels::load(dir.path() / "packaged", ParaformerPrecision::fp16));
    EXPECT_EQ(packaged.transcribe(dir.path() / "tones.wav"), expected);
    // Silence never reaches the threshold.
    EXPECT_EQ(packaged.transcribe(std::vector<float>(9600, 0.0f)), "");
}

struct Scripted {
    std::shared_ptr<ScriptedUtteranceModel> preprocessor, encoder, cifAlphas, decoder;
    // The vocabulary maps 3 to "a", 4 to a piece led by U+2581 and 9 to "c"; the decoder script
    // picks 3 in every slot.
    ParaformerModels models() const {
        return {preprocessor, encoder, cifAlphas, decoder, {{3, "a"}, {4, "\u2581b"}, {9, "c"}}};
    }
};

// Features [1, frames, 560] of 1s; the encoder answers [1, bucket, 512] of 1s; the weights are `alpha` each
// (one per bucket frame); the decoder reads piece 3 in every slot.
Scripted scripted(std::int64_t frames, float alpha) {
    Scripted s;
    s.preprocessor = std::make_shared<ScriptedUtteranceModel>(
        Outputs{{"features", filledArray({1, frames, 560}, [](std::int64_t) { return 1.0f; })}});
    s.encoder = std::make_shared<ScriptedUtteranceModel>([](const coreml::MLFeatureProvider& in) {
        // The encoder answers as many frames as its padded input holds, so its output follows
        // whatever bucket the manager chose.
        const std::int64_t bucket = coreml::multiArrayFeature(in, "speech")->shape()[1];
        return Outputs{{"enc_out", filledArray({1, bucket, 512}, [](std::int64_t) { return 1.0f; })}};
    });
    s.cifAlphas = std::make_shared<ScriptedUtteranceModel>([alpha](const coreml::MLFeatureProvider& in) {
        // One weight per encoder-output frame, again sized by the bucket.
        const std::int64_t bucket = coreml::multiArrayFeature(in, "enc_out")->shape()[1];
        return Outputs{{"alphas", filledArray({1, bucket}, [alpha](std::int64_t) { return alpha; })}};
    });
    s.decoder = std::make_shared<ScriptedUtteranceModel>(Outputs{
        {"logits", filledArray({1, 128, 5}, [](std::int64_t i) { return i % 5 == 3 ? 1.0f : 0.0f; })}});
    return s;
}

// Returns one past the last row holding a nonzero value, not the number of nonzero rows: rows 0 to
// 199 filled and the rest zero give 200.
std::int64_t filledRows(const MLMultiArray& array, std::int64_t width) {
    const std::vector<float> values = coreml::readFloats(array);
    std::int64_t rows = 0;
    for (std::int64_t r = 0; r * width < static_cast<std::int64_t>(values.size()); ++r)
        if (std::any_of(values.begin() + r * width, values.begin() + (r + 1) * width,
                        [](float v) { return v != 0.0f; }))
            rows = r + 1;
    return rows;
}

TEST(ParaformerManager, LongAudioIsCutTo512FramesWithAWarningAndFillsEveryRowOfEnc) {
    const Scripted s = scripted(600, 0.5f);
    ParaformerManager manager(s.models());
    ondrel::test::LogCapture log;
    // The audio length does not matter because the preprocessor always answers 600 frames; 128
    // copies of "a" means every decoder slot was read.
    EXPECT_EQ(manager.transcribe(std::vector<float>(100, 0.0f)), std::string(128, 'a'));
    EXPECT_EQ(log.lines(AppLogger::Level::warning),
              std::vector<std::string>{"audio too long (600 frames); truncating to 512"});
    // 600 frames exceed 512, so the first 512 are kept and the 512 bucket is used.
    EXPECT_EQ(s.encoder->input(0, "speech")->shape(), (std::vector<std::int64_t>{1, 512, 560}));
    EXPECT_EQ(coreml::readInt32s(*s.encoder->input(0, "speech_lengths")), std::vector<std::int32_t>{512});
    const auto enc = s.decoder->input(0, "enc");
    EXPECT_EQ(enc->shape(), (std::vector<std::int64_t>{1, 512, 512}));
    // All 512 rows of enc hold encoder output.
    EXPECT_EQ(filledRows(*enc, 512), 512);
    EXPECT_EQ(coreml::readInt32s(*s.decoder->input(0, "elen")), std::vector<std::int32_t>{512});
    // 512 frames of weight 0.5 fire 256 tokens; the decoder takes the first 128.
    EXPECT_EQ(coreml::readInt32s(*s.decoder->input(0, "tn")), std::vector<std::int32_t>{128});
    EXPECT_EQ(filledRows(*s.decoder->input(0, "ac"), 512), 128);
}

TEST(ParaformerManager, ShortAudioTakesTheSmallestBucketAndLeavesTheRestOfEncZero) {
    // 200 frames at weight 0.25 fire 200 × 0.25 = 50 tokens, and 200 frames fit the smallest
    // bucket, 256.
    const Scripted s = scripted(200, 0.25f);
    ParaformerManager manager(s.models());
    manager.transcribe(std::vector<float>(100, 0.0f));
    EXPECT_EQ(s.encoder->input(0, "speech")->shape(), (std::vector<std::int64_t>{1, 256, 560}));
    EXPECT_EQ(coreml::readInt32s(*s.encoder->input(0, "speech_lengths")), std::vector<std::int32_t>{200});
    EXPECT_EQ(filledRows(*s.decoder->input(0, "enc"), 512), 200); // rows 200 to 511 zero
    EXPECT_EQ(coreml::readInt32s(*s.decoder->input(0, "elen")), std::vector<std::int32_t>{200});
    EXPECT_EQ(coreml::readInt32s(*s.decoder->input(0, "tn")), std::vector<std::int32_t>{50});
    // Each embedding is the weighted sum of four rows of 1s.
    const std::vector<float> ac = coreml::readFloats(*s.decoder->input(0, "ac"));
    EXPECT_FLOAT_EQ(ac[0], 1.0f);
    EXPECT_FLOAT_EQ(ac[49 * 512 + 511], 1.0f);
    // From row 50 on, ac stays zero, since only 50 tokens fired.
    EXPECT_EQ(ac[50 * 512], 0.0f);
}

TEST(ParaformerManager, WeightsThatNeverReachTheThresholdGiveNothingWithoutTheDecoder) {
    // With two frames only the first two weights count: 0.2 + 0.3 = 0.5 never reaches 1.
    Scripted s = scripted(2, 0.0f);
    s.cifAlphas = std::make_shared<ScriptedUtteranceModel>(
        Outputs{{"alphas", filledArray({1, 128}, [](std::int64_t i) { return i == 0 ? 0.2f : 0.3f; })}});
    ParaformerManager manager(s.models());
    EXPECT_EQ(manager.transcribe(std::vector<float>(100, 0.0f)), "");
    // The decoder is not called when nothing fires.
    EXPECT_TRUE(s.decoder->calls().empty());
}

// These helpers build the expected embeddings as weighted sums of rows.
std::vector<float> scaled(const std::vector<float>& row, float by) {
    std::vector<float> out(row.size());
    for (std::size_t d = 0; d < row.size(); ++d)
        out[d] = by * row[d];
    return out;
}

std::vector<float> mixed(float a, const std::vector<float>& x, float b, const std::vector<float>& y) {
    std::vector<float> out(x.size());
    for (std::size_t d = 0; d < x.size(); ++d)
        out[d] = a * x[d] + b * y[d];
    return out;
}

// Frames of width 3 from rows.
CifFrames framesOf(const std::vector<std::vector<float>>& rows) {
    CifFrames frames{3, {}};
    for (const auto& row : rows)
        frames.values.insert(frames.values.end(), row.begin(), row.end());
    return frames;
}

TEST(ParaformerCif, FiresOncePerStepCarriesTheRestAndFiresANearlyFullTail) {
    const std::vector<float> r0{1.0f, -2.0f, 0.5f}, r1{3.0f, 0.25f, -1.0f}, r2{-0.5f, 4.0f, 2.0f};
    // The mixtures to 32-bit float precision: 0.6 - 0.1 is not exactly 0.5 in floats.
    const float rest1 = (0.5f + 0.6f) - 1.0f;
    // part1 is the share of r1 that completes the first token; what is left of 0.6 is carried into
    // the second.
    const float part1 = 0.6f - rest1;
    std::vector<float> carried = scaled(r1, 0.6f - part1);
    std::vector<float> second(3);
    for (std::size_t d = 0; d < 3; ++d)
        second[d] = carried[d] + 0.5f * r2[d];
    // The case names imply a tail weight of 0.45 added after the last frame. The carried 0.1 plus
    // 0.5 makes 0.6, and 0.6 + 0.45 = 1.05 fires; 0.1 + 0.3 = 0.4, and 0.4 + 0.45 = 0.85 does not.
    // A weight of 2.5 fires r0 once, carries 1.5, and the tail fires that 1.5.
    struct Case {
        const char* what;
        std::vector<std::vector<float>> rows;
        std::vector<float> alphas;
        std::vector<std::vector<float>> fired;
    } cases[] = {
        {"0.5 0.6 0.5: the tail brings 1.05",
         {r0, r1, r2},
         {0.5f, 0.6f, 0.5f},
         {mixed(0.5f, r0, part1, r1), second}},
        {"0.5 0.6 0.3: the tail reaches 0.85",
         {r0, r1, r2},
         {0.5f, 0.6f, 0.3f},
         {mixed(0.5f, r0, part1, r1)}},
        {"0.2 0.3: never", {r0, r1}, {0.2f, 0.3f}, {}},
        {"2.5: once per step, the rest by the tail", {r0}, {2.5f}, {scaled(r0, 1.0f), scaled(r0, 1.5f)}},
        {"four quarters fire at the fourth",
         {r0, r1, r2, r0, r1},
         {0.25f, 0.25f, 0.25f, 0.25f, 0.0f},
         {mixed(0.5f, r0, 0.25f, mixed(1.0f, r1, 1.0f, r2))}},
    };
    for (const Case& c : cases) {
        const CifFrames fired = ParaformerCif::integrateAndFire(framesOf(c.rows), c.alphas);
        EXPECT_EQ(fired.dim, 3u) << c.what;
        EXPECT_EQ(fired, framesOf(c.fired)) << c.what;
    }
    // Empty input fires nothing and reports the default width of 512.
    const CifFrames none = ParaformerCif::integrateAndFire(CifFrames{}, {});
    EXPECT_EQ(none.count(), 0u);
    EXPECT_EQ(none.dim, 512u);
}

TEST(ParaformerManager, DecodingReadsEverySlotAndKeepsRepeats) {
    const CtcVocabulary vocabulary{{7, "\u2581ni"}, {9, "hao"}, {2, "</s>"}, {1, "<s>"}};
    // Builds [1, slots, 10] logits whose top score in each slot is the given id, in the given
    // element type.
    const auto logits = [](const std::vector<std::int64_t>& argmaxes, MLMultiArrayDataType type) {
        return filledArray(
            {1, static_cast<std::int64_t>(argmaxes.size()), 10},
            [&](std::int64_t i) {
                return argmaxes[static_cast<std::size_t>(i / 10)] == i % 10 ? 1.0f : 0.0f;
            },
            type);
    };
    for (const auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16}) {
        // Slot by slot: the U+2581 piece "ni" appears twice and both are kept, "</s>" at id 2 adds
        // nothing, and "hao" joins the word before it, giving "ni nihao".
        EXPECT_EQ(ParaformerManager::decode(logits({7, 7, 2, 9}, type), 4, vocabulary), "ni nihao");
        // "<s>" is skipped, and so are ids 0 and 8, which are not in the vocabulary.
        EXPECT_EQ(ParaformerManager::decode(logits({1, 9, 0, 8, 7}, type), 5, vocabulary), "hao ni");
        // The count argument limits the slots read: only the first of the three.
        EXPECT_EQ(ParaformerManager::decode(logits({9, 9, 9}, type), 1, vocabulary), "hao");
    }
}

TEST(ParaformerManager, MissingOrTooSmallOutputsFailNamingTheOutputAndItsShape) {
    const auto zeros = [](std::vector<std::int64_t> shape) {
        return filledArray(std::move(shape), [](std::int64_t) { return 0.0f; });
    };
    const auto ones = [](std::vector<std::int64_t> shape) {
        return filledArray(std::move(shape), [](std::int64_t) { return 1.0f; });
    };
    // The needed counts follow from 4 feature frames: 4 × 560 = 2240 feature values, 4 × 512 =
    // 2048 encoder values and 4 alphas. Four weights of 1 fire 4 tokens, so the logits need 4 × 9
    // = 36 values.
    struct Case {
        const char* what;
        Outputs features, enc, alphas, logits;
        const char* message;
    } cases[] = {
        {"no features", {}, {}, {}, {}, "Paraformer preprocessor produced no `features`"},
        {"no enc_out",
         {{"features", zeros({1, 4, 560})}},
         {},
         {},
         {},
         "Paraformer encoder produced no `enc_out`"},
        {"no alphas",
         {{"features", zeros({1, 4, 560})}},
         {{"enc_out", zeros({1, 128, 512})}},
         {},
         {},
         "Paraformer CifAlphas produced no `alphas`"},
        {"fewer alphas than frames",
         {{"features", zeros({1, 4, 560})}},
         {{"enc_out", zeros({1, 128, 512})}},
         {{"alphas", ones({1, 3})}},
         {},
         "`alphas` of shape [1, 3] holds 3 values; 4 needed"},
        {"encoder frames narrower than 512",
         {{"features", zeros({1, 4, 560})}},
         {{"enc_out", zeros({1, 4, 256})}},
         {{"alphas", ones({1, 4})}},
         {},
         "`enc_out` of shape [1, 4, 256] holds 1024 values; 2048 needed"},
        {"features too small",
         {{"features", zeros({1, 4, 80})}},
         {},
         {},
         {},
         "`features` of shape [1, 4, 80] holds 320 values; 2240 needed"},
        {"no logits",
         {{"features", zeros({1, 4, 560})}},
         {{"enc_out", zeros({1, 128, 512})}},
         {{"alphas", ones({1, 128})}},
         {},
         "Paraformer decoder produced no `logits`"},
        {"logits of rank 2",
         {{"features", zeros({1, 4, 560})}},
         {{"enc_out", zeros({1, 128, 512})}},
         {{"alphas", ones({1, 128})}},
         {{"logits", zeros({128, 9})}},
         "`logits` of shape [128, 9] has fewer than 3 dimensions"},
        {"logits for fewer slots",
         {{"features", zeros({1, 4, 560})}},
         {{"enc_out", zeros({1, 128, 512})}},
         {{"alphas", ones({1, 128})}},
         {{"logits", zeros({1, 3, 9})}},
         "`logits` of shape [1, 3, 9] holds 27 values; 36 needed"},
    };
    for (const Case& c : cases) {
        // Each model answers with fixed outputs and the vocabulary is empty, so the chain stops at
        // the first missing or short output.
        ParaformerModels models{std::make_shared<ScriptedUtteranceModel>(c.features),
                                std::make_shared<ScriptedUtteranceModel>(c.enc),
                                std::make_shared<ScriptedUtteranceModel>(c.alphas),
                                std::make_shared<ScriptedUtteranceModel>(c.logits),
                                {}};
        ParaformerManager manager(models);
        try {
            manager.transcribe(std::vector<float>(960, 0.0f));
            ADD_FAILURE() << c.what;
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed) << c.what;
            // Each failure must be a processingFailed error whose message contains the expected
            // text.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

} // namespace
} // namespace solvane
