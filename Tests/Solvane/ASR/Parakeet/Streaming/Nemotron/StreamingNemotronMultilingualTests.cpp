/*
 * Checks the streaming multilingual recognizer against synthetic tone bundles written to temporary
 * directories. Each test writes a bundle, loads it into a manager, and feeds it either synthesized
 * speech or hand-built encoder output. It then checks the text, detected language, token ids,
 * timings and decode state exposed by inspect(). Some tests set environment overrides to compare
 * two decode paths on the same input. Static parsers and the punctuation tidier are checked
 * against tables of inputs and expected results.
 */
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include "Support/MILModelBuilder.hpp"
#include "Support/MultilingualToneBundle.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using solvane::StreamingNemotronMultilingualAsrManager;
using namespace ondrel::test;
namespace fs = std::filesystem;

namespace {

// Result of one run: text from finish, the language the manager detected (nullopt if none), and
// the raw accumulated token ids, which include language-tag ids.
struct Transcript {
    std::string text;
    std::optional<std::string> language;
    std::vector<std::int64_t> ids;
};

// Resets first so that state from an earlier run on the same manager cannot leak into this
// transcript. The piece size must be nonzero, or the loop index never advances.
Transcript transcribe(StreamingNemotronMultilingualAsrManager& asr, const std::vector<float>& samples, std::size_t piece) {
    asr.reset();
    for (std::size_t i = 0; i < samples.size(); i += piece) {
        // The last piece may be shorter: 10000 samples with a piece of 4000 are fed as 4000, 4000
        // and 2000.
        const std::size_t n = std::min(piece, samples.size() - i);
        asr.process(std::span<const float>(samples.data() + i, n));
    }
    Transcript t;
    // Ids are copied before finish, so they cover only the chunks process completed. The buffering
    // test shows finish decoding the leftover partial chunk.
    t.ids = asr.inspect().accumulatedTokenIds;
    t.text = asr.finish();
    t.language = asr.detectedLanguage();
    return t;
}

} // namespace

// Every layout must give the same text, language and token count. Five tokens are the four words
// plus the one language tag, since tags are counted like words.
TEST(StreamingNemotronMultilingual, ToneSpeechGivesTextAndLanguageInEveryLayout) {
    const auto speech = synthesizeMultilingualToneSpeech("<fr-FR> do re mi sol");
    struct Layout {
        const char* name;
        MultilingualToneBundleOptions options;
    };
    MultilingualToneBundleOptions bare, argmax, noEncProj, fused, speculative, stateful;
    argmax.decoderJointArgmax = true;
    argmax.bareDecoder = argmax.bareJoint = false;
    noEncProj.decoderJointNoEncProj = true;
    noEncProj.bareDecoder = noEncProj.bareJoint = false;
    fused.decoderJoint = true;
    speculative.batchedJoint = true;
    stateful.statefulEncoder = true;
    // The default-constructed options form the "bare" layout. Each other entry changes only the
    // flags set just above it.
    const std::vector<Layout> layouts{{"bare", bare},       {"argmax", argmax},           {"noencproj", noEncProj},
                                      {"fused", fused},     {"speculative", speculative}, {"stateful", stateful}};
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        foundation::ScopedTemporaryDirectory dir;
        writeMultilingualToneBundle(dir.path(), layout.options);
        StreamingNemotronMultilingualAsrManager asr;
        asr.loadModels(dir.path());
        const auto t = transcribe(asr, speech, 4000);
        EXPECT_EQ(t.text, "do re mi sol");
        EXPECT_EQ(t.language, "fr-FR");
        EXPECT_EQ(asr.lastDecodeStats().tokenCount, 5);
        // Only the batched-joint layout is expected to record speculative windows that came back
        // all blank.
        if (std::string(layout.name) == "speculative") {
            EXPECT_GT(asr.specWindowsAllBlank(), 0);
        }
    }
}

// Decodes the same bundle and speech twice, first with default staging and then with
// SOLVANE_DISABLE_TRIPLE_STAGE set, and requires identical text and timings.
TEST(StreamingNemotronMultilingual, PrefetchAndSingleStageGiveTheSameBurst) {
    foundation::ScopedTemporaryDirectory dir;
    writeMultilingualToneBundle(dir.path());
    const auto speech = synthesizeMultilingualToneSpeech("<en-US> la ti do re mi fa sol la");
    StreamingNemotronMultilingualAsrManager prefetching;
    prefetching.loadModels(dir.path());
    std::vector<solvane::TokenTiming> withTimings;
    prefetching.reset();
    prefetching.process(speech); // one burst: every chunk but the last has its successor buffered
    auto [withText, timingsA] = prefetching.finishWithTokenTimings();

    // The override is set only after the first manager has finished, and it stays in force until
    // the test ends. So only the second manager runs under it.
    foundation::environment::ScopedOverride off("SOLVANE_DISABLE_TRIPLE_STAGE", "");
    StreamingNemotronMultilingualAsrManager single;
    single.loadModels(dir.path());
    single.reset();
    single.process(speech);
    auto [withoutText, timingsB] = single.finishWithTokenTimings();
    EXPECT_EQ(withText, "la ti do re mi fa sol la");
    EXPECT_EQ(withText, withoutText);
    // Equal timings mean buffering the next chunk ahead must not shift any token's frame offset.
    EXPECT_EQ(timingsA, timingsB);
    EXPECT_EQ(single.detectedLanguage(), "en-US");
}

// Runs 25 random rounds with a fixed seed, so a failing round can be reproduced. The frame count
// can be zero. Neither manager is reset between rounds, so their accumulated state must agree
// after every round, not just at the end.
TEST(StreamingNemotronMultilingual, SpeculativeDecodingMatchesThePerFrameLoop) {
    constexpr std::int64_t C = multilingualToneChannels;
    foundation::ScopedTemporaryDirectory dir;
    MultilingualToneBundleOptions o;
    o.batchedJoint = true;
    o.batchedWidth = 4;
    writeMultilingualToneBundle(dir.path(), o);
    StreamingNemotronMultilingualAsrManager speculative, perFrame;
    speculative.loadModels(dir.path());
    perFrame.loadModels(dir.path());
    std::mt19937 rng(7);
    for (int round = 0; round < 25; ++round) {
        const std::int64_t frames = std::uniform_int_distribution<std::int64_t>(0, 11)(rng);
        // The encoded array is channel-major with index k*frames+t, and proj is frame-major with
        // index t*640+k. Both receive the same value, so the two views describe the same frames.
        auto encoded = coreml::MLMultiArray::make({1, C, frames}, coreml::MLMultiArrayDataType::float32);
        auto proj = coreml::MLMultiArray::make({1, frames, 640}, coreml::MLMultiArrayDataType::float32);
        for (std::int64_t t = 0; t < frames; ++t) {
            for (std::int64_t k = 0; k < C; ++k) {
                // Mostly blank frames, some with one or several strong tokens.
                const float v = std::bernoulli_distribution(0.15)(rng) ? std::uniform_real_distribution<float>(-4, 6)(rng) : -20.0f;
                encoded->setValue(k * frames + t, v);
                proj->setValue(t * 640 + k, v);
            }
        }
        speculative.decodeEncoderOutput(encoded, proj);
        {
            // The override is scoped to this block, so only the per-frame manager's decode runs
            // with speculation turned off.
            foundation::environment::ScopedOverride off("SOLVANE_ENABLE_SMART_SPECULATIVE", "False");
            perFrame.decodeEncoderOutput(encoded, proj);
        }
        const auto a = speculative.inspect(), b = perFrame.inspect();
        ASSERT_EQ(a.accumulatedTokenIds, b.accumulatedTokenIds) << "round " << round;
        ASSERT_EQ(a.lastToken, b.lastToken);
        ASSERT_EQ(a.hState, b.hState);
        ASSERT_EQ(a.absoluteFrameBase, b.absoluteFrameBase);
        ASSERT_EQ(speculative.getTokenTimings(), perFrame.getTokenTimings());
        ASSERT_EQ(speculative.detectedLanguage(), perFrame.detectedLanguage());
    }
    // The random data must reach both speculative outcomes. The per-frame manager must never open
    // a window.
    EXPECT_GT(speculative.specWindowsHitNonBlank(), 0);
    EXPECT_GT(speculative.specWindowsAllBlank(), 0);
    EXPECT_EQ(perFrame.specWindowsTotal(), 0);
    EXPECT_FALSE(speculative.inspect().accumulatedTokenIds.empty());
}

// With no repeat penalty, token 3 keeps winning on frame 0, so only the per-frame symbol cap stops
// the decoder there.
TEST(StreamingNemotronMultilingual, TenSymbolsPerFrameAtMost) {
    foundation::ScopedTemporaryDirectory dir;
    MultilingualToneBundleOptions o;
    o.repeatPenalty = 0.0f; // a token may follow itself: a strong frame never gives the blank
    writeMultilingualToneBundle(dir.path(), o);
    StreamingNemotronMultilingualAsrManager asr;
    asr.loadModels(dir.path());
    // The array covers two frames with index k*2+t. Every channel is first set to -20, then token
    // 3 alone is raised on frame 0.
    auto encoded = coreml::MLMultiArray::make({1, multilingualToneChannels, 2}, coreml::MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < multilingualToneChannels; ++k) encoded->setValue(k * 2 + 1, -20.0f);
    for (std::int64_t k = 0; k < multilingualToneChannels; ++k) encoded->setValue(k * 2, -20.0f);
    encoded->setValue(3 * 2 + 0, 3.0f); // token 3 strong on frame 0 only
    asr.decodeEncoderOutput(encoded, nullptr);
    const auto i = asr.inspect();
    // Ten emissions of token 3 all come from frame 0. Frame 1 adds nothing.
    EXPECT_EQ(i.accumulatedTokenIds, std::vector<std::int64_t>(10, 3));
    EXPECT_EQ(i.lastToken, 3);
    EXPECT_EQ(i.hState.front(), 10.0f); // one decoder state step per emitted token
    const auto timings = asr.getTokenTimings();
    ASSERT_EQ(timings.size(), 10u);
    // Because every token belongs to frame 0, the first timing starts at 0.0.
    EXPECT_EQ(timings.front().startTime, 0.0);
    EXPECT_EQ(timings.front().token, "\u2581mi");
}

// Ids 8 and 9 are the tags and 1 and 2 are the words. The text drops the tags and takes no timing
// for them, the language stays with the first tag, and tokenCount still counts all four.
TEST(StreamingNemotronMultilingual, LanguageTagsHaveNoTimingAndTheFirstWins) {
    foundation::ScopedTemporaryDirectory dir;
    writeMultilingualToneBundle(dir.path());
    StreamingNemotronMultilingualAsrManager asr;
    asr.loadModels(dir.path());
    const auto t = transcribe(asr, synthesizeMultilingualToneSpeech("<en-US> do <fr-FR> re"), 100000);
    EXPECT_EQ(t.text, "do re");
    EXPECT_EQ(t.language, "en-US");
    EXPECT_EQ(t.ids, (std::vector<std::int64_t>{8, 1, 9, 2}));
    const auto stats = asr.lastDecodeStats();
    EXPECT_EQ(stats.tokenCount, 4);
    EXPECT_EQ(stats.detectedLanguage, "en-US");
}

// n is one chunk's worth of samples. Each block below resets and then traces how whole chunks are
// taken from the buffer.
TEST(StreamingNemotronMultilingual, BufferingProcessesEveryWholeChunk) {
    foundation::ScopedTemporaryDirectory dir;
    writeMultilingualToneBundle(dir.path());
    StreamingNemotronMultilingualAsrManager asr;
    asr.loadModels(dir.path());
    const std::int64_t n = multilingualToneChunkSamples;
    std::vector<float> silence(static_cast<std::size_t>(40 * n), 0.0f);

    asr.reset();
    // n-1 samples complete no chunk. One more sample completes exactly one, and the offset
    // advances by n.
    asr.process(std::span<const float>(silence.data(), n - 1));
    EXPECT_EQ(asr.inspect().processedChunks, 0);
    asr.process(std::span<const float>(silence.data(), 1));
    EXPECT_EQ(asr.inspect().processedChunks, 1);
    EXPECT_EQ(asr.inspect().audioBufferOffset, n);

    asr.reset();
    asr.process(std::span<const float>(silence.data(), 2 * n));
    EXPECT_EQ(asr.inspect().processedChunks, 2);
    EXPECT_EQ(asr.inspect().absoluteFrameBase, 2 * multilingualToneFramesPerChunk);

    asr.reset();
    // After 16n samples, the offset and the count both equal 16n. The consumed samples are skipped
    // by offset rather than removed.
    asr.process(std::span<const float>(silence.data(), 16 * n));
    EXPECT_EQ(asr.inspect().audioBufferOffset, 16 * n);
    EXPECT_EQ(asr.inspect().audioBufferCount, static_cast<std::size_t>(16 * n));
    // Adding n+5 samples makes 17n+5 in total: 17 chunks are processed and the buffer is compacted
    // down to the 5-sample tail.
    asr.process(std::span<const float>(silence.data(), n + 5));
    EXPECT_EQ(asr.inspect().audioBufferOffset, 0);
    EXPECT_EQ(asr.inspect().audioBufferCount, 5u);
    EXPECT_EQ(asr.inspect().processedChunks, 17);
    // finish decodes the 5-sample tail as an 18th chunk and empties the buffer.
    asr.finish();
    EXPECT_EQ(asr.inspect().processedChunks, 18);
    EXPECT_EQ(asr.inspect().audioBufferCount, 0u);
}

TEST(StreamingNemotronMultilingual, WhatEachOperationClears) {
    foundation::ScopedTemporaryDirectory dir;
    writeMultilingualToneBundle(dir.path());
    StreamingNemotronMultilingualAsrManager asr;
    // Before loadModels, process throws ASRError. Loading then sets the last token to the bundle's
    // blank id, and setLanguage changes the prompt id.
    EXPECT_EQ(asr.getPartialTranscript(), "");
    EXPECT_THROW(asr.process(std::vector<float>(10)), solvane::ASRError);
    EXPECT_EQ(asr.inspect().lastToken, 13087);
    EXPECT_EQ(asr.promptId(), 101);
    asr.loadModels(dir.path());
    EXPECT_EQ(asr.inspect().lastToken, multilingualToneBlankId);
    asr.setLanguage("fr-CA");
    EXPECT_EQ(asr.promptId(), 2);

    const auto speech = synthesizeMultilingualToneSpeech("<fr-FR> do re");
    asr.process(speech);
    EXPECT_EQ(asr.getPartialTranscript(), "do re");
    EXPECT_EQ(asr.finish(), "do re");
    // finish keeps the stream state and the session's language until reset.
    EXPECT_EQ(asr.detectedLanguage(), "fr-FR");
    EXPECT_GT(asr.inspect().absoluteFrameBase, 0);
    // After finish, the token timings read empty even though the frame base is kept.
    EXPECT_TRUE(asr.getTokenTimings().empty());
    asr.reset();
    EXPECT_EQ(asr.detectedLanguage(), std::nullopt);
    EXPECT_EQ(asr.inspect().absoluteFrameBase, 0);
    // reset clears the detected language and frame base but keeps the prompt id chosen by
    // setLanguage. It also keeps the last decode stats (two words plus one tag give 3) and the
    // chunk count.
    EXPECT_EQ(asr.promptId(), 2);
    EXPECT_EQ(asr.lastDecodeStats().tokenCount, 3);
    EXPECT_GT(asr.chunkCount(), 0);
    EXPECT_EQ(asr.inspect().lastToken, multilingualToneBlankId);
    // finish straight after reset returns empty text, and turning on terminal punctuation adds
    // nothing to empty text.
    EXPECT_EQ(asr.finish(), "");
    asr.setAppendTerminalPunctuation(true);
    EXPECT_EQ(asr.finish(), "");
    // After cleanup, process throws again, just as it does before loadModels.
    asr.cleanup();
    EXPECT_THROW(asr.process(std::vector<float>(10)), solvane::ASRError);
    EXPECT_EQ(asr.getPartialTranscript(), "");
}

// Expected behaviour from the table: surrounding spaces are trimmed, the first letter is
// capitalized (including é), and a period is added. zh-CN gets an ideographic full stop, an
// existing "!" or ellipsis is kept, and empty or whitespace-only text comes back unchanged.
TEST(StreamingNemotronMultilingual, TidyTerminalPunctuation) {
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases{
        {"  hello world ", "en", "Hello world."}, {"ni hao", "zh-CN", "Ni hao\u3002"}, {"wow!", std::nullopt, "Wow!"},
        {"so\u2026", "fr", "So\u2026"},          {"", "en", ""},                          {"   ", "en", "   "},
        {"konnichiwa", "JA", "Konnichiwa."},     {"\u00e9t\u00e9", "fr", "\u00c9t\u00e9."},
    };
    for (const auto& [text, language, expected] : cases) {
        EXPECT_EQ(StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(text, language), expected);
    }
}

// A threshold is accepted only if the whole string parses and lies strictly between 0 and 1.
// Anything else gives 0. A hangover falls back to 2 unless the string is a positive integer, and a
// leading "+" is accepted.
TEST(StreamingNemotronMultilingual, EnergyGateSettings) {
    using M = StreamingNemotronMultilingualAsrManager;
    const std::vector<std::pair<std::optional<std::string>, float>> thresholds{
        {std::nullopt, 0}, {"", 0}, {"0", 0}, {"1", 0}, {"1.5", 0}, {"-0.1", 0}, {" 0.1", 0}, {"0.1x", 0}, {"0.02", 0.02f},
    };
    for (const auto& [v, t] : thresholds) EXPECT_EQ(M::parseVadRmsThreshold(v), t) << v.value_or("(unset)");
    const std::vector<std::pair<std::optional<std::string>, int>> hangovers{
        {std::nullopt, 2}, {"", 2}, {"0", 2}, {"-1", 2}, {"word", 2}, {"+3", 3}, {"5", 5},
    };
    for (const auto& [v, h] : hangovers) EXPECT_EQ(M::parseVadHangoverChunks(v), h) << v.value_or("(unset)");
}
