// The bundles of the published model size (two of their 24 layers here, so that they run in seconds): the
// engine loads the English and the multilingual one and answers a dictation, and the encoder's caches carry
// each chunk into the next.
#include "OndrelNemotron/Support/LoopHarness.hpp"
#include "OndrelNemotron/Support/ProgramRun.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/NemotronSizeBundle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace ondrel_nemotron::test {
namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLModel;
using coreml::MLMultiArrayDataType;
using foundation::Json;

// Both bundles are written once for the whole suite. The folder is held by pointer so it outlives
// every test; deleting it in `TearDownTestSuite` removes the bundles.
class SizeBundle : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = new foundation::ScopedTemporaryDirectory("ondrel-size-bundle");
        // Two layers per bundle keep the model small enough to run quickly.
        ondrel::test::writeNemotronSizeBundle(bundle(), {.layers = 2});
        ondrel::test::writeNemotronSizeBundle(multilingualBundle(), {.layers = 2, .multilingual = true});
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static std::filesystem::path bundle() { return folder_->path() / "bundle"; }
    static std::filesystem::path multilingualBundle() { return folder_->path() / "multilingual"; }

    static inline foundation::ScopedTemporaryDirectory* folder_ = nullptr;
};

TEST_F(SizeBundle, TheEngineLoadsBothAndAnswersADictation) {
    std::string input = commandLine("start", "s1") + "\n";
    // 1.2 s of a rising tone in 20 ms commands: two whole chunks, then a part one that finish flushes.
    for (int command = 0; command < 60; ++command) {
        std::vector<std::uint8_t> bytes(320 * 4);
        for (int i = 0; i < 320; ++i) {
            // Time comes from the absolute sample index, so the tone runs on across command
            // boundaries.
            const double t = (command * 320 + i) / 16000.0;
            // A chirp of amplitude 0.3 whose frequency term is 300 + 400·t Hz.
            const float sample = static_cast<float>(0.3 * std::sin(2 * M_PI * (300 + 400 * t) * t));
            std::memcpy(bytes.data() + i * 4, &sample, 4);
        }
        input += audioLine("s1", bytes) + "\n";
    }
    input += commandLine("finish", "s1") + "\n{\"type\":\"shutdown\"}\n";

    for (const bool multilingual : {false, true}) {
        SCOPED_TRACE(multilingual ? "multilingual" : "English");
        std::vector<std::string> arguments{"--model-dir",
                                           (multilingual ? multilingualBundle() : bundle()).string()};
        // Only the multilingual bundle is asked for automatic language.
        if (multilingual) arguments.insert(arguments.end(), {"--language", "auto"});
        const ProgramResult run = runProgram(binaryPath("OndrelNemotron"), arguments, input);
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        const auto events = run.events();
        // The four checks below need `ready`, `started`, the final and `shutdown`.
        ASSERT_GE(events.size(), 4u) << run.out;
        EXPECT_EQ(events.front(), (Json{{"type", "ready"}, {"chunk_ms", 560}, {"compute_units", "gpu"}}));
        EXPECT_EQ(events[1], (Json{{"type", "started"}, {"session", "s1"}}));
        // The final must come just before the shutdown event.
        const Json& final = events[events.size() - 2];
        EXPECT_EQ(final.at("type"), "final");
        EXPECT_EQ(final.at("session"), "s1");
        EXPECT_EQ(events.back(), (Json{{"type", "shutdown"}}));
        // Between them only what a dictation sends: partial text and, multilingual, detected languages.
        for (std::size_t i = 2; i + 2 < events.size(); ++i)
            EXPECT_TRUE(events[i].at("type") == "partial" || events[i].at("type") == "language") << events[i];
    }
}

TEST_F(SizeBundle, EachChunkMovesTheEncoderCachesOn) {
    // The encoder is driven directly, one chunk three times in a row, with each output cache fed
    // back in.
    const auto encoder = MLModel::load(bundle() / "encoder" / "encoder_int8.mlmodelc");
    std::vector<float> mel(128 * 65);
    for (std::size_t i = 0; i < mel.size(); ++i)
        mel[i] = -10.0f + static_cast<float>(i % 97) * 0.1f;
    auto channel =
        coreml::makeArray({1, 2, 70, 1024}, MLMultiArrayDataType::float32, std::vector<float>(2 * 70 * 1024));
    auto time =
        coreml::makeArray({1, 2, 1024, 8}, MLMultiArrayDataType::float32, std::vector<float>(2 * 1024 * 8));
    // The cache length starts at 1.
    auto length = coreml::makeArray({1}, MLMultiArrayDataType::int32, std::vector<float>{1.0f});
    std::vector<float> previousChannel = coreml::readFloats(*channel),
                       previousTime = coreml::readFloats(*time);
    // Each chunk adds 7 encoded frames to the cache length: 1 → 8 → 15 → 22.
    for (const int expectedLength : {8, 15, 22}) {
        const auto out = encoder->prediction(MLDictionaryFeatureProvider(
            {{"mel", coreml::makeArray({1, 128, 65}, MLMultiArrayDataType::float32, mel)},
             {"mel_length", coreml::makeArray({1}, MLMultiArrayDataType::int32, std::vector<float>{65.0f})},
             {"cache_channel", channel},
             {"cache_time", time},
             {"cache_len", length}}));
        const auto encoded = coreml::readFloats(*coreml::multiArrayFeature(*out, "encoded"));
        // 7 encoded frames of 1024 values each.
        ASSERT_EQ(encoded.size(), 1024u * 7);
        for (const float v : encoded)
            ASSERT_TRUE(std::isfinite(v));
        // The output caches become the next prediction's inputs.
        channel = coreml::multiArrayFeature(*out, "cache_channel_out");
        time = coreml::multiArrayFeature(*out, "cache_time_out");
        length = coreml::multiArrayFeature(*out, "cache_len_out");
        ASSERT_EQ(channel->shape(), (std::vector<std::int64_t>{1, 2, 70, 1024}));
        ASSERT_EQ(time->shape(), (std::vector<std::int64_t>{1, 2, 1024, 8}));
        EXPECT_EQ(length->int32Value(0), expectedLength);
        const auto nextChannel = coreml::readFloats(*channel), nextTime = coreml::readFloats(*time);
        // Each chunk must change both caches.
        EXPECT_NE(nextChannel, previousChannel);
        EXPECT_NE(nextTime, previousTime);
        previousChannel = nextChannel;
        previousTime = nextTime;
    }
}

} // namespace
} // namespace ondrel_nemotron::test
