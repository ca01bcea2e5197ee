/*
 * Unicode helpers over UTF-8 strings, built on ICU. Normalisation and case mapping go through
 * UnicodeString. Grapheme and word breaks run a per-thread break iterator over the caller's own
 * bytes, while scalar decoding and encoding work byte by byte. Ill-formed sequences decode as
 * U+FFFD, and ASCII-only input skips normalisation and most comparisons. The only state kept
 * between calls is the thread-local break iterators and a C locale made once for float parsing.
 */
#include "Platform/Foundation/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/rbbi.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <locale.h>

namespace foundation::text {

namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

void check(UErrorCode status, const char* what) {
    // Turns an ICU failure code into a runtime_error naming the step and ICU's name for the code.
    if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

bool isAscii(std::string_view text) {
    // Every byte below 0x80 is a whole scalar; bytes from 0x80 up belong to multi-byte sequences.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

using NormalizerGetter = const icu::Normalizer2* (*)(UErrorCode&);

// ASCII text is already in every normalisation form, which spares the conversions on the common path.
std::string normalized(std::string_view text, NormalizerGetter getter) {
    if (isAscii(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    // The getter returns ICU's shared instance, which is never deleted here.
    const icu::Normalizer2* normalizer = getter(status);
    check(status, "Unicode normaliser unavailable");
    const icu::UnicodeString result = normalizer->normalize(fromUtf8(text), status);
    check(status, "Unicode normalisation failed");
    return toUtf8(result);
}

bool inCategories(char32_t c, std::uint32_t mask) {
    // U_GET_GC_MASK turns the character's general category into a single bit, so one AND tests
    // several categories at once.
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0;
}

enum class BreakKind { character, word };

// Break iterators are costly to create and not shareable between threads: one of each kind per thread,
// pointed at the caller's bytes through a UTF-8 text so that boundaries come out as byte offsets.
icu::BreakIterator& breakIterator(BreakKind kind, UText* text) {
    // Created on first use in each thread and reused; setText below points it at new text on every
    // call.
    thread_local std::unique_ptr<icu::BreakIterator> characters, words;
    auto& iterator = kind == BreakKind::character ? characters : words;
    UErrorCode status = U_ZERO_ERROR;
    if (!iterator) {
        iterator.reset(kind == BreakKind::character
                           ? icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status)
                           : icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
        check(status, "Unicode break iterator unavailable");
    }
    iterator->setText(text, status);
    check(status, "Unicode break iterator failed");
    return *iterator;
}

// Calls `piece(begin, end, ruleStatus)` for every piece between two boundaries of the text.
template <typename Piece> void forEachPiece(std::string_view text, BreakKind kind, Piece piece) {
    // Empty text has no pieces, and returning here avoids opening a UText over nothing.
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    // UTEXT_INITIALIZER lets utext_openUTF8 fill this stack UText instead of allocating one.
    UText utext = UTEXT_INITIALIZER;
    utext_openUTF8(&utext, text.data(), static_cast<std::int64_t>(text.size()), &status);
    check(status, "cannot read UTF-8 text");
    struct Closer {
        UText* text;
        ~Closer() { utext_close(text); }
    } closer{&utext};
    icu::BreakIterator& iterator = breakIterator(kind, &utext);
    // Pieces are the spans between consecutive boundaries: for "ab" the character boundaries 0, 1
    // and 2 give the pieces (0,1) and (1,2).
    for (std::int32_t begin = iterator.first(), end = iterator.next(); end != icu::BreakIterator::DONE;
         begin = end, end = iterator.next()) {
        piece(static_cast<std::size_t>(begin), static_cast<std::size_t>(end), iterator.getRuleStatus());
    }
}

void appendUtf8(std::string& out, char32_t c) {
    // Values above U+10FFFF and the surrogates are not scalars, so they are written as U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // For U+00E9: 0xC0 | (0xE9 >> 6) = 0xC3, and 0x80 | (0xE9 & 0x3F) = 0xA9, giving C3 A9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // Four bytes cover U+10000 to U+10FFFF.
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

std::string nfc(std::string_view text) {
    return normalized(text, icu::Normalizer2::getNFCInstance);
}
std::string nfd(std::string_view text) {
    return normalized(text, icu::Normalizer2::getNFDInstance);
}
std::string nfkc(std::string_view text) {
    return normalized(text, icu::Normalizer2::getNFKCInstance);
}
std::string nfkd(std::string_view text) {
    return normalized(text, icu::Normalizer2::getNFKDInstance);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    // Equal bytes are equal in any form, and two different ASCII strings also differ after NFD, so
    // only pairs with non-ASCII text are decomposed.
    if (a == b) return true;
    if (isAscii(a) && isAscii(b)) return false;
    return nfd(a) == nfd(b);
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString unicode = fromUtf8(text);
    // The root locale applies no language-specific rules, such as Turkish dotted I.
    unicode.toLower(icu::Locale::getRoot());
    return toUtf8(unicode);
}

std::string uppercased(std::string_view text) {
    icu::UnicodeString unicode = fromUtf8(text);
    unicode.toUpper(icu::Locale::getRoot());
    return toUtf8(unicode);
}

std::string caseFolded(std::string_view text) {
    icu::UnicodeString unicode = fromUtf8(text);
    // Default full case folding, for caseless comparison: ß folds to "ss", which lowercased leaves
    // as ß.
    unicode.foldCase(U_FOLD_CASE_DEFAULT);
    return toUtf8(unicode);
}

std::string removingDiacritics(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    std::string bare;
    // NFD splits é into e plus a combining acute of category Mn, which the loop drops; nfc then
    // recomposes what remains.
    const std::string decomposed = nfd(text);
    for (std::size_t offset = 0; offset < decomposed.size();) {
        const char32_t c = nextScalar(decomposed, offset);
        if (!inCategories(c, U_GC_MN_MASK)) appendUtf8(bare, c);
    }
    return nfc(bare);
}

std::string uppercasingFirstGrapheme(std::string_view text) {
    std::size_t firstEnd = text.size();
    forEachPiece(text, BreakKind::character, [&](std::size_t begin, std::size_t end, std::int32_t) {
        // Only the piece starting at 0 sets firstEnd; empty text keeps text.size(), which is 0.
        if (begin == 0) firstEnd = end;
    });
    // Uppercasing can change the byte length (ß becomes SS), so the rest is appended from firstEnd
    // unchanged.
    return uppercased(text.substr(0, firstEnd)) + std::string(text.substr(firstEnd));
}

char32_t nextScalar(std::string_view text, std::size_t& offset) {
    // A scalar is at most four bytes, so a window of four keeps the index arithmetic in 32 bits.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + offset);
    // Near the end the window shrinks to the bytes left, so U8_NEXT never reads past the text.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - offset));
    std::int32_t i = 0;
    UChar32 c = 0;
    // U8_NEXT moves i past the sequence, by at least one byte even when it is ill-formed, and
    // yields a negative value then.
    U8_NEXT(bytes, i, length, c);
    offset += static_cast<std::size_t>(i);
    // Each ill-formed sequence decodes as one U+FFFD, and offset always advances, so callers'
    // loops end.
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::u32string scalars(std::string_view text) {
    std::u32string out;
    for (std::size_t offset = 0; offset < text.size();)
        out += nextScalar(text, offset);
    return out;
}

std::string utf8(std::u32string_view scalars) {
    std::string out;
    for (char32_t c : scalars)
        appendUtf8(out, c);
    return out;
}

std::string utf8(char32_t scalar) {
    std::string out;
    appendUtf8(out, scalar);
    return out;
}

std::u16string utf16(std::string_view text) {
    const icu::UnicodeString unicode = fromUtf8(text);
    // UnicodeString holds UTF-16, so its buffer is copied out unchanged.
    return std::u16string(unicode.getBuffer(), static_cast<std::size_t>(unicode.length()));
}

std::string utf8(std::u16string_view text) {
    return toUtf8(icu::UnicodeString(text.data(), static_cast<std::int32_t>(text.size())));
}

bool isValidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    for (std::size_t offset = 0; offset < text.size();) {
        // ASCII bytes are skipped without calling into ICU.
        if (bytes[offset] < 0x80) {
            ++offset;
            continue;
        }
        // Windows of at most four bytes keep ICU's 32-bit index arithmetic safe for any length.
        const auto window = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - offset));
        std::int32_t used = 0;
        UChar32 c = 0;
        U8_NEXT(bytes + offset, used, window, c);
        // A negative value means an ill-formed sequence, as U8_NEXT checks it.
        if (c < 0) return false;
        offset += static_cast<std::size_t>(used);
    }
    return true;
}

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t offset = 0; offset < text.size();)
        units += nextScalar(text, offset) > 0xFFFF ? 2 : 1;
    return units;
}

bool isLetter(char32_t c) {
    return inCategories(c, U_GC_L_MASK);
}
bool isMark(char32_t c) {
    return inCategories(c, U_GC_M_MASK);
}
bool isDecimalDigit(char32_t c) {
    return inCategories(c, U_GC_ND_MASK);
}
bool isNumber(char32_t c) {
    return inCategories(c, U_GC_N_MASK);
}
bool isAlphanumeric(char32_t c) {
    return inCategories(c, U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK);
}
bool isPunctuation(char32_t c) {
    return inCategories(c, U_GC_P_MASK);
}
bool isSymbol(char32_t c) {
    return inCategories(c, U_GC_S_MASK);
}
bool isControl(char32_t c) {
    // Cc and Cf: control characters and format characters such as the zero-width joiner.
    return inCategories(c, U_GC_CC_MASK | U_GC_CF_MASK);
}
bool isUppercase(char32_t c) {
    return u_isUUppercase(static_cast<UChar32>(c));
}
bool isLowercase(char32_t c) {
    return u_isULowercase(static_cast<UChar32>(c));
}
bool isWhitespace(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}
bool isHorizontalWhitespace(char32_t c) {
    // Tab is in category Cc, not Zs, so it is added by hand.
    return c == U'\t' || inCategories(c, U_GC_ZS_MASK);
}
bool isNewline(char32_t c) {
    // LF, VT, FF, CR, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}
bool isEmoji(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI);
}
bool isEmojiPresentation(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION);
}
bool isNumeric(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
std::optional<double> numericValue(char32_t c) {
    const double value = u_getNumericValue(static_cast<UChar32>(c));
    // U_NO_NUMERIC_VALUE is the value ICU returns for characters that have no numeric value.
    if (value == U_NO_NUMERIC_VALUE) return std::nullopt;
    return value;
}

std::string trimming(std::string_view text, bool (*strip)(char32_t)) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        // Decodes into a copy of the offset, so begin moves only past scalars that are stripped.
        if (!strip(nextScalar(text, next))) break;
        begin = next;
    }
    // Scan forward so multi-byte sequences are decoded from their first byte; remember where the last kept
    // scalar ended.
    std::size_t end = begin;
    for (std::size_t offset = begin; offset < text.size();) {
        // offset is already past the scalar here, so end marks the end of the last kept one: "  a
        // b  " gives begin 2 and end 5, so "a b".
        if (!strip(nextScalar(text, offset))) end = offset;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string trimmingWhitespace(std::string_view text) {
    return trimming(text, isWhitespace);
}
std::string trimmingHorizontalWhitespace(std::string_view text) {
    return trimming(text, isHorizontalWhitespace);
}

std::vector<std::string> nonEmptyLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t lineStart = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t scalarStart = offset;
        if (!isNewline(nextScalar(text, offset))) continue;
        // A newline right after another (or at the start) leaves an empty piece, which is skipped.
        if (scalarStart > lineStart) lines.emplace_back(text.substr(lineStart, scalarStart - lineStart));
        lineStart = offset; // CR LF gives an empty piece between the two, which is dropped
    }
    // Text after the last newline is a line too.
    if (lineStart < text.size()) lines.emplace_back(text.substr(lineStart));
    return lines;
}

std::optional<float> parseFloat(std::string_view text) {
    // A C locale made once, so that '.' is the decimal point whatever setlocale has set.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtof_l would skip leading whitespace itself; refusing it here makes " 1" fail while "1"
    // passes.
    if (text.empty() || isWhitespace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    // strtof_l needs a terminated string; an embedded NUL ends the parse early and so counts as a rest.
    char small[64];
    std::string large;
    const char* terminated = small;
    // Text shorter than 64 bytes is copied to the stack, longer text to a string; both end in NUL.
    if (text.size() < sizeof small) {
        text.copy(small, text.size());
        small[text.size()] = '\0';
    } else {
        large.assign(text);
        terminated = large.c_str();
    }
    char* end = nullptr;
    const float value = strtof_l(terminated, &end, cLocale);
    // Any unparsed rest fails the whole parse: "1.5x" stops at 'x', and "1.5 " stops at the space.
    if (end != terminated + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string> graphemeClusters(std::string_view text) {
    std::vector<std::string> clusters;
    forEachPiece(text, BreakKind::character, [&](std::size_t begin, std::size_t end, std::int32_t) {
        clusters.emplace_back(text.substr(begin, end - begin));
    });
    return clusters;
}

std::size_t graphemeCount(std::string_view text) {
    std::size_t count = 0;
    forEachPiece(text, BreakKind::character, [&](std::size_t, std::size_t, std::int32_t) { ++count; });
    return count;
}

std::vector<WordSegment> wordSegments(std::string_view text) {
    std::vector<WordSegment> segments;
    forEachPiece(text, BreakKind::word, [&](std::size_t begin, std::size_t end, std::int32_t status) {
        // Word rule statuses at or above UBRK_WORD_NONE_LIMIT mark words (letters, numbers, kana,
        // ideographs); those below are spaces and punctuation.
        segments.push_back({std::string(text.substr(begin, end - begin)), status >= UBRK_WORD_NONE_LIMIT});
    });
    return segments;
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    forEachPiece(text, BreakKind::word, [&](std::size_t begin, std::size_t end, std::int32_t status) {
        // Keeps only the pieces that are words, dropping the spaces and punctuation between them.
        if (status >= UBRK_WORD_NONE_LIMIT) out.emplace_back(text.substr(begin, end - begin));
    });
    return out;
}

} // namespace foundation::text
