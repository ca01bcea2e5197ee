// The cache-external decoding loop against a scripted decoder, and its score rules.
#include "ScriptedCohereDecoder.hpp"
#include "Solvane/ASR/Cohere/CohereAsrError.hpp"
#include "Solvane/ASR/Cohere/CoherePipeline.hpp"

#include <gtest/gtest.h>

namespace {

using coreml::MLMultiArrayDataType;
using ondrel::test::ScriptedCohereDecoder;
using solvane::CohereAsrError;
using solvane::CoherePipeline;
using Language = solvane::CohereAsrConfig::Language;

// Encoder states of shape 1 × 438 × 4. The cross-attention masks checked below are 438 entries
// long to match.
std::shared_ptr<coreml::MLMultiArray> hidden() {
    return coreml::MLMultiArray::make({1, 438, 4}, MLMultiArrayDataType::float32);
}

// Passes a repetition penalty of 1.0 and an n-gram ban of 0, neither of which changes scores, so
// only the scripted choices decide the ids.
std::vector<int> decode(const ScriptedCohereDecoder& decoder, int maxNewTokens,
                        Language language = Language::english, bool staticMask = true,
                        int validFrames = 438) {
    return CoherePipeline::decodeCacheExternal(hidden(), validFrames, language, maxNewTokens, 1.0f, 0,
                                               decoder, staticMask);
}

TEST(CohereDecoding, ForcesThePromptThenFeedsBackTokensAndCaches) {
    for (const Language language : {Language::english, Language::korean}) {
        ScriptedCohereDecoder decoder(MLMultiArrayDataType::float16);
        // Each choice is 600 plus its position, so a returned id shows at which step it was
        // chosen.
        decoder.choose = [](int position) { return 600 + position; };
        const std::vector<int> ids = decode(decoder, 2, language, true, 300);

        // Steps 9, 10 and 11 choose; whatever the prompt steps chose is dropped.
        EXPECT_EQ(ids, (std::vector<int>{609, 610, 611}));
        std::vector<int> fed, positions;
        for (const auto& step : decoder.steps) {
            fed.push_back(step.inputId);
            positions.push_back(step.positionId);
        }
        std::vector<int> expected = solvane::CohereAsrConfig::promptSequence(language);
        // The fed inputs are the ten prompt ids followed by the choices of steps 9 and 10. Step
        // 11's choice is returned but never fed back.
        expected.insert(expected.end(), {609, 610});
        EXPECT_EQ(fed, expected);
        EXPECT_EQ(positions, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

        for (std::size_t s = 0; s < decoder.steps.size(); ++s) {
            const auto& step = decoder.steps[s];
            SCOPED_TRACE(s);
            // Step 0 starts from fresh caches, and every later step must receive the previous
            // step's output caches.
            EXPECT_EQ(step.cachesAreLastOutputs, s > 0);
            EXPECT_EQ(step.cacheType, MLMultiArrayDataType::float16);
            ASSERT_EQ(step.crossMask.size(), 438u);
            EXPECT_EQ(step.crossMask[299], 0.0f);
            // With 300 valid frames, entries 0 to 299 are open (0) and 300 to 437 hold -10000: 438
            // - 300 = 138 masked entries.
            EXPECT_EQ(step.crossMask[300], -10000.0f);
            EXPECT_EQ(step.crossMask[437], -10000.0f);
            EXPECT_EQ(std::count(step.crossMask.begin(), step.crossMask.end(), -10000.0f), 138);
            // The static self mask keeps 108 slots. At step s, slots 0 to s are open and the rest
            // are masked, which gives s + 1 zeros.
            ASSERT_EQ(step.selfMaskShape, (std::vector<std::int64_t>{1, 1, 1, 108}));
            EXPECT_EQ(step.selfMask[s], 0.0f);
            // Slot 107 is the last one and has no following entry to check.
            if (s + 1 < 108) {
                EXPECT_EQ(step.selfMask[s + 1], -10000.0f);
            }
            EXPECT_EQ(std::count(step.selfMask.begin(), step.selfMask.end(), 0.0f), static_cast<long>(s + 1));
        }
    }
}

TEST(CohereDecoding, StopsAtTheEndIdOrTheStepLimit) {
    struct Case {
        int maxNewTokens;
        int endAtPosition; // -1: never
        std::size_t calls;
        std::size_t ids;
    };
    // The prompt takes positions 0 to 9, and step 9 already chooses the first id. Without the end
    // id, calls are 10 + maxNewTokens, capped at 108 slots, which leaves at most 108 - 9 = 99 ids.
    // A negative limit shortens the prompt itself: -5 gives 5 calls, and -10 gives none.
    const Case cases[] = {
        {50, 9, 10, 0},                     // the end id at the last prompt step: nothing generated
        {50, 12, 13, 3},                    // ids of steps 9, 10 and 11, then the end id
        {0, -1, 10, 1},                     // one id at most
        {98, -1, 108, 99},                  // every cache slot
        {500, -1, 108, 99}, {-5, -1, 5, 0}, // prompt steps only
        {-10, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxNewTokens);
        ScriptedCohereDecoder decoder(std::nullopt);
        // Id 3 ends the run and never appears in the returned ids.
        decoder.choose = [&](int position) { return position == c.endAtPosition ? 3 : 700; };
        const std::vector<int> ids = decode(decoder, c.maxNewTokens);
        EXPECT_EQ(decoder.steps.size(), c.calls);
        EXPECT_EQ(ids, std::vector<int>(c.ids, 700));
        if (!decoder.steps.empty()) {
            EXPECT_EQ(decoder.steps.back().positionId, static_cast<int>(c.calls) - 1);
        }
    }

    ScriptedCohereDecoder decoder(std::nullopt);
    try {
        // -11 is one below the lowest accepted limit of -10. The error must name the value, and no
        // decoder call may happen first.
        decode(decoder, -11);
        FAIL() << "a step limit below zero was accepted";
    } catch (const CohereAsrError& error) {
        EXPECT_EQ(error.kind(), CohereAsrError::Kind::invalidInput);
        EXPECT_NE(std::string(error.what()).find("-11"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(decoder.steps.empty());
}

TEST(CohereDecoding, CachesAndMasksTakeTheDeclaredCacheType) {
    struct Case {
        std::optional<MLMultiArrayDataType> declared;
        MLMultiArrayDataType used;
    };
    // The declared type is used for caches and masks alike; with nothing declared, float16 is
    // used.
    for (const Case c : {Case{MLMultiArrayDataType::float32, MLMultiArrayDataType::float32},
                         Case{MLMultiArrayDataType::float16, MLMultiArrayDataType::float16},
                         Case{std::nullopt, MLMultiArrayDataType::float16}}) {
        ScriptedCohereDecoder decoder(c.declared);
        decode(decoder, 0);
        ASSERT_FALSE(decoder.steps.empty());
        EXPECT_EQ(decoder.steps[0].cacheType, c.used);
        EXPECT_EQ(decoder.steps[0].maskType, c.used);
    }
}

TEST(CohereDecoding, GrowingSelfMaskForTheV1Decoder) {
    ScriptedCohereDecoder decoder(MLMultiArrayDataType::float16);
    // With staticMask false, the self mask grows by one open slot each step. Three new tokens give
    // 10 + 3 = 13 steps, with widths 1 to 13.
    decode(decoder, 3, Language::english, false);
    ASSERT_EQ(decoder.steps.size(), 13u);
    for (std::size_t s = 0; s < decoder.steps.size(); ++s) {
        EXPECT_EQ(decoder.steps[s].selfMaskShape,
                  (std::vector<std::int64_t>{1, 1, 1, static_cast<std::int64_t>(s + 1)}));
        EXPECT_EQ(decoder.steps[s].selfMask, std::vector<float>(s + 1, 0.0f));
    }
}

TEST(CohereDecoding, MissingOutputsFailTheRun) {
    struct Case {
        std::string omitted;
        std::string message;
    };
    // Missing logits and a missing updated value cache for one layer both end the run as
    // decodingFailed, each with its own exact message.
    for (const Case& c : {Case{"logits", "Decoding failed: Decoder output missing 'logits'"},
                          Case{"v_cache_3_out", "Decoding failed: Missing updated cache for layer 3"}}) {
        ScriptedCohereDecoder decoder(std::nullopt);
        decoder.omit = {c.omitted};
        try {
            decode(decoder, 5);
            ADD_FAILURE() << c.omitted;
        } catch (const CohereAsrError& error) {
            EXPECT_EQ(error.kind(), CohereAsrError::Kind::decodingFailed);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(CohereDecoding, RepetitionPenaltyActsOncePerDistinctId) {
    struct Case {
        float penalty;
        std::vector<int> history;
        std::vector<float> expected;
    };
    // Scores of ids 0 to 8: id 7 holds 3.0 and id 8 holds -3.0.
    const std::vector<float> base{0, 0, 0, 0, 0, 0, 0, 3.0f, -3.0f};
    // Positive scores are divided by the penalty and negative ones multiplied: 3.0 / 1.5 = 2.0 and
    // -3.0 × 1.5 = -4.5. Repeated history ids apply only once, and a penalty of 1.0 or an empty
    // history changes nothing.
    const Case cases[] = {
        {1.5f, {7, 8}, {0, 0, 0, 0, 0, 0, 0, 2.0f, -4.5f}},
        {1.5f, {7, 7, 7, 8, 8}, {0, 0, 0, 0, 0, 0, 0, 2.0f, -4.5f}},
        {1.0f, {7, 8}, base},
        {1.5f, {}, base},
        {1.5f, {-1, 9, 40000}, base}, // ids outside the scores are ignored
    };
    for (const Case& c : cases) {
        std::vector<float> scores = base;
        CoherePipeline::applyRepetitionPenalty(scores, c.history, c.penalty);
        EXPECT_EQ(scores, c.expected) << c.penalty << " over " << c.history.size() << " ids";
    }
}

TEST(CohereDecoding, NoRepeatNgramBansTheContinuations) {
    struct Case {
        int n;
        std::vector<int> history;
        std::vector<int> banned;
    };
    // A banned id is set to -1e9. For n = 3 the last two ids form the prefix, and every earlier
    // place that prefix occurred bans the id that followed it. In 1 2 3 1 2 4 1 2, the pair 1 2
    // was followed by 3 and by 4. An n of 0 bans nothing.
    const Case cases[] = {
        {3, {1, 2, 3, 1, 2}, {3}}, // a b c a b: c would repeat "a b c"
        {3, {1, 2, 3, 1, 2, 4, 1, 2}, {3, 4}},
        {3, {1}, {}}, // one id of history bans nothing
        {2, {5, 6, 5}, {6}},
        {1, {2, 4, 4}, {2, 4}}, // n = 1 bans every id seen
        {0, {1, 1, 1}, {}},
    };
    for (const Case& c : cases) {
        std::vector<float> scores(8, 1.0f);
        CoherePipeline::applyNoRepeatNgram(scores, c.history, c.n);
        std::vector<int> banned;
        for (std::size_t id = 0; id < scores.size(); ++id)
            if (scores[id] == -1e9f) banned.push_back(static_cast<int>(id));
        EXPECT_EQ(banned, c.banned) << "n = " << c.n;
    }
}

TEST(CohereDecoding, PenaltyAndBanLeaveOutTheTokenFedThisStep) {
    // Step 9 feeds the last prompt id 13; a ban of n = 1 then knows only the ids of steps 0 to 8, so 13 may
    // still win at step 9, but not at step 10.
    ScriptedCohereDecoder decoder(std::nullopt);
    decoder.choose = [](int) { return 13; };
    const std::vector<int> ids =
        CoherePipeline::decodeCacheExternal(hidden(), 438, Language::english, 1, 1.0f, 1, decoder, true);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], 13);
    // By step 10 the history includes 13, so the ban forces a different id despite the scripted
    // choice.
    EXPECT_NE(ids[1], 13);
}

TEST(CohereDecoding, ArgMaxTakesTheLowestOfEqualMaxima) {
    // Ties go to the lowest index: in {1, 5, 2, 5, 5}, the first 5 at index 1 wins.
    EXPECT_EQ(CoherePipeline::argMax(std::vector<float>{1, 5, 2, 5, 5}), 1u);
    EXPECT_EQ(CoherePipeline::argMax(std::vector<float>{-3, -1, -1}), 1u);
}

} // namespace
