/*
 * Checks how the context-biasing defaults read their environment variables, that every call reads
 * them again, and which rescorer thresholds each vocabulary size gets. ScopedOverride holds a
 * variable's value for one case at a time.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

#include "Platform/Foundation/Environment.hpp"

#include <gtest/gtest.h>

using foundation::environment::ScopedOverride;
using solvane::ContextBiasingConstants;

TEST(ContextBiasingConstants, EnvironmentReadersTable) {
    struct IntCase {
        std::optional<std::string> value;
        std::int64_t expected;
    } pivots[] = {{"+5", 5}, {"-2", -2}, {"5.0", 1}, {"5 ", 1}, {"", 1}, {std::nullopt, 1}};
    // Only a whole integer with an optional sign counts. Anything else, such as "5.0", "5 " or an
    // empty value, gives the default of 1.
    for (const auto& c : pivots) {
        ScopedOverride env("SOLVA_CBW_TAPER_PIVOT", c.value);
        EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperPivot(), c.expected)
            << c.value.value_or("unset");
    }

    struct FloatCase {
        std::optional<std::string> value;
        float expected;
    } exponents[] = {{"1.5", 1.5f},   {"1e0", 1.0f},  {" 1.5", 2.0f},
                     {"0x1p1", 2.0f}, {"1.5x", 2.0f}, {"", 2.0f}};
    // A leading space or trailing letters give the default of 2.0, and "1e0" shows that exponent
    // notation is read.
    for (const auto& c : exponents) {
        ScopedOverride env("SOLVA_CBW_TAPER_EXP", c.value);
        EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperExponent(), c.expected) << *c.value;
    }
    {
        ScopedOverride single("SOLVA_SPOTTER_MIN_SIM", "0.25");
        ScopedOverride multi("SOLVA_SPOTTER_MIN_SIM_MULTI", "0.75");
        EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueMinSimilarity(), 0.25f);
        EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(), 0.75f);
    }

    struct BoolCase {
        std::optional<std::string> value;
        bool expected;
    } rescue[] = {{"TRUE", true}, {"On", true}, {"1", true},       {"FALSE", false}, {"Off", false},
                  {"no", false},  {"0", false}, {"enabled", true}, {"", true},       {std::nullopt, true}};
    // Letter case does not matter. Only the words for false turn rescue off; anything else,
    // "enabled" and empty included, keeps the default of true.
    for (const auto& c : rescue) {
        ScopedOverride env("SOLVA_SPOTTER_RESCUE", c.value);
        EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueEnabled(), c.expected)
            << c.value.value_or("unset");
    }
}

TEST(ContextBiasingConstants, ValuesFollowTheEnvironmentAtEachRead) {
    ScopedOverride first("SOLVA_CBW_TAPER_PIVOT", "3");
    EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperPivot(), 3);
    // The inner override shadows the outer one and its value is seen at once, so nothing is cached
    // between reads.
    ScopedOverride second("SOLVA_CBW_TAPER_PIVOT", "7");
    EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperPivot(), 7);
}

TEST(ContextBiasingConstants, ThresholdsByVocabularySize) {
    using Config = ContextBiasingConstants::VocabSizeConfig;
    struct Case {
        std::int64_t size;
        Config expected;
    } cases[] = {{-1, {0.5f, 4.5f}},  {0, {0.5f, 4.5f}},    {10, {0.5f, 4.5f}},
                 {11, {0.55f, 4.5f}}, {100, {0.55f, 4.5f}}, {101, {0.6f, 4.5f}}};
    // Bands by size: up to 10, negatives included, gives 0.5; 11 to 100 gives 0.55; 101 gives 0.6.
    // The second field stays 4.5 throughout.
    for (const auto& c : cases)
        EXPECT_EQ(ContextBiasingConstants::rescorerConfig(c.size), c.expected) << c.size;
}
