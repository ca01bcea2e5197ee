#include "Solvane/TTS/Shared/PhonemeChunker.hpp"

#include "Platform/Foundation/Text.hpp"

#include <stdexcept>

namespace solvane::PhonemeChunker {

namespace {

namespace text = foundation::text;

bool isWhitespaceCharacter(const std::string& character) {
    std::size_t offset = 0;
    return !character.empty() && text::isWhitespace(text::nextScalar(character, offset));
}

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

    std::size_t start = 0;
    while (start < n && isWhitespaceCharacter(chars[start]))
        ++start;
    while (n - start > limitLength) {
        const std::size_t limit = start + limitLength;
        std::size_t cut = limit;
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
    if (start < n) appendChunk(chars, start, n, chunks);
    return chunks;
}

} // namespace solvane::PhonemeChunker
