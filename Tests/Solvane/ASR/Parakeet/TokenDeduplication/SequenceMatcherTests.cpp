#include "Solvane/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"

#include <gtest/gtest.h>

namespace solvane {
namespace {

using Ints = std::vector<int>;
const auto equal = [](int a, int b) { return a == b; };

TEST(SequenceMatcher, SuffixPrefixNeedsTwoElements) {
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(Ints{1, 2, 3}, Ints{2, 3, 4}, 10, equal),
              (SequenceMatch{1, 0, 2}));
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(Ints{1, 2, 3}, Ints{1, 2, 3, 4}, 10, equal),
              (SequenceMatch{0, 0, 3}));
    EXPECT_FALSE(SequenceMatcher::findSuffixPrefixMatch(Ints{1, 2, 3}, Ints{3, 4}, 10, equal));
    EXPECT_FALSE(SequenceMatcher::findSuffixPrefixMatch(Ints{1, 2, 3}, Ints{2, 3, 4}, 1, equal));
    // The cap bounds the length tried: a three-element overlap is not seen with a cap of 2.
    EXPECT_FALSE(SequenceMatcher::findSuffixPrefixMatch(Ints{1, 2, 3}, Ints{1, 2, 3}, 2, equal));
}

TEST(SequenceMatcher, BoundedSearchPrefersLength) {
    const Ints previous{5, 6, 1, 2, 3};
    const Ints current{5, 6, 0, 1, 2, 3};
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(previous, current, 5, 4, equal), (SequenceMatch{2, 3, 3}));
    // The boundary window no longer reaches the longer match.
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(previous, current, 5, 3, equal), (SequenceMatch{0, 0, 2}));
    // Only the last three elements of `previous` are searched.
    EXPECT_FALSE(SequenceMatcher::findBoundedSubstringMatch(Ints{5, 6, 9, 9, 9}, current, 3, 6, equal));
    EXPECT_FALSE(SequenceMatcher::findBoundedSubstringMatch(Ints{1}, current, 5, 6, equal));
}

TEST(SequenceMatcher, LongestCommonSubsequence) {
    EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(Ints{1, 2, 3, 4}, Ints{1, 3, 4, 5}, equal),
              (std::vector<SequenceMatch>{{0, 0, 1}, {2, 1, 1}, {3, 2, 1}}));
    // On a tie the walk back steps the right position, so the later left element is paired.
    EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(Ints{1, 2}, Ints{2, 1}, equal),
              (std::vector<SequenceMatch>{{1, 0, 1}}));
    EXPECT_TRUE(SequenceMatcher::findLongestCommonSubsequence(Ints{1}, Ints{2}, equal).empty());
}

} // namespace
} // namespace solvane
