/*
 * Splits phoneme text into grapheme clusters and cuts it in one of two ways. chunk makes pieces of
 * bounded length, searching each window backwards for a blank or a boundary mark;
 * splitAtBestBoundary cuts once, near the middle. Both rebuild pieces by joining clusters and
 * trimming, so a piece that is only white space is never returned.
 */
#include "Solvane/TTS/Shared/PhonemeChunker.hpp"

#include "Platform/Foundation/Text.hpp"

#include <cmath>
#include <stdexcept>

namespace solvane::PhonemeChunker {

namespace {

namespace text = foundation::text;

// Looks only at the first scalar of the cluster, so a blank followed by a combining mark still
// counts as white space; an empty string never does.
bool isWhitespaceCharacter(const std::string& character) {
    std::size_t offset = 0;
    return !character.empty() && text::isWhitespace(text::nextScalar(character, offset));
}

// Drops the piece when trimming leaves nothing, so a caller may pass a range of blanks.
void appendChunk(const std::vector<std::string>& chars, std::size_t begin, std::size_t end,
                 std::vector<std::string>& chunks) {
    std::string piece;
    for (std::size_t i = begin; i < end; ++i)
        piece += chars[i];
    std::string trimmed = text::trimmingWhitespace(piece);
    if (!trimmed.empty()) chunks.push_back(std::move(trimmed));
}

} // namespace

const std::unordered_set<std::string>& defaultBoundaryPunctuation() {
    static const std::unordered_set<std::string> set{",", ".", ";", ":", "!", "?", "\u2026", "\u2014"};
    return set;
}

std::vector<std::string> chunk(std::string_view text, std::ptrdiff_t maxLength,
                               const std::unordered_set<std::string>& boundaryPunctuation) {
    if (maxLength < 1) {
        throw std::invalid_argument("PhonemeChunker: maxLength must be at least 1, got " +
                                    std::to_string(maxLength));
    }
    const std::size_t limitLength = static_cast<std::size_t>(maxLength);
    const std::vector<std::string> chars = text::graphemeClusters(text);
    const std::size_t n = chars.size();
    std::vector<std::string> chunks;
    if (n == 0) return chunks;
    if (n <= limitLength) {
        appendChunk(chars, 0, n, chunks);
        return chunks;
    }

    // Leading blanks are skipped so that the window counts from the first visible character.
    std::size_t start = 0;
    while (start < n && isWhitespaceCharacter(chars[start]))
        ++start;
    while (n - start > limitLength) {
        const std::size_t limit = start + limitLength;
        std::size_t cut = limit;
        // Stopping at k > start puts every cut at least two characters in, so each pass makes
        // progress. With limit 5, "ab cd efg" is cut after the blank at index 2 and then after
        // index 5, giving "ab", "cd" and "efg".
        for (std::size_t k = limit - 1; k > start; --k) {
            if (isWhitespaceCharacter(chars[k]) || boundaryPunctuation.contains(chars[k])) {
                cut = k + 1;
                break;
            }
        }
        appendChunk(chars, start, cut, chunks);
        start = cut;
        while (start < n && isWhitespaceCharacter(chars[start]))
            ++start;
    }
    // What is left fits in one piece; trailing blanks may already have used it all up, leaving
    // start at n.
    if (start < n) appendChunk(chars, start, n, chunks);
    return chunks;
}

std::optional<std::pair<std::string, std::string>>
splitAtBestBoundary(std::string_view text, const std::unordered_set<std::string>& boundaryPunctuation) {
    const std::vector<std::string> chars = text::graphemeClusters(text);
    const auto half = [&](std::size_t begin, std::size_t end) {
        std::string piece;
        for (std::size_t i = begin; i < end; ++i)
            piece += chars[i];
        return text::trimmingWhitespace(piece);
    };
    // Cut points: after position k (k < n - 1). The nearest to the middle of a kind wins: punctuation in the
    // middle half of the text first, then any blank.
    for (const bool punctuation : {true, false}) {
        std::optional<std::size_t> best;
        // The punctuation pass accepts only cuts within a quarter of the length from the middle.
        // For 10 characters that is positions 3 through 7 (middle 5, tolerance 2.5).
        const double middle = static_cast<double>(chars.size()) / 2.0;
        for (std::size_t k = 0; k + 1 < chars.size(); ++k) {
            const bool fits = punctuation ? boundaryPunctuation.contains(chars[k]) : isWhitespaceCharacter(chars[k]);
            const double at = static_cast<double>(k + 1);
            if (!fits || (punctuation && std::abs(at - middle) > middle / 2.0)) continue;
            std::string left = half(0, k + 1), right = half(k + 1, chars.size());
            if (left.empty() || right.empty()) continue;
            // On a tie the earlier cut stays, because only a strictly closer one replaces it.
            if (!best || std::abs(at - middle) < std::abs(static_cast<double>(*best) - middle))
                best = k + 1;
        }
        if (best) return std::pair{half(0, *best), half(*best, chars.size())};
    }
    // Also reached for empty text, which has no cut point.
    return std::nullopt;
}

} // namespace solvane::PhonemeChunker
