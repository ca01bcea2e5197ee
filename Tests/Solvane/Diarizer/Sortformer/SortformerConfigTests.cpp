/*
 * Tests the streaming Sortformer configuration record, its error type, its streaming state and its
 * feature loader. The initializer is checked to normalise chunk length, speaker-cache length and
 * cache update period while storing every other argument as given. Presets are checked against
 * that initializer and against the model catalogue. Error descriptions pair a fixed prefix per
 * kind with the message, a fresh streaming state starts empty with reserved buffers, and the
 * loader is checked to cut ten seconds of 16 kHz audio into chunks with the expected context
 * offsets.
 */
#include "Solvane/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerError.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerStreamingState.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace solvane;
using ModelNames::Sortformer::ModelPrecision;
using ModelNames::Sortformer::Variant;

namespace {

// Only the normalised fields vary; every other argument is fixed, so the first test can check they
// are stored unchanged.
SortformerConfig make(std::int64_t chunkLen, std::int64_t fifoLen, std::int64_t spkcacheLen,
                      std::int64_t period, std::int64_t silFrames) {
    return SortformerConfig(Variant::balancedV2, ModelPrecision::palettized, chunkLen, 2, 3, fifoLen,
                            spkcacheLen, period, 0.3f, silFrames, 0.4f, 0.1f, 0.6f, 1.2f, 0.7f, true);
}

} // namespace

TEST(SortformerConfig, InitializerNormalisesGeometry) {
    struct Case {
        const char* name;
        std::int64_t chunkLen, fifoLen, spkcacheLen, period, sil;
        std::int64_t wantChunk, wantCache, wantPeriod;
    } cases[] = {
        {"empty chunk", 0, 40, 188, 31, 3, 1, 188, 31},
        {"cache below silence slots", 6, 40, 100, 31, 50, 6, 204, 31},
        {"period above fifo plus chunk", 6, 40, 188, 500, 3, 6, 188, 46},
        {"period below one chunk", 6, 40, 188, 2, 3, 6, 188, 6},
        {"period floor uses normalised chunk", 0, 40, 188, 0, 3, 1, 188, 1},
    };
    // A chunk of 0 is raised to 1, and a period of 500 is capped at fifo plus chunk, 40 + 6 = 46.
    // A period of 2 is raised to one chunk, 6, and a 100-frame cache with 50 silence frames is
    // raised to 204. With chunk and period both 0, the period floor is the normalised chunk 1, not
    // 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = make(c.chunkLen, c.fifoLen, c.spkcacheLen, c.period, c.sil);
        EXPECT_EQ(config.chunkLen, c.wantChunk);
        EXPECT_EQ(config.spkcacheLen, c.wantCache);
        EXPECT_EQ(config.spkcacheUpdatePeriod, c.wantPeriod);
    }
    // Everything else is stored as given; the fixed fields keep their values.
    const auto c = make(6, 40, 188, 31, 3);
    EXPECT_EQ(c.modelVariant, Variant::balancedV2);
    EXPECT_EQ(c.precision, ModelPrecision::palettized);
    EXPECT_EQ(c.chunkLeftContext, 2);
    EXPECT_EQ(c.chunkRightContext, 3);
    EXPECT_EQ(c.silenceThreshold, 0.3f);
    EXPECT_EQ(c.predScoreThreshold, 0.4f);
    EXPECT_EQ(c.scoresBoostLatest, 0.1f);
    EXPECT_EQ(c.strongBoostRate, 0.6f);
    EXPECT_EQ(c.weakBoostRate, 1.2f);
    EXPECT_EQ(c.minPosScoresRate, 0.7f);
    EXPECT_TRUE(c.debugMode);
    // These fields come from the type, not from any initializer argument.
    EXPECT_EQ(c.numSpeakers, 4);
    EXPECT_EQ(c.preEncoderDims, 512);
    EXPECT_EQ(c.melFeatures, 128);
    EXPECT_EQ(c.maxIndex, 99999);

    // Assigning later stores the value unchanged.
    auto assigned = SortformerConfig::default_;
    assigned.chunkLen = 0;
    EXPECT_EQ(assigned.chunkLen, 0);
}

TEST(SortformerConfig, Presets) {
    struct Row {
        const SortformerConfig* preset;
        Variant variant;
        std::int64_t chunkLen, right, fifo, period;
    } rows[] = {
        {&SortformerConfig::fastV2, Variant::fastV2, 6, 7, 40, 31},
        {&SortformerConfig::fastV2_1, Variant::fastV2_1, 6, 7, 40, 31},
        {&SortformerConfig::balancedV2, Variant::balancedV2, 6, 7, 188, 144},
        {&SortformerConfig::balancedV2_1, Variant::balancedV2_1, 6, 7, 188, 144},
        {&SortformerConfig::highContextV2, Variant::highContextV2, 340, 40, 40, 340},
        {&SortformerConfig::highContextV2_1, Variant::highContextV2_1, 340, 40, 40, 340},
        {&SortformerConfig::efficientV2_1, Variant::efficientV2_1, 25, 7, 40, 31},
    };
    // All presets share left context 1, cache 188 and the same thresholds; only variant, chunk,
    // right context, fifo and period differ.
    for (const auto& r : rows) {
        SCOPED_TRACE(ModelNames::Sortformer::name(r.variant));
        const auto& p = *r.preset;
        // The preset equals the normalising initializer fed the same values.
        EXPECT_EQ(p, SortformerConfig(r.variant, ModelPrecision::fp16, r.chunkLen, 1, r.right, r.fifo, 188,
                                      r.period, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false));
        EXPECT_EQ(p.modelVariant, r.variant);
        // A core chunk of chunkLen output frames spans chunkLen * 8 mel frames.
        EXPECT_EQ(p.coreFrames(), r.chunkLen * 8);
        // The variant's catalogue entry agrees on the geometry.
        EXPECT_TRUE(ModelNames::Sortformer::isCompatible(r.variant, p));
    }
    EXPECT_EQ(SortformerConfig::default_, SortformerConfig::fastV2_1);
    // A plain record names no variant.
    EXPECT_NE(SortformerConfig::default_, SortformerConfig());
    auto fast = SortformerConfig::fastV2;
    // Equality includes the variant: fastV2 and fastV2_1 share every other field and compare equal
    // once the variant is copied over.
    EXPECT_NE(fast, SortformerConfig::fastV2_1);
    fast.modelVariant = Variant::fastV2_1;
    EXPECT_EQ(fast, SortformerConfig::fastV2_1);

    // Compatibility looks at geometry alone: the two fast presets match despite their variants,
    // while balanced differs in fifo length, 188 against 40.
    EXPECT_TRUE(SortformerConfig::fastV2.isCompatible(SortformerConfig::fastV2_1));
    EXPECT_FALSE(SortformerConfig::fastV2.isCompatible(SortformerConfig::balancedV2));
    auto shifted = SortformerConfig::fastV2;
    shifted.chunkLen = 5, shifted.chunkLeftContext = 2; // same span of mel frames
    EXPECT_TRUE(shifted.isCompatible(SortformerConfig::fastV2));

    // frameDurationSeconds returns a float equal to 0.08f which, widened to double, is not the
    // double 0.08.
    EXPECT_EQ(SortformerConfig::default_.frameDurationSeconds(), 0.08f);
    EXPECT_NE(static_cast<double>(SortformerConfig::default_.frameDurationSeconds()), 0.08);
    // (chunk + left + right) * 8 mel frames: (6 + 1 + 7) * 8 = 112, and for high context (340 + 1
    // + 40) * 8 = 3048.
    EXPECT_EQ(SortformerConfig::default_.chunkMelFrames(), 112);
    EXPECT_EQ(SortformerConfig::highContextV2.chunkMelFrames(), 3048);
    EXPECT_EQ(SortformerConfig::default_.coreFrames(), 48);
}

TEST(SortformerError, Descriptions) {
    // what() is a fixed prefix per kind followed by the message; the two kinds built without a
    // message give a full sentence instead.
    const std::pair<SortformerError, const char*> cases[] = {
        {SortformerError::modelLoadFailed("x"), "Failed to load Sortformer model: x"},
        {SortformerError::preprocessorFailed("x"), "Preprocessor failed: x"},
        {SortformerError::inferenceFailed("x"), "Inference failed: x"},
        {SortformerError::invalidState("x"), "Invalid state: x"},
        {SortformerError::configurationError("x"), "Configuration error: x"},
        {SortformerError::insufficientChunkLength("x"), "Insufficient chunk length: x"},
        {SortformerError::insufficientPredsLength("x"), "Insufficient preds length: x"},
        {SortformerError::notInitialized(), "Sortformer diarizer not initialized. Call initialize() first."},
        {SortformerError::invalidAudioData(), "Invalid audio data provided."},
    };
    for (const auto& [error, description] : cases)
        EXPECT_STREQ(error.what(), description);
    EXPECT_EQ(SortformerError::invalidState("m").kind(), SortformerError::Kind::invalidState);
    EXPECT_EQ(SortformerError::invalidState("m").message(), "m");
    // message() holds only the caller's text, so an error built without one has an empty message.
    EXPECT_EQ(SortformerError::notInitialized().message(), "");
}

TEST(SortformerStreamingState, FreshStateAndCleanup) {
    const auto config = SortformerConfig::default_;
    SortformerStreamingState state(config);
    EXPECT_TRUE(state.spkcache.empty());
    EXPECT_TRUE(state.fifo.empty());
    // Buffers are reserved up front: cache plus one update period, (188 + 31) * 512 values, and
    // fifo plus one chunk, (40 + 6) * 512.
    EXPECT_GE(state.spkcache.capacity(), std::size_t{(188 + 31) * 512});
    EXPECT_GE(state.fifo.capacity(), std::size_t{(40 + 6) * 512});
    // A fresh state holds 512 zeros as its mean silence embedding, not an empty vector.
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
    EXPECT_FALSE(state.spkcachePreds.has_value());
    EXPECT_FALSE(state.fifoPreds.has_value());
    EXPECT_EQ(state.spkcacheLength + state.fifoLength + state.silenceFrameCount, 0);

    state.fifo.assign(512, 1.0f);
    state.fifoLength = 1;
    state.fifoPreds = std::vector<float>(4, 0.5f);
    state.spkcachePreds = std::vector<float>{};
    state.silenceFrameCount = 3;
    // cleanup empties the fifo and drops both prediction buffers; unlike a fresh state, it leaves
    // the silence embedding empty.
    state.cleanup();
    EXPECT_TRUE(state.fifo.empty());
    EXPECT_TRUE(state.meanSilenceEmbedding.empty());
    EXPECT_FALSE(state.spkcachePreds.has_value());
    EXPECT_FALSE(state.fifoPreds.has_value());
    EXPECT_EQ(state.fifoLength + state.silenceFrameCount, 0);
}

TEST(SortformerFeatureLoader, CutsTenSecondsIntoNineteenChunks) {
    std::vector<float> audio(160000);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] =
            0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(i) / 16000.0f);
    SortformerFeatureLoader loader(SortformerConfig::default_, audio);
    // 160000 / 160 + 1 = 1001 mel frames.
    EXPECT_EQ(loader.featLength, 1001);
    // A chunk is cut only once its 48 core frames and 56 right-context frames exist. Chunk 18 ends
    // at 19 * 48 + 56 = 968, which fits in 1001, while chunk 19 would need 1016, so there are 19
    // chunks.
    EXPECT_EQ(loader.numChunks, 19);
    EXPECT_EQ(loader.featSeq.size(), static_cast<std::size_t>(loader.featSeqLength * 128));

    std::vector<SortformerFeatureLoader::Chunk> chunks;
    while (auto chunk = loader.next())
        chunks.push_back(std::move(*chunk));
    ASSERT_EQ(chunks.size(), 19u);
    EXPECT_EQ(chunks[0].leftOffset, 0);
    // The first chunk has no left context: 48 core plus 56 right-context frames gives 104.
    EXPECT_EQ(chunks[0].chunkLength, 104);
    EXPECT_EQ(chunks[0].features.size(), 104u * 128);
    // Later chunks add 8 frames of left context, 8 + 48 + 56 = 112, so the second starts 8 frames
    // before its core at 48, at frame 40.
    EXPECT_EQ(chunks[1].leftOffset, 8);
    EXPECT_EQ(chunks[1].chunkLength, 112);
    // The second chunk starts at frame 40 of the recording.
    EXPECT_TRUE(
        std::equal(chunks[1].features.begin(), chunks[1].features.end(), loader.featSeq.begin() + 40 * 128));
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].chunkLength, 112) << i;
        EXPECT_EQ(chunks[i].features.size(), 112u * 128) << i;
        EXPECT_EQ(chunks[i].rightOffset, 56) << i;
    }
    EXPECT_FALSE(loader.next().has_value());

    // Under one core plus its right context: no chunk at all.
    SortformerFeatureLoader shortLoader(SortformerConfig::default_, std::span(audio).first(102 * 160));
    // 102 * 160 samples give fewer than the 104 frames the first chunk needs.
    EXPECT_LT(shortLoader.featLength, 104);
    EXPECT_FALSE(shortLoader.next().has_value());
    EXPECT_EQ(shortLoader.numChunks, 0);
}
