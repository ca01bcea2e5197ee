// Dual-decode arbitration: the decision over probe token lists (a table of the rules and their edges in
// 32-bit floats, with the debug line), and the driver with scripted workers: which windows it decodes, the
// reuse of A's list, warm-up windows, progress, failures and cancellation.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkDecoding.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Support/LogCapture.hpp"
#include "Support/ScriptedChunkWorker.hpp"

#include "Solvane/Shared/ArrayAudioSampleSource.hpp"
#include "Solvane/Shared/CancellationError.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ondrel::test {
namespace {

using solvane::AsrModelVersion;
using solvane::ChunkProcessor;
using solvane::TimedToken;
using Lists = std::vector<std::vector<TimedToken>>;

// n tokens of id `id` at frames from `frame` on, each with `confidence`.
std::vector<TimedToken> tokens(int n, float confidence, std::int64_t frame = 200, std::int64_t id = 5) {
    std::vector<TimedToken> list;
    for (int i = 0; i < n; ++i)
        list.push_back({id + i, frame + 4 * i, confidence, 1});
    return list;
}

TEST(DualDecodeDecision, FollowsTheRulesInFloat) {
    const float confA = 0.8f;
    struct Row {
        const char* name;
        Lists a, b, c;
        char choice;
    } rows[] = {
        {"no probe chunks", {}, {}, {}, 'A'},
        {"no A tokens", {{}}, {tokens(3, 0.99f)}, {tokens(3, 0.8f)}, 'A'},
        {"C: more tokens that agree", {tokens(10, confA)}, {tokens(10, confA)}, {tokens(12, confA)}, 'C'},
        // One A token of 0.5 and two C tokens: both means are exact, so confC is confA + 0.03 as a float.
        {"C at confA + 0.03", {tokens(1, 0.5f)}, {tokens(1, 0.5f)}, {tokens(2, 0.5f + 0.03f)}, 'C'},
        {"C above confA + 0.03", {tokens(1, 0.5f)}, {tokens(1, 0.5f)},
         {tokens(2, std::nextafter(0.5f + 0.03f, 1.0f))}, 'A'},
        {"C below confA - 0.03", {tokens(1, 0.5f)}, {tokens(1, 0.5f)},
         {tokens(2, std::nextafter(0.5f - 0.03f, 0.0f))}, 'A'},
        {"C 12 frames off agrees", {tokens(10, confA)}, {tokens(10, confA)}, {tokens(12, confA, 212)}, 'C'},
        {"C 13 frames off does not", {tokens(10, confA)}, {tokens(10, confA)}, {tokens(12, confA, 213)}, 'A'},
        {"B/A below 0.6", {tokens(10, confA)}, {tokens(5, 0.99f)}, {tokens(10, confA)}, 'A'},
        {"B/A exactly 0.6", {tokens(10, confA)}, {tokens(6, 0.9f)}, {tokens(10, confA)}, 'B'},
        {"B/A exactly 0.9", {tokens(10, confA)}, {tokens(9, 0.9f)}, {tokens(10, confA)}, 'B'},
        {"B/A above 0.9", {tokens(10, confA)}, {tokens(10, 0.9f)}, {tokens(10, confA)}, 'A'},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(solvane::decideDualDecode(row.a, row.b, row.c, 2.0).choice, row.choice) << row.name;
    }
    EXPECT_EQ(solvane::decideDualDecode({}, {}, {}, 2.0).logLine,
              "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
              "C-agree=1.0 -> A");
    EXPECT_EQ(solvane::decideDualDecode({tokens(4, 0.75f)}, {tokens(3, 0.5f)}, {tokens(2, 0.8f)}, 2.0).logLine,
              "[dual-decode probe] A=(n=4, conf=0.75) B=(n=3, conf=0.5) C=(n=2, conf=0.8) B/A=0.75 C/A=0.5 "
              "C-agree=0.5 -> A");
    EXPECT_EQ(solvane::dualDecodeFloatText(1e20f), "1e+20");
    EXPECT_EQ(solvane::dualDecodeFloatText(0.1f), "0.1");
}

// Audio of a constant level with a quiet gap of two frames around every grid point of the stride: every
// silence-aligned start lands on its grid point with sound right after it, so B decodes warm-up windows and
// C (regular starts) takes A's lists.
ChunkProcessor loudProcessor(std::int64_t samples) {
    std::vector<float> audio(static_cast<std::size_t>(samples), 0.3f);
    for (std::int64_t grid = 207'360; grid < samples; grid += 207'360)
        std::fill(audio.begin() + grid - 1280, audio.begin() + std::min(samples, grid + 1280), 0.0f);
    return ChunkProcessor{std::make_shared<solvane::ArrayAudioSampleSource>(std::move(audio)), samples,
                          solvane::AppLogger("ChunkProcessor"), 2.0, 1280, 0};
}

std::shared_ptr<ScriptedChunkScript> wordEveryFourFrames() {
    auto script = std::make_shared<ScriptedChunkScript>();
    for (int g = 0; g < 2000; g += 4)
        script->tokens[g] = {1000 + g / 4, 0.9f, 2};
    return script;
}

solvane::AsrVocabulary words() {
    solvane::AsrVocabulary vocabulary;
    for (int g = 0; g < 2000; g += 4)
        vocabulary[1000 + g / 4] = "\u2581w" + std::to_string(g / 4);
    return vocabulary;
}

struct Outcome {
    solvane::ASRResult result;
    std::vector<double> progress;
};

Outcome arbitrate(const ChunkProcessor& processor, ScriptedChunkHost& host, std::stop_token stop = {}) {
    Outcome r;
    std::vector<solvane::AsrChunkWorker*> workers{&host};
    r.result = processor.processWithDualDecodeArbitration(host, workers, 2, 240'000, AsrModelVersion::v3,
                                                          std::chrono::steady_clock::now(),
                                                          [&](double p) { r.progress.push_back(p); }, std::nullopt,
                                                          std::move(stop));
    return r;
}

solvane::ASRConfig dualDecodeConfig() {
    solvane::ASRConfig config;
    config.melChunkContext = false;
    config.dualDecodeArbitration = true;
    config.parallelChunkConcurrency = 1;
    return config;
}

TEST(DualDecodeDriver, OneChunkIsDecodedOnce) {
    auto script = wordEveryFourFrames();
    ScriptedChunkHost host(script, dualDecodeConfig(), AsrModelVersion::v3, words());
    LogCapture log;
    const Outcome r = arbitrate(loudProcessor(100'000), host);
    ASSERT_EQ(script->calls.size(), 1u);
    EXPECT_TRUE(script->calls[0].options.isLastChunk);
    EXPECT_EQ(r.progress, std::vector<double>{1.0});
    EXPECT_TRUE(log.contains(solvane::AppLogger::Level::debug,
                             "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) "
                             "B/A=1.0 C/A=1.0 C-agree=1.0 -> A"));
    EXPECT_EQ(r.result.text.substr(0, 6), "w0 w1 ");
}

// Five chunks: chunk 0, three probe chunks in A (decoded), B (warm-up windows) and C (A's list, same starts),
// then one more chunk in the chosen layout. B finds the same tokens as A, so A stays.
TEST(DualDecodeDriver, ProbesThreeChunksThenDecodesTheRest) {
    const std::int64_t total = 4 * 207'360 + 100'000;
    auto script = wordEveryFourFrames();
    ScriptedChunkHost host(script, dualDecodeConfig(), AsrModelVersion::v3, words());
    const Outcome r = arbitrate(loudProcessor(total), host);
    EXPECT_EQ(r.progress, (std::vector<double>{0.2, 0.8, 1.0}));
    // Chunk 0, A and B of three probe chunks, chunk 4.
    ASSERT_EQ(script->calls.size(), 8u);
    const auto& b1 = script->calls[2].options;
    EXPECT_EQ(script->calls[2].windowSamples, 240'000u);
    EXPECT_EQ(b1.originalLength, 437'760 - 198'400);
    EXPECT_EQ(b1.globalFrameOffset, 155);
    EXPECT_EQ(b1.emitTokensAfterGlobalFrame, 162);
    EXPECT_EQ(b1.initialTimeIndexOverride, 0);
    EXPECT_FALSE(b1.isLastChunk);
    const auto& a1 = script->calls[1].options;
    EXPECT_EQ(a1.globalFrameOffset, 162);
    EXPECT_EQ(a1.emitTokensAfterGlobalFrame, std::nullopt);
    EXPECT_TRUE(script->calls[7].options.isLastChunk);
    // Every word once.
    const std::size_t lastFrame = (total + 1279) / 1280 - 1;
    EXPECT_EQ(r.result.tokenTimings->size(), lastFrame / 4 + 1);
}

TEST(DualDecodeDriver, TwoChunksProbeOnlyTheSecond) {
    auto script = wordEveryFourFrames();
    ScriptedChunkHost host(script, dualDecodeConfig(), AsrModelVersion::v3, words());
    const Outcome r = arbitrate(loudProcessor(300'000), host);
    EXPECT_EQ(r.progress, (std::vector<double>{0.5, 1.0}));
    EXPECT_EQ(script->calls.size(), 3u); // chunk 0, A and B of chunk 1
}

TEST(DualDecodeDriver, FailuresAndMissingDurations) {
    {
        auto script = wordEveryFourFrames();
        script->onCall = [](int call, const ScriptedWindowCall&, solvane::TdtHypothesis& h, std::stop_token) {
            if (call == 1) h.timestamps.pop_back();
        };
        ScriptedChunkHost host(script, dualDecodeConfig(), AsrModelVersion::v3, words());
        try {
            arbitrate(loudProcessor(600'000), host);
            ADD_FAILURE() << "no error";
        } catch (const solvane::ASRError& error) {
            EXPECT_EQ(error.message(), "Token, timestamp, and confidence arrays are misaligned");
        }
        EXPECT_EQ(script->calls.size(), 2u);
    }
    {
        auto script = wordEveryFourFrames();
        script->onCall = [](int, const ScriptedWindowCall&, solvane::TdtHypothesis& h, std::stop_token) {
            h.tokenDurations.clear();
        };
        ScriptedChunkHost host(script, dualDecodeConfig(), AsrModelVersion::v3, words());
        const Outcome r = arbitrate(loudProcessor(300'000), host);
        ASSERT_FALSE(r.result.tokenTimings->empty());
    }
    {
        // A stop during chunk 0 ends the call at the check before the first probe chunk.
        auto script = wordEveryFourFrames();
        std::stop_source source;
        script->onCall = [&](int call, const ScriptedWindowCall&, solvane::TdtHypothesis&, std::stop_token) {
            if (call == 0) source.request_stop();
        };
        ScriptedChunkHost host(script, dualDecodeConfig(), AsrModelVersion::v3, words());
        EXPECT_THROW(arbitrate(loudProcessor(600'000), host, source.get_token()), solvane::CancellationError);
        EXPECT_EQ(script->calls.size(), 1u);
    }
}

// The gate of the ordinary driver: only v3 without mel context arbitrates.
TEST(DualDecodeDriver, OnlyV3WithoutContextArbitrates) {
    struct Row {
        AsrModelVersion version;
        bool melContext;
        bool arbitrates;
    } rows[] = {{AsrModelVersion::v3, false, true},
                {AsrModelVersion::v3, true, false},
                {AsrModelVersion::v2, false, false},
                {AsrModelVersion::tdtJa, false, false}};
    for (const Row& row : rows) {
        auto script = wordEveryFourFrames();
        solvane::ASRConfig config = dualDecodeConfig();
        config.melChunkContext = row.melContext;
        ScriptedChunkHost host(script, config, row.version, words());
        LogCapture log;
        loudProcessor(600'000).process(host, std::chrono::steady_clock::now(), {}, std::nullopt);
        EXPECT_EQ(log.contains("[dual-decode probe]"), row.arbitrates);
    }
}

} // namespace
} // namespace ondrel::test
