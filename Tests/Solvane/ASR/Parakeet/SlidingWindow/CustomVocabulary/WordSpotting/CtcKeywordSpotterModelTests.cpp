// Audio to CTC log-probabilities through the real runtime and the CTC tone bundle, whose tones read as piece
// 0 at their own 10 ms frame.
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include "Support/CtcToneBundle.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

using namespace solvane;

namespace {

// One full pass of 240,000 samples must yield this many frames (checked below).
constexpr std::int64_t kFrames = ondrel::test::kCtcToneFrames;
using Variant = ondrel::test::CtcToneBundleOptions;

// The bundle must be written before `loadDirect` reads it back from the same folder as the
// `ctc110m` variant.
CtcModels writeAndLoad(const std::filesystem::path& folder, const Variant& variant = {}) {
    ondrel::test::writeCtcToneBundle(folder, variant);
    return CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
}

std::vector<float> tones(std::size_t samples, const std::vector<std::int64_t>& frames) {
    return ondrel::test::ctcToneSamples(samples, frames);
}

// Returns the index of the first maximum, which is the class a frame reads as.
std::int64_t argmax(const std::vector<float>& row) {
    return std::max_element(row.begin(), row.end()) - row.begin();
}

} // namespace

// At 160 samples per 10 ms frame, 120,000 samples give 750 rows, so the output is cut to the audio
// rather than a full pass. Marked frames read as class 0 and all others as class 1. Rows are
// log-softmaxed, so the two classes' probabilities sum to 1.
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
    // 500,000 samples are split into overlapping chunks. The check over every frame shows that the
    // overlap is neither counted twice nor skipped: only the five marked frames read as class 0.
    const auto result = spotter.computeLogProbsChunked(tones(500000, marked));
    ASSERT_EQ(result.totalFrames, 3125); // 500,000 / 160
    for (std::int64_t frame = 0; frame < result.totalFrames; ++frame) {
        const bool isMarked = std::find(marked.begin(), marked.end(), frame) != marked.end();
        ASSERT_EQ(argmax(result.logProbs[static_cast<std::size_t>(frame)]), isMarked ? 0 : 1) << frame;
    }

    // A term whose CTC ids are just piece 0 is found once at each marked frame. Detection 3 starts
    // at frame 1875, which is 18.75 s at 0.01 s per frame.
    CustomVocabularyContext vocabulary{{CustomVocabularyTerm("Marigold", std::nullopt, std::nullopt,
                                                             std::nullopt, std::vector<std::int64_t>{0})}};
    const auto spotted = spotter.spotKeywordsWithLogProbs(tones(500000, marked), vocabulary, -1.0f);
    ASSERT_EQ(spotted.detections.size(), marked.size());
    EXPECT_EQ(spotted.detections[3].startFrame, 1875);
    EXPECT_DOUBLE_EQ(spotted.detections[3].startTime, 18.75);
    // Empty audio yields no detections and a frame duration of 0.
    EXPECT_TRUE(spotter.spotKeywordsWithLogProbs({}, vocabulary, std::nullopt).detections.empty());
    EXPECT_EQ(spotter.spotKeywordsWithLogProbs({}, vocabulary, std::nullopt).frameDuration, 0.0);
}

// Each variant is loaded successfully, and any contract error surfaces only when the models run.
// An error's message is the variant's text prefixed with "ASR processing failed: ".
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
        // The accepted variants (fp16 audio, one-dimensional audio, only the `ctc_head_output`
        // head) must still give a full pass with the mark read at frame 5.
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
