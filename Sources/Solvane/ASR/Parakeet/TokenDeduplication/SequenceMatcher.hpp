// Searches for where two token sequences repeat each other, under any pairwise matcher: a suffix of one
// that is a prefix of the other, a bounded run near the boundary, or the longest common subsequence.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace solvane {

struct SequenceMatch {
    std::int64_t leftStartIndex = 0;
    std::int64_t rightStartIndex = 0;
    std::int64_t length = 0;
    bool operator==(const SequenceMatch&) const = default;
};

namespace SequenceMatcher {

namespace detail {
template <typename T, typename Matcher>
bool runsMatch(const std::vector<T>& left, std::size_t leftStart, const std::vector<T>& right,
               std::size_t rightStart, std::size_t length, Matcher& matcher) {
    for (std::size_t i = 0; i < length; ++i)
        if (!matcher(left[leftStart + i], right[rightStart + i])) return false;
    return true;
}
} // namespace detail

// The longest n >= 2 (at most maxOverlap) for which the last n of `previous` match the first n of
// `current`. A single repeated element is never reported: it is too likely to be chance.
template <typename T, typename Matcher>
std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<T>& previous, const std::vector<T>& current,
                                                   std::int64_t maxOverlap, Matcher matcher) {
    const auto p = static_cast<std::int64_t>(previous.size());
    const auto c = static_cast<std::int64_t>(current.size());
    if (std::min(p, maxOverlap) < 2 || std::min(c, maxOverlap) < 2) return std::nullopt;
    for (std::int64_t n = std::min({p, c, maxOverlap}); n >= 2; --n) {
        if (detail::runsMatch(previous, static_cast<std::size_t>(p - n), current, 0, static_cast<std::size_t>(n),
                              matcher))
            return SequenceMatch{p - n, 0, n};
    }
    return std::nullopt;
}

// The longest run of n >= 2 elements that occurs both within the last maxSearchLength elements of
// `previous` and starting within the first boundarySearchFrames positions of `current`; then the earliest
// start in `previous`, then the earliest in `current`. Callers pass maxSearchLength >= 2 and
// boundarySearchFrames >= 0.
template <typename T, typename Matcher>
std::optional<SequenceMatch> findBoundedSubstringMatch(const std::vector<T>& previous, const std::vector<T>& current,
                                                       std::int64_t maxSearchLength, std::int64_t boundarySearchFrames,
                                                       Matcher matcher) {
    const auto p = static_cast<std::int64_t>(previous.size());
    const auto c = static_cast<std::int64_t>(current.size());
    if (p < 2 || c < 2) return std::nullopt;
    const std::int64_t firstStart = std::max<std::int64_t>(0, p - maxSearchLength);
    for (std::int64_t n = std::min(c, maxSearchLength); n >= 2; --n) {
        const std::int64_t offsets = std::min(c - n + 1, boundarySearchFrames);
        for (std::int64_t j = firstStart; j <= p - n; ++j)
            for (std::int64_t k = 0; k < offsets; ++k)
                if (detail::runsMatch(previous, static_cast<std::size_t>(j), current, static_cast<std::size_t>(k),
                                      static_cast<std::size_t>(n), matcher))
                    return SequenceMatch{j, k, n};
    }
    return std::nullopt;
}

// The pairs of one longest common subsequence, ascending, each as a match of length 1. Where the table
// leaves a choice the walk back steps the right position. Both sequences must be non-empty.
template <typename T, typename Matcher>
std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<T>& left, const std::vector<T>& right,
                                                        Matcher matcher) {
    const std::size_t a = left.size();
    const std::size_t b = right.size();
    std::vector<std::vector<std::int32_t>> table(a + 1, std::vector<std::int32_t>(b + 1, 0));
    for (std::size_t i = 1; i <= a; ++i)
        for (std::size_t j = 1; j <= b; ++j)
            table[i][j] = matcher(left[i - 1], right[j - 1]) ? table[i - 1][j - 1] + 1
                                                             : std::max(table[i - 1][j], table[i][j - 1]);
    std::vector<SequenceMatch> matches;
    std::size_t i = a;
    std::size_t j = b;
    while (i > 0 && j > 0) {
        if (matcher(left[i - 1], right[j - 1])) {
            matches.push_back({static_cast<std::int64_t>(i - 1), static_cast<std::int64_t>(j - 1), 1});
            if (i < 2 || j < 2) break;
            --i;
            --j;
        } else if (table[i - 1][j] > table[i][j - 1]) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(matches.begin(), matches.end());
    return matches;
}

} // namespace SequenceMatcher
} // namespace solvane
