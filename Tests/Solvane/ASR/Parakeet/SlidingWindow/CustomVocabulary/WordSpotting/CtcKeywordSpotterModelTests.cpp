// Audio to CTC log-probabilities through a real pair of tiny compiled models: the front end cuts the 240,000
// samples into 1,500 frames of 160 and the encoder scores class 0 by a frame's mean sample and class 1 (the
// blank) by its negation, so positive samples read as token 0 at their own frame.
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include "Support/MILModelBuilder.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

using namespace solvane;
using Builder = ondrel::test::MILModelBuilder;

namespace {

constexpr std::int64_t kFrames = 1500, kHop = 160;

struct Variant {
    std::string audioType = "fp32";
    bool audioTwoDimensional = true;
    std::string featuresName = "melspectrogram_features";
    std::string headName = "ctc_head_raw_output";
    bool rank2Head = false;
};

CtcModels writeAndLoad(const std::filesystem::path& folder, const Variant& variant = {}) {
    {
        Builder b;
        const std::vector<std::int64_t> audioShape = variant.audioTwoDimensional
                                                         ? std::vector<std::int64_t>{1, 240000}
                                                         : std::vector<std::int64_t>{240000};
        auto audio = b.input("audio", variant.audioType, audioShape);
        b.input("audio_length", "int32", {1});
        auto wide = variant.audioType == "fp32"
                        ? audio
                        : b.op("cast", "wide", {{"x", audio}, {"dtype", b.s("fp32")}}, "fp32", audioShape);
        b.output(b.op("reshape", variant.featuresName, {{"x", wide}, {"shape", b.ints({1, kFrames, kHop})}},
                      "fp32", {1, kFrames, kHop}));
        b.write(folder / "MelSpectrogram.mlmodelc");
    }
    {
        Builder b;
        auto features = b.input("melspectrogram_features", "fp32", {1, kFrames, kHop});
        b.input("mel_length", "int32", {1});
        b.input("input_1", "fp16", {1, 1, 1, 1});
        auto mean =
            b.op("reduce_mean", "mean", {{"x", features}, {"axes", b.ints({2})}, {"keep_dims", b.b(true)}},
                 "fp32", {1, kFrames, 1});
        auto scaled = b.op("mul", "scaled", {{"x", mean}, {"y", b.f(10.0f)}}, "fp32", {1, kFrames, 1});
        auto negated = b.op("mul", "negated", {{"x", mean}, {"y", b.f(-10.0f)}}, "fp32", {1, kFrames, 1});
        auto head =
            b.op("concat", variant.rank2Head ? "both" : variant.headName,
                 {{"values", Builder::list({scaled, negated})}, {"axis", b.i(2)}, {"interleave", b.b(false)}},
                 "fp32", {1, kFrames, 2});
        if (variant.rank2Head)
            head = b.op("reshape", variant.headName, {{"x", head}, {"shape", b.ints({1, kFrames * 2})}},
                        "fp32", {1, kFrames * 2});
        b.output(head);
        b.write(folder / "AudioEncoder.mlmodelc");
    }
    std::ofstream(folder / "vocab.json") << R"({"0": "\u2581mari"})";
    return CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
}

// Silence (slightly negative, so the blank wins) with positive samples on the given frames.
std::vector<float> tones(std::size_t samples, const std::vector<std::int64_t>& frames) {
    std::vector<float> out(samples, -0.5f);
    for (const std::int64_t frame : frames)
        for (std::int64_t i = frame * kHop; i < (frame + 1) * kHop && i < static_cast<std::int64_t>(samples);
             ++i)
            out[static_cast<std::size_t>(i)] = 0.5f;
    return out;
}

std::int64_t argmax(const std::vector<float>& row) {
    return std::max_element(row.begin(), row.end()) - row.begin();
}

} // namespace

TEST(CtcKeywordSpotterModels, OnePassIsTrimmedToTheAudio) {
    foundation::ScopedTemporaryDirectory dir;
    const CtcKeywordSpotter spotter(writeAndLoad(dir.path()), 1);
    const auto result = spotter.computeWithStagedModels(tones(120000, {3, 700}));
    EXPECT_EQ(result.totalFrames, 750);
    EXPECT_EQ(result.audioSamplesUsed, 120000);
    EXPECT_DOUBLE_EQ(result.frameDuration, 0.01);
    EXPECT_EQ(argmax(result.logProbs[3]), 0);
    EXPECT_EQ(argmax(result.logProbs[4]), 1);
    EXPECT_EQ(argmax(result.logProbs[700]), 0);
    EXPECT_NEAR(std::exp(result.logProbs[3][0]) + std::exp(result.logProbs[3][1]), 1.0f,
                1e-5f); // log-softmaxed
}

TEST(CtcKeywordSpotterModels, LongAudioJoinsChunksWithoutDoublingOrLosingFrames) {
    foundation::ScopedTemporaryDirectory dir;
    const CtcKeywordSpotter spotter(writeAndLoad(dir.path()), 1);
    // Frames 1310 and 1450 lie in the overlap of the first two chunks, 1875 only in the second, 3000 in the
    // last.
    const std::vector<std::int64_t> marked{10, 1310, 1450, 1875, 3000};
    const auto result = spotter.computeLogProbsChunked(tones(500000, marked));
    ASSERT_EQ(result.totalFrames, 3125); // 500,000 / 160
    for (std::int64_t frame = 0; frame < result.totalFrames; ++frame) {
        const bool isMarked = std::find(marked.begin(), marked.end(), frame) != marked.end();
        ASSERT_EQ(argmax(result.logProbs[static_cast<std::size_t>(frame)]), isMarked ? 0 : 1) << frame;
    }

    CustomVocabularyContext vocabulary{{CustomVocabularyTerm("Marigold", std::nullopt, std::nullopt,
                                                             std::nullopt, std::vector<std::int64_t>{0})}};
    const auto spotted = spotter.spotKeywordsWithLogProbs(tones(500000, marked), vocabulary, -1.0f);
    ASSERT_EQ(spotted.detections.size(), marked.size());
    EXPECT_EQ(spotted.detections[3].startFrame, 1875);
    EXPECT_DOUBLE_EQ(spotted.detections[3].startTime, 18.75);
    EXPECT_TRUE(spotter.spotKeywordsWithLogProbs({}, vocabulary, std::nullopt).detections.empty());
    EXPECT_EQ(spotter.spotKeywordsWithLogProbs({}, vocabulary, std::nullopt).frameDuration, 0.0);
}

TEST(CtcKeywordSpotterModels, ModelContractTable) {
    struct Case {
        const char* name;
        Variant variant;
        std::string error; // empty: accepted
    } cases[] = {
        {"fp16 audio", {.audioType = "fp16"}, ""},
        {"one-dimensional audio", {.audioTwoDimensional = false}, ""},
        {"only ctc_head_output", {.headName = "ctc_head_output"}, ""},
        {"no features",
         {.featuresName = "features"},
         "Missing melspectrogram_features from CTC MelSpectrogram model"},
        {"no head",
         {.headName = "logits"},
         "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)"},
        {"rank 2", {.rank2Head = true}, "Unexpected CTC output rank: [1, 3000]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        foundation::ScopedTemporaryDirectory dir;
        const CtcKeywordSpotter spotter(writeAndLoad(dir.path(), c.variant), 1);
        if (c.error.empty()) {
            const auto result = spotter.computeWithStagedModels(tones(240000, {5}));
            ASSERT_EQ(result.totalFrames, kFrames);
            EXPECT_EQ(argmax(result.logProbs[5]), 0);
            EXPECT_EQ(argmax(result.logProbs[6]), 1);
        } else {
            try {
                spotter.computeWithStagedModels(tones(1000, {}));
                ADD_FAILURE() << "accepted";
            } catch (const ASRError& error) {
                EXPECT_EQ(std::string(error.what()), "ASR processing failed: " + c.error);
            }
        }
    }
}
