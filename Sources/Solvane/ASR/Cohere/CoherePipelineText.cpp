// Token ids to text, and the joining of the token streams of overlapping windows.
#include "Solvane/ASR/Cohere/CoherePipeline.hpp"

#include "Platform/Foundation/Text.hpp"

#include <algorithm>

namespace solvane {

namespace {

// Marks a word start inside pieces; each one becomes a space.
constexpr std::string_view kWordMarker = "\u2581";

// Returns -1 for anything that is not a hex digit in either case.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Pending fallback bytes as UTF-8, each maximal ill-formed subsequence read as U+FFFD.
void flush(std::string& bytes, std::string& text) {
    // Clearing afterwards lets the next run of fallback bytes start empty.
    if (bytes.empty()) return;
    text += foundation::text::isValidUtf8(bytes) ? bytes
                                                 : foundation::text::utf8(foundation::text::scalars(bytes));
    bytes.clear();
}

} // namespace

// Only the exact six-character form <0xHH> is a byte: <0x4A> gives 74, while <0x4G> or <0x4A2>
// gives nothing.
std::optional<std::uint8_t> CoherePipeline::parseByteFallback(std::string_view piece) {
    if (piece.size() != 6 || !piece.starts_with("<0x") || piece.back() != '>') return std::nullopt;
    const int high = hexDigit(piece[3]), low = hexDigit(piece[4]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<std::uint8_t>(high * 16 + low);
}

// Skipped: ids from unkToken to startToken inclusive, ids absent from the vocabulary, empty pieces
// and pieces beginning with <|. Byte pieces collect in pending, so a character split over several
// tokens is validated whole; the next ordinary piece flushes them first.
std::string CoherePipeline::convertTokensToText(std::span<const int> ids, const Vocabulary& vocabulary) {
    std::string text, pending;
    for (const int id : ids) {
        if (id >= CohereAsrConfig::SpecialTokens::unkToken &&
            id <= CohereAsrConfig::SpecialTokens::startToken)
            continue;
        const auto found = vocabulary.find(id);
        if (found == vocabulary.end() || found->second.empty()) continue;
        const std::string& piece = found->second;
        if (piece.starts_with("<|")) continue;
        if (const auto byte = parseByteFallback(piece)) {
            pending.push_back(static_cast<char>(*byte));
            continue;
        }
        flush(pending, text);
        text += piece;
    }
    flush(pending, text);

    std::string spaced;
    spaced.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // Every marker becomes one space and both ends are trimmed afterwards, so the marker
        // opening the first word leaves no leading space.
        if (text.compare(at, kWordMarker.size(), kWordMarker) == 0) {
            spaced.push_back(' ');
            at += kWordMarker.size();
        } else {
            spaced.push_back(text[at++]);
        }
    }
    return foundation::text::trimmingHorizontalWhitespace(spaced);
}

// The tail of prefix and the head of suffix, each at most windowTokens long, are compared; all of
// prefix is kept and suffix is appended from just after their longest common run. With prefix 1 2
// 3 4, suffix 3 4 5, window 3 and minMatch 2, the run 3 4 ends at head position 2, giving 1 2 3 4
// 5.
std::vector<int> CoherePipeline::mergeTokenStreams(std::span<const int> prefix, std::span<const int> suffix,
                                                   int windowTokens, int minMatch) {
    if (prefix.empty()) return {suffix.begin(), suffix.end()};
    if (suffix.empty()) return {prefix.begin(), prefix.end()};
    // A negative window compares nothing.
    const std::size_t window = static_cast<std::size_t>(std::max(windowTokens, 0));
    const std::span<const int> tail = prefix.last(std::min(window, prefix.size()));
    const std::span<const int> head = suffix.first(std::min(window, suffix.size()));

    // Longest common run by dynamic programming over (tail, head); the first of equally long runs wins.
    std::vector<int> previous(head.size() + 1, 0), current(head.size() + 1, 0);
    int bestLength = 0;
    std::size_t bestEnd = 0; // position in head just after the run
    for (std::size_t i = 1; i <= tail.size(); ++i) {
        for (std::size_t j = 1; j <= head.size(); ++j) {
            current[j] = tail[i - 1] == head[j - 1] ? previous[j - 1] + 1 : 0;
            if (current[j] > bestLength) {
                bestLength = current[j];
                bestEnd = j;
            }
        }
        // The swapped-in row is fully rewritten on the next pass except index 0, which stays 0 as
        // the base for a run starting there.
        std::swap(previous, current);
    }

    std::vector<int> merged(prefix.begin(), prefix.end());
    // A run shorter than minMatch is ignored and the whole suffix is appended.
    const std::size_t skip = bestLength < minMatch ? 0 : bestEnd;
    merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(skip), suffix.end());
    return merged;
}

} // namespace solvane
