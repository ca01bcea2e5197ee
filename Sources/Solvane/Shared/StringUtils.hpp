// Text helpers of the package: edit distance over user-perceived characters, and trimming of
// horizontal white space (Unicode space separators and the tab; line breaks are kept).
#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace solvane::StringUtils {

// Edit distance (insert, delete, substitute; all cost 1; no transposition) between two UTF-8
// texts taken as sequences of grapheme clusters compared with canonical equivalence, so a
// precomposed accented letter equals the letter followed by a combining accent.
int levenshteinDistance(std::string_view first, std::string_view second);

// The same distance over two sequences of comparable elements.
template <typename T>
int levenshteinDistance(const std::vector<T>& first, const std::vector<T>& second) {
    const std::size_t m = first.size();
    const std::size_t n = second.size();
    if (m == 0) return static_cast<int>(n);
    if (n == 0) return static_cast<int>(m);
    // Two rows of the (m + 1) x (n + 1) table are enough for the result.
    std::vector<int> previous(n + 1);
    std::vector<int> current(n + 1);
    std::iota(previous.begin(), previous.end(), 0);
    for (std::size_t i = 1; i <= m; ++i) {
        current[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= n; ++j) {
            const int substitution = previous[j - 1] + (first[i - 1] == second[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        std::swap(previous, current);
    }
    return previous[n];
}

// `text` without the horizontal white space at both ends. Invalid UTF-8 is left as it is.
std::string trimmingHorizontalWhitespace(std::string_view text);

} // namespace solvane::StringUtils
