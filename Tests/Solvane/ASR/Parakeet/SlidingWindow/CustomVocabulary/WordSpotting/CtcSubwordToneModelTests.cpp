// The CTC model pair through the real runtime on the piece-tone bundle, whose tones read as "▁mari", "gold",
// "▁mary" and "▁gold" in 1,280-sample frames: transcripts, spotting a term against a look-alike phrase, the
// model contract over the bundle's variants, and the chunk ranges of long audio read back from a probe pair.
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include "Support/CtcToneBundle.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace solvane;
using namespace ondrel::test;

namespace {

using Pieces = std::vector<std::int64_t>;

struct Bundle {
    foundation::ScopedTemporaryDirectory dir{"ctc-pieces"};
    CtcModels models;
    explicit Bundle(const CtcPieceToneBundleOptions& options = {})
        : models((writeCtcPieceToneBundle(dir.path(), options),
                  CtcModels::loadDirect(dir.path(), CtcModelVariant::ctc110m))) {}
    CtcKeywordSpotter spotter() const { return CtcKeywordSpotter(models, kCtcPieceBlank); }
};

std::string greedy(const Bundle& bundle, const std::vector<std::vector<float>>& logProbs) {
    return ctcGreedyDecode(logProbs, bundle.models.vocabulary, kCtcPieceBlank);
}

TEST(CtcPieceToneModels, TonesReadAsTheirPiecesAndTheTermIsToldFromThePhrase) {
    const Bundle bundle;
    const auto spotter = bundle.spotter();
    EXPECT_EQ(greedy(bundle, spotter.computeWithStagedModels(ctcPieceToneSpeech({0, 1}).samples).logProbs),
              "marigold");
    EXPECT_EQ(greedy(bundle, spotter.computeWithStagedModels(ctcPieceToneSpeech({2, 3}).samples).logProbs),
              "mary gold");

    // The term's ids come from the bundle's own tokenizer.
    const auto tokenizer = CtcTokenizer::load(bundle.dir.path());
    const auto ids = tokenizer->encode("Marigold");
    ASSERT_EQ(ids, (Pieces{kCtcPieceMari, kCtcPieceGold}));
    EXPECT_EQ(tokenizer->encode("mary gold"), (Pieces{kCtcPieceMary, kCtcPieceSpacedGold}));
    const CustomVocabularyContext vocabulary{
        {CustomVocabularyTerm("Marigold", std::nullopt, std::nullopt, std::nullopt, ids)}};

    const ToneSpeechWav term = ctcPieceToneSpeech({0, 1});
    const auto found = spotter.spotKeywordsWithLogProbs(term.samples, vocabulary, std::nullopt);
    ASSERT_EQ(found.detections.size(), 1u);
    // The alignment starts inside the "▁mari" burst and ends inside the "gold" burst (to within a frame: the
    // model's frames are a little shorter than the speech's).
    const double frame = found.frameDuration;
    const auto seconds = [](std::int64_t speechFrame) { return double(speechFrame) * 0.08; };
    const KeywordDetection& d = found.detections[0];
    EXPECT_GE(d.startTime, seconds(term.bursts[0].startFrame) - frame);
    EXPECT_LE(d.startTime, seconds(term.bursts[0].endFrame));
    EXPECT_GE(d.endTime, seconds(term.bursts[1].startFrame));
    EXPECT_LE(d.endTime, seconds(term.bursts[1].endFrame) + frame);
    EXPECT_GT(found.detections[0].score, -1.0f);

    EXPECT_TRUE(spotter.spotKeywordsWithLogProbs(ctcPieceToneSpeech({2, 3}).samples, vocabulary, std::nullopt)
                    .detections.empty());
}

TEST(CtcPieceToneModels, ModelContractOverTheBundleVariants) {
    // Every piece once; the last burst ends past frame 10, where the four-dimensional variant's "mel_length"
    // would cut the audio off if it were used instead of the features' dimension 2.
    const auto speech = ctcPieceToneSpeech({0, 1, 2, 3});
    struct Case {
        const char* name;
        CtcPieceToneBundleOptions options;
        std::string error; // empty: accepted
    } cases[] = {
        {"plain", {}, ""},
        {"fp16 audio", {.audioType = "fp16"}, ""},
        {"one-dimensional audio", {.audioTwoDimensional = false}, ""},
        {"fp16 one-dimensional audio", {.audioType = "fp16", .audioTwoDimensional = false}, ""},
        {"no mel_length", {.melLengthOutput = false}, ""},
        {"four-dimensional features", {.fourDimensionalFeatures = true}, ""},
        {"rank-4 head", {.headRank = 4}, ""},
        {"only ctc_head_output", {.headName = "ctc_head_output"}, ""},
        {"rank-2 head", {.headRank = 2}, "Unexpected CTC output rank: [1, 1128]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bundle bundle(c.options);
        const auto spotter = bundle.spotter();
        if (!c.error.empty()) {
            try {
                spotter.computeWithStagedModels(speech.samples);
                ADD_FAILURE() << "accepted";
            } catch (const ASRError& error) {
                EXPECT_EQ(std::string(error.what()), "ASR processing failed: " + c.error);
            }
            continue;
        }
        const auto result = spotter.computeWithStagedModels(speech.samples);
        EXPECT_EQ(greedy(bundle, result.logProbs), "marigold mary gold");
        float mass = 0.0f; // log-softmaxed, whichever head
        for (const float v : result.logProbs.at(5))
            mass += std::exp(v);
        EXPECT_NEAR(mass, 1.0f, 1e-4f);
    }
}

TEST(CtcPieceToneModels, LongAudioKeepsEveryToneAtItsFrame) {
    const Bundle bundle;
    // Bursts every 8 frames over 31.2 s, the pieces cycling; padded with silence to 500,000 samples (three
    // chunks).
    Pieces pieces;
    for (int i = 0; i < 47; ++i)
        pieces.push_back(i % 4);
    ToneSpeechWav speech = ctcPieceToneSpeech(pieces, 31.2);
    speech.samples.resize(500000, 0.0f);
    const auto result = bundle.spotter().computeLogProbsChunked(speech.samples);
    ASSERT_EQ(result.totalFrames, 392); // 188, 163 and 41 new rows (the last chunk's 66 minus 25 overlapping)

    // Each burst reads as its piece once, and its first row lies within one row of its start.
    std::vector<std::int64_t> best;
    for (const auto& row : result.logProbs)
        best.push_back(std::max_element(row.begin(), row.end()) - row.begin());
    std::vector<std::pair<std::int64_t, std::int64_t>> runs; // (class, first row) of each run of a piece
    for (std::size_t row = 0; row < best.size(); ++row)
        if (best[row] != kCtcPieceBlank && (row == 0 || best[row - 1] != best[row]))
            runs.push_back({best[row], static_cast<std::int64_t>(row)});
    ASSERT_EQ(runs.size(), speech.bursts.size());
    const double samplesPerRow = result.frameDuration * 16000.0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].first, speech.bursts[i].tone);
        EXPECT_NEAR(double(runs[i].second),
                    double(speech.bursts[i].startFrame * toneFrameSamples) / samplesPerRow, 1.0);
    }
}

TEST(CtcPieceToneModels, ChunkRangesReadBackFromTheProbePair) {
    foundation::ScopedTemporaryDirectory dir("ctc-probe");
    writeCtcChunkProbeBundle(dir.path());
    const CtcKeywordSpotter spotter(CtcModels::loadDirect(dir.path(), CtcModelVariant::ctc110m), 2);
    struct Range {
        std::size_t row;
        float start, length;
    };
    struct Case {
        std::size_t samples;
        std::size_t rows;
        std::vector<Range> ranges; // the first row of each chunk's own rows
    } cases[] = {{240000, 188, {{0, 0, 240000}}},
                 {240001, 189, {{0, 0, 240000}, {188, 208000, 32001}}},
                 {500000, 392, {{0, 0, 240000}, {188, 208000, 240000}, {351, 416000, 84000}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        std::vector<float> ramp(c.samples);
        for (std::size_t i = 0; i < ramp.size(); ++i)
            ramp[i] = static_cast<float>(i);
        const auto result = spotter.spotKeywordsWithLogProbs(ramp, {}, std::nullopt);
        ASSERT_EQ(result.logProbs.size(), c.rows);
        for (const auto& r : c.ranges) {
            const auto& row = result.logProbs[r.row];
            EXPECT_FLOAT_EQ(row[0] - row[2], r.start) << "row " << r.row;
            EXPECT_FLOAT_EQ(row[1] - row[2], r.length) << "row " << r.row;
        }
    }
}

} // namespace
