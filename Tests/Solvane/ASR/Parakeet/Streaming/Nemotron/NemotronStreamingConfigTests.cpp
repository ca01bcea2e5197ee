/*
 * Checks the chunk-size enum and the streaming configuration read from a model's metadata.json:
 * the defaults, the fallback geometry when keys are missing, how each key is parsed on its own,
 * and which failure escapes as which exception. Each metadata test writes its JSON into the
 * fixture's temporary folder and reads it back through fromMetadata.
 */
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace solvane {
namespace {

// An enum's raw value is its length in milliseconds; looking up a value that is not one of the
// listed sizes, such as 500, gives nullopt instead of the nearest size.
TEST(NemotronChunkSize, RawValuesAndLookup) {
    EXPECT_EQ(rawValue(NemotronChunkSize::ms2240), 2240);
    EXPECT_EQ(rawValue(NemotronChunkSize::ms1120), 1120);
    EXPECT_EQ(NemotronChunkSizeFromRawValue(560), NemotronChunkSize::ms560);
    EXPECT_EQ(NemotronChunkSizeFromRawValue(500), std::nullopt);
    // The list runs from the longest chunk to the shortest, so code that walks it sees them in
    // that order.
    EXPECT_EQ(allNemotronChunkSizes,
              (std::array{NemotronChunkSize::ms2240, NemotronChunkSize::ms1120, NemotronChunkSize::ms560}));
}

TEST(NemotronStreamingConfig, DefaultsDescribeThe2240msModel) {
    const NemotronStreamingConfig config;
    // 224 mel frames for 2,240 ms is 10 ms per frame, the total of 233 is the chunk plus 9 frames,
    // and 35,840 samples is 2,240 ms at 16 samples per millisecond.
    EXPECT_EQ(config.chunkMelFrames, 224);
    EXPECT_EQ(config.chunkMs, 2240);
    EXPECT_EQ(config.totalMelFrames, 233);
    EXPECT_EQ(config.chunkSamples(), 35840);
}

class NemotronMetadataTest : public ::testing::Test {
protected:
    NemotronStreamingConfig read(const std::string& json) {
        const auto file = dir.path() / "metadata.json";
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before fromMetadata opens it; each call overwrites the same file.
        std::ofstream(file) << json;
        return NemotronStreamingConfig::fromMetadata(file);
    }
    foundation::ScopedTemporaryDirectory dir;
};

TEST_F(NemotronMetadataTest, MissingKeysFallBackToThe1120msGeometry) {
    // An empty object gives the 1,120 ms geometry (112 frames, 121 in all, 17,920 samples), not
    // the 2,240 ms values of a default-constructed config.
    const NemotronStreamingConfig config = read("{}");
    NemotronStreamingConfig expected;
    expected.chunkMelFrames = 112;
    expected.chunkMs = 1120;
    expected.totalMelFrames = 121;
    EXPECT_EQ(config, expected);
    EXPECT_EQ(config.chunkSamples(), 17920);
}

TEST_F(NemotronMetadataTest, EachKeyIsTakenOnItsOwn) {
    struct Case {
        const char* json;
        std::int64_t chunkMelFrames, totalMelFrames;
    };
    // A key is taken only when its value is an integer or an integral number; a string, a fraction
    // or an object leaves that field at its 1,120 ms fallback, and setting chunk_mel_frames alone
    // leaves total_mel_frames at 121.
    const Case cases[] = {
        {R"({"chunk_mel_frames": "56"})", 112, 121},          // text is not an integer
        {R"({"chunk_mel_frames": 56})", 56, 121},             // total is not derived
        {R"({"chunk_mel_frames": 56.0, "total_mel_frames": 65})", 56, 65},
        {R"({"chunk_mel_frames": 56.5})", 112, 121},          // not integral
        {R"({"chunk_mel_frames": {}})", 112, 121},
    };
    for (const Case& c : cases) {
        const NemotronStreamingConfig config = read(c.json);
        EXPECT_EQ(config.chunkMelFrames, c.chunkMelFrames) << c.json;
        EXPECT_EQ(config.totalMelFrames, c.totalMelFrames) << c.json;
    }
}

TEST_F(NemotronMetadataTest, ReadsEveryKey) {
    const NemotronStreamingConfig config = read(R"({
        "sample_rate": 8000, "mel_features": 80, "chunk_mel_frames": 56, "chunk_ms": 560,
        "pre_encode_cache": 4, "total_mel_frames": 60, "vocab_size": 8, "blank_idx": 8, "encoder_dim": 16,
        "decoder_hidden": 32, "decoder_layers": 1, "cache_channel_shape": [1, 2, 3, 4],
        "cache_time_shape": [1, 2, 4, "x"]})");
    EXPECT_EQ(config.sampleRate, 8000);
    EXPECT_EQ(config.melFeatures, 80);
    EXPECT_EQ(config.chunkMs, 560);
    EXPECT_EQ(config.preEncodeCache, 4);
    EXPECT_EQ(config.vocabSize, 8);
    EXPECT_EQ(config.blankIdx, 8);
    EXPECT_EQ(config.encoderDim, 16);
    EXPECT_EQ(config.decoderHidden, 32);
    EXPECT_EQ(config.decoderLayers, 1);
    EXPECT_EQ(config.cacheChannelShape, (std::vector<std::int64_t>{1, 2, 3, 4}));
    // A single non-numeric element discards the whole list, which falls back to its default shape
    // instead of keeping the three good entries.
    EXPECT_EQ(config.cacheTimeShape, (std::vector<std::int64_t>{1, 24, 1024, 8})); // a bad element: fallback
}

// A JSON array parses but is not an object, so it becomes an ASRError of kind processingFailed;
// malformed text escapes as the parser's own ParseError, and a missing file as std::system_error.
TEST_F(NemotronMetadataTest, Failures) {
    try {
        read("[1, 2]");
        FAIL() << "a list is not a metadata object";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        EXPECT_STREQ(error.what(), "ASR processing failed: Invalid metadata.json format");
    }
    EXPECT_THROW(read("{not json"), foundation::json::ParseError);
    EXPECT_THROW(NemotronStreamingConfig::fromMetadata(dir.path() / "absent.json"), std::system_error);
}

} // namespace
} // namespace solvane
