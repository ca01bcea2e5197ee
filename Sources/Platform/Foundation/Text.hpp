// Unicode text services over UTF-8 strings: normalisation, case mapping, segmentation into user-perceived
// characters and words, character classes, trimming and regular expressions. The one place that calls ICU.
// Every function is locale-independent and safe to call from any thread. Malformed UTF-8 reads as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace foundation::text {

// --- Normalisation ---------------------------------------------------------------------------------------

std::string nfc(std::string_view text);
std::string nfd(std::string_view text);
std::string nfkc(std::string_view text);
std::string nfkd(std::string_view text);
// True when the two texts have the same canonical decomposition (a precomposed "é" equals "e" + U+0301).
bool canonicallyEqual(std::string_view a, std::string_view b);

// --- Case and folding ------------------------------------------------------------------------------------

// Full Unicode case mappings, independent of the locale ("İ" lower-cases to "i" + U+0307, "ß" upper-cases
// to "SS").
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// Full default case folding for caseless comparison ("Straße" folds to "strasse").
std::string caseFolded(std::string_view text);
// The text with its nonspacing marks removed after canonical decomposition, then recomposed: "café" gives
// "cafe"; letters that are not decomposable, such as "ø" or "ł", stay.
std::string removingDiacritics(std::string_view text);
// The text with its first user-perceived character upper-cased by the full mapping, so it may grow ("ßa"
// gives "SSa"); the rest is returned unchanged.
std::string uppercasingFirstGrapheme(std::string_view text);

// --- Scalars and character classes -----------------------------------------------------------------------

// The scalar that starts at byte `offset` of `text`; moves `offset` past it. A malformed sequence gives
// U+FFFD and moves past its longest ill-formed prefix. `offset` must be below `text.size()`.
char32_t nextScalar(std::string_view text, std::size_t& offset);
std::u32string scalars(std::string_view text);
std::string utf8(std::u32string_view scalars);
std::string utf8(char32_t scalar);
std::u16string utf16(std::string_view text);
std::string utf8(std::u16string_view text);
// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool isValidUtf8(std::string_view text);
// The length of the text in UTF-16 code units.
std::size_t utf16Length(std::string_view text);

bool isLetter(char32_t c);       // general category L
bool isMark(char32_t c);         // M
bool isDecimalDigit(char32_t c); // Nd
bool isNumber(char32_t c);       // N (Nd, Nl, No)
bool isAlphanumeric(char32_t c); // L, M or N
bool isPunctuation(char32_t c);  // P
bool isSymbol(char32_t c);       // S
bool isControl(char32_t c);      // Cc or Cf
bool isUppercase(char32_t c);    // the Uppercase property
bool isLowercase(char32_t c);    // the Lowercase property
// The White_Space property: horizontal white space and line breaks.
bool isWhitespace(char32_t c);
// Space separators (Zs, which includes the no-break spaces) and the tab.
bool isHorizontalWhitespace(char32_t c);
// U+000A to U+000D, U+0085, U+2028 and U+2029.
bool isNewline(char32_t c);
bool isEmoji(char32_t c);             // the Emoji property (also true of digits, "#" and "*")
bool isEmojiPresentation(char32_t c); // the Emoji_Presentation property
// Numeric_Type is not None: digits of every script, but also vulgar fractions, Roman numerals and the
// ideographs with a numeric value.
bool isNumeric(char32_t c);
// The Numeric_Value of a numeric scalar (0.5 for "½"); none for the others.
std::optional<double> numericValue(char32_t c);

// True when some scalar of the text satisfies `predicate`.
template <typename Predicate> bool containsScalar(std::string_view text, Predicate predicate) {
    for (std::size_t offset = 0; offset < text.size();) {
        if (predicate(nextScalar(text, offset))) return true;
    }
    return false;
}

// --- Trimming --------------------------------------------------------------------------------------------

// `text` without the scalars that satisfy `strip` at both ends. The rest is returned byte for byte, so
// malformed bytes inside are kept.
std::string trimming(std::string_view text, bool (*strip)(char32_t));
// Without white space and line breaks (the White_Space property, which includes the no-break spaces).
std::string trimmingWhitespace(std::string_view text);
// Without horizontal white space; line breaks stay.
std::string trimmingHorizontalWhitespace(std::string_view text);

// --- Lines -----------------------------------------------------------------------------------------------

// The non-empty lines of the text, split at every line break (U+000A to U+000D, U+0085, U+2028, U+2029),
// CR LF counting as one break.
std::vector<std::string> nonEmptyLines(std::string_view text);

// --- Numbers (the strict integer parse is in TextNumbers.hpp) -------------------------------------------

// A whole 32-bit float by the C locale's conversion rules, whatever the process locale: decimal and exponent
// forms, hexadecimal floats, the infinity and not-a-number spellings; a value beyond the range reads as an
// infinity. Leading white space, any unparsed rest or an empty text gives no value.
std::optional<float> parseFloat(std::string_view text);

// --- Segmentation ----------------------------------------------------------------------------------------

// The extended grapheme clusters (user-perceived characters) of the text, in order; they join to the text.
std::vector<std::string> graphemeClusters(std::string_view text);
std::size_t graphemeCount(std::string_view text);

// One piece between two word boundaries. `isWord` is true for words proper (letters, numbers, kana,
// ideographs) and false for spaces, punctuation and symbols.
struct WordSegment {
    std::string text;
    bool isWord = false;
    bool operator==(const WordSegment&) const = default;
};
// Every piece between the text's word boundaries, in order; they join to the text. Scripts written
// without spaces (Chinese, Japanese, Thai) are split by dictionary.
std::vector<WordSegment> wordSegments(std::string_view text);
// Only the words proper of `wordSegments`.
std::vector<std::string> words(std::string_view text);

// --- Regular expressions ---------------------------------------------------------------------------------

// An invalid regular-expression pattern.
class RegexError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

struct RegexOptions {
    bool caseInsensitive = false;
    bool multiline = false; // "^" and "$" also match at line breaks
    bool dotMatchesAll = false;
};

// A regular expression in ICU syntax (look-ahead and look-behind, Unicode classes), compiled once and
// shared by copies. Matching is thread-safe. Ranges are byte offsets into the UTF-8 text searched, or
// UTF-16 code-unit offsets when the text searched is UTF-16.
class Regex {
  public:
    using Options = RegexOptions;
    struct Range {
        std::size_t begin = 0;
        std::size_t end = 0;
        bool operator==(const Range&) const = default;
    };
    struct Match {
        Range range;
        // Capture groups 1...n; a group that took no part in the match has no range.
        std::vector<std::optional<Range>> groups;
        std::string_view text(std::string_view searched) const {
            return searched.substr(range.begin, range.end - range.begin);
        }
        std::optional<std::string_view> group(std::string_view searched, std::size_t number) const;
        std::u16string_view text(std::u16string_view searched) const {
            return searched.substr(range.begin, range.end - range.begin);
        }
        std::optional<std::u16string_view> group(std::u16string_view searched, std::size_t number) const;
    };

    // Throws RegexError for an invalid pattern.
    explicit Regex(std::string_view pattern, Options options = {});
    ~Regex();
    Regex(const Regex&);
    Regex& operator=(const Regex&);

    // True when the pattern matches the whole text.
    bool matchesWhole(std::string_view text) const;
    // True when the pattern matches somewhere in the text.
    bool contains(std::string_view text) const;
    std::optional<Match> firstMatch(std::string_view text) const;
    // Every non-overlapping match, left to right.
    std::vector<Match> allMatches(std::string_view text) const;
    // The same over UTF-16 text, with ranges in UTF-16 code units.
    std::optional<Match> firstMatch(std::u16string_view text) const;
    std::vector<Match> allMatches(std::u16string_view text) const;
    // The text with every match replaced by `replacement`, where "$n" (and "${name}") insert a capture group
    // and "\" escapes the next character.
    std::string replacingAll(std::string_view text, std::string_view replacement) const;
    // The same, replacing the first match only.
    std::string replacingFirst(std::string_view text, std::string_view replacement) const;

  private:
    struct Compiled;
    std::shared_ptr<const Compiled> compiled_;
};

} // namespace foundation::text
