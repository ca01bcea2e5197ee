#include "Solvane/Shared/StringUtils.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>

namespace solvane::StringUtils {
namespace {

// NFC form of `text`, split into grapheme clusters.
std::vector<icu::UnicodeString> graphemes(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU NFC normalizer unavailable");
    const icu::UnicodeString normalized =
        nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
                       status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normalization failed");

    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw std::runtime_error("ICU character break iterator unavailable");
    breaks->setText(normalized);
    std::vector<icu::UnicodeString> clusters;
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        clusters.emplace_back(normalized, start, end - start);
    }
    return clusters;
}

// Decodes the code point at `text[i]`, sets `length` to its byte count; -1 for an invalid sequence.
char32_t decodeAt(std::string_view text, std::size_t i, std::size_t& length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t count = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (count == 0 || i + count > text.size()) {
        length = 1;
        return static_cast<char32_t>(-1);
    }
    char32_t cp = count == 1 ? lead : lead & (0x7F >> count);
    for (std::size_t k = 1; k < count; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            length = 1;
            return static_cast<char32_t>(-1);
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    length = count;
    return cp;
}

// Unicode space separators (general category Zs) and the tab.
bool isHorizontalWhitespace(char32_t cp) {
    return cp == U'\t' || cp == U' ' || cp == 0x00A0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

} // namespace

int levenshteinDistance(std::string_view first, std::string_view second) {
    return levenshteinDistance(graphemes(first), graphemes(second));
}

std::string trimmingHorizontalWhitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        if (!isHorizontalWhitespace(decodeAt(text, begin, length))) break;
        begin += length;
    }
    // Scan forward so multi-byte sequences are decoded from their first byte; remember where the
    // last non-space character ended.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        std::size_t length = 0;
        const char32_t cp = decodeAt(text, i, length);
        i += length;
        if (!isHorizontalWhitespace(cp)) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

} // namespace solvane::StringUtils
