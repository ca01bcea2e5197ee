#include "Solvane/TTS/G2P/EnglishTextNormalizer.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/TextNumbers.hpp"
#include "Solvane/TTS/SSML/SayAsInterpreter.hpp"

#include <functional>
#include <optional>
#include <vector>

namespace solvane::EnglishTextNormalizer {

namespace {

namespace text = foundation::text;

// Every pattern refuses a number right after an ASCII letter, a digit, ".", "," or ":"; all but the
// meridiem and ordinal patterns also refuse one followed by a letter or digit, or by ".", "," or ":" and a
// digit. So numbers glued to words or grouped by separators are left alone.
const text::Regex& meridiemTimeRegex() {
    static const text::Regex regex(
        R"((?<![A-Za-z0-9.,:])(1[0-2]|[1-9]):([0-5][0-9])\s*([AaPp])(?:\.[Mm]\.?|[Mm])(?![A-Za-z]))");
    return regex;
}
// A clock time without a meridiem, H:MM with the hour 0 to 23: read as the say-as clock time is. Ratios
// (16:9), runs of colons (1:2:3) and anything glued to a digit, letter or separator stay as written.
const text::Regex& clockTimeRegex() {
    static const text::Regex regex(
        R"((?<![A-Za-z0-9.,:])([01]?[0-9]|2[0-3]):([0-5][0-9])(?![A-Za-z0-9])(?![.,:][0-9]))");
    return regex;
}
const text::Regex& decimalRegex() {
    static const text::Regex regex(R"((?<![A-Za-z0-9.,:])([0-9]+)\.([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))");
    return regex;
}
const text::Regex& ordinalRegex() {
    static const text::Regex regex(R"((?<![A-Za-z0-9.,:])([0-9]+)(st|nd|rd|th)(?![A-Za-z]))");
    return regex;
}
const text::Regex& leadingZeroRegex() {
    static const text::Regex regex(R"((?<![A-Za-z0-9.,:])(0[0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))");
    return regex;
}
const text::Regex& cardinalRegex() {
    static const text::Regex regex(R"((?<![A-Za-z0-9.,:])([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))");
    return regex;
}

// Written forms the five passes do not read, turned into words first: dates (2024-05-01, 5/1/2024), amounts
// of money ($, €, £ with cents, "-$5", "$2 million"), percentages, numbers with thousands separators,
// ranges ("10-20") and minus signs. Each keeps the shared left guard and refuses a digit or letter after it.
constexpr const char* numberWithSeparators = "([0-9]{1,3}(?:,[0-9]{3})+|[0-9]+)";
const text::Regex& isoDateRegex() {
    static const text::Regex regex(
        R"((?<![A-Za-z0-9.,:/-])([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})(?![A-Za-z0-9])(?![-/.,:][0-9]))");
    return regex;
}
const text::Regex& slashDateRegex() {
    static const text::Regex regex(
        R"((?<![A-Za-z0-9.,:/-])([0-9]{1,2})/([0-9]{1,2})/([0-9]{4})(?![A-Za-z0-9])(?![-/.,:][0-9]))");
    return regex;
}
const text::Regex& currencyRegex() {
    static const text::Regex regex(std::string(R"((?<![A-Za-z0-9.,:])([-\x{2212}]?)([$\x{20AC}\x{00A3}])\s?)") +
                                   numberWithSeparators +
                                   R"((?:\.([0-9]+))?(?![A-Za-z0-9])(?![.,:][0-9])(?:\s+(thousand|million|billion|trillion)(?![A-Za-z]))?)");
    return regex;
}
const text::Regex& percentRegex() {
    static const text::Regex regex(std::string(R"((?<![A-Za-z0-9.,:])([-\x{2212}]?))") + numberWithSeparators +
                                   R"((?:\.([0-9]+))?\s?%)");
    return regex;
}
const text::Regex& groupedNumberRegex() {
    static const text::Regex regex(
        R"((?<![A-Za-z0-9.,:])([0-9]{1,3}(?:,[0-9]{3})+)(?:\.([0-9]+))?(?![A-Za-z0-9])(?![.,:][0-9]))");
    return regex;
}
const text::Regex& rangeRegex() {
    static const text::Regex regex(
        R"((?<![A-Za-z0-9.,:-])([0-9]+)-([0-9]+)(?![A-Za-z0-9])(?![-.,:][0-9]))");
    return regex;
}
const text::Regex& negativeRegex() {
    static const text::Regex regex(
        R"((?<![A-Za-z0-9.,:-])[-\x{2212}]([0-9]+)(?:\.([0-9]+))?(?![A-Za-z0-9])(?![.,:][0-9]))");
    return regex;
}

using Captures = std::vector<std::string>;
using Transform = std::function<std::optional<std::string>(const Captures&)>;

bool containsDigit(std::string_view value) {
    return text::containsScalar(value, text::isNumeric);
}

std::string blanksForHyphens(std::string value) {
    for (char& c : value)
        if (c == '-') c = ' ';
    return value;
}

// The words of a whole number; one too large to read as a number (past 64 bits) is read digit by digit
// rather than left for the phonemizer, which would drop it.
std::string wholeNumberWords(const std::string& digits) {
    const std::string words = blanksForHyphens(SayAsInterpreter::interpret(digits, "cardinal"));
    return containsDigit(words) ? SayAsInterpreter::interpret(digits, "digits") : words;
}

// Runs one pattern over the whole text. Each match gets the capture strings read from the input (0: the
// whole match, i: group i, "" for a group that took no part); a transform's result replaces its match,
// none leaves it. Returns false when nothing was replaced. The output is assembled in one pass, so a long
// text with many numbers costs linear time.
bool apply(const text::Regex& regex, std::u16string& textUnits, const Transform& transform) {
    const auto matches = regex.allMatches(std::u16string_view(textUnits));
    if (matches.empty()) return false;
    std::vector<std::optional<std::string>> replacements(matches.size());
    bool replaced = false;
    for (std::size_t i = matches.size(); i-- > 0;) {
        const auto& match = matches[i];
        Captures captures{text::utf8(match.text(std::u16string_view(textUnits)))};
        for (std::size_t g = 1; g <= match.groups.size(); ++g) {
            const auto group = match.group(std::u16string_view(textUnits), g);
            captures.push_back(group ? text::utf8(*group) : std::string());
        }
        replacements[i] = transform(captures);
        replaced = replaced || replacements[i].has_value();
    }
    if (!replaced) return false;
    std::u16string out;
    out.reserve(textUnits.size());
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (!replacements[i]) continue;
        out.append(textUnits, cursor, matches[i].range.begin - cursor);
        out += text::utf16(*replacements[i]);
        cursor = matches[i].range.end;
    }
    out.append(textUnits, cursor);
    textUnits = std::move(out);
    return true;
}

std::optional<std::string> spellMeridiemTime(const Captures& captures) {
    const std::string words =
        blanksForHyphens(SayAsInterpreter::interpret(captures[1] + ":" + captures[2], "time"));
    if (containsDigit(words)) return std::nullopt;
    return words + (text::lowercased(captures[3]) == "p" ? " p m" : " a m");
}

std::optional<std::string> spellClockTime(const Captures& captures) {
    const std::string words =
        blanksForHyphens(SayAsInterpreter::interpret(captures[1] + ":" + captures[2], "time"));
    if (containsDigit(words)) return std::nullopt;
    return words;
}

std::optional<std::string> spellDecimal(const Captures& captures) {
    const std::string whole = wholeNumberWords(captures[1]);
    const std::string fraction = SayAsInterpreter::interpret(captures[2], "digits");
    if (containsDigit(whole) || containsDigit(fraction)) return std::nullopt;
    return whole + " point " + fraction;
}

std::optional<std::string> spellOrdinal(const Captures& captures) {
    const auto number = text::parseInteger(captures[1]);
    if (!number) return std::nullopt;
    const std::int64_t lastTwo = *number % 100, last = *number % 10;
    const char* expected = (lastTwo >= 11 && lastTwo <= 13) ? "th"
                           : last == 1                      ? "st"
                           : last == 2                      ? "nd"
                           : last == 3                      ? "rd"
                                                            : "th";
    if (text::lowercased(captures[2]) != expected) return std::nullopt;
    const std::string words = blanksForHyphens(SayAsInterpreter::interpret(captures[1], "ordinal"));
    if (containsDigit(words)) return std::nullopt;
    return words;
}

std::optional<std::string> spellDigits(const Captures& captures) {
    const std::string words = SayAsInterpreter::interpret(captures[1], "digits");
    if (containsDigit(words)) return std::nullopt;
    return words;
}

std::optional<std::string> spellCardinal(const Captures& captures) {
    const std::string words = wholeNumberWords(captures[1]);
    if (containsDigit(words)) return std::nullopt;
    return words;
}

// The words of a whole number (digits, maybe with thousands separators) and an optional fraction read digit
// by digit.
std::optional<std::string> numberWords(const std::string& whole, const std::string& fraction = {}) {
    std::string words = wholeNumberWords(whole);
    if (!fraction.empty()) words += " point " + SayAsInterpreter::interpret(fraction, "digits");
    if (containsDigit(words)) return std::nullopt;
    return words;
}

std::optional<std::string> spellDate(const std::string& month, const std::string& day, const std::string& year) {
    const auto m = text::parseInteger(month), d = text::parseInteger(day);
    if (!m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
    const std::string words = blanksForHyphens(SayAsInterpreter::interpret(month + "/" + day + "/" + year, "date", "mdy"));
    if (words.empty() || containsDigit(words)) return std::nullopt;
    return words;
}

struct Currency {
    const char* symbol;
    const char* one;
    const char* many;
    const char* hundredthOne;
    const char* hundredthMany;
};
constexpr Currency currencies[] = {{"$", "dollar", "dollars", "cent", "cents"},
                                   {"\u20AC", "euro", "euros", "cent", "cents"},
                                   {"\u00A3", "pound", "pounds", "penny", "pence"}};

// Groups: sign, symbol, whole amount, fraction digits, scale word.
std::optional<std::string> spellCurrency(const Captures& captures) {
    const Currency* currency = nullptr;
    for (const Currency& candidate : currencies)
        if (captures[2] == candidate.symbol) currency = &candidate;
    if (currency == nullptr) return std::nullopt;
    const std::string sign = captures[1].empty() ? "" : "minus ";
    const std::string& fraction = captures[4];
    const std::string& scale = captures[5];
    std::string whole;
    for (const char c : captures[3])
        if (c != ',') whole += c;
    if (!scale.empty()) { // "$2.5 million": two point five million dollars
        const auto words = numberWords(whole, fraction);
        if (!words) return std::nullopt;
        return sign + *words + " " + scale + " " + currency->many;
    }
    if (fraction.size() > 2) { // more than cents: read as a decimal amount
        const auto words = numberWords(whole, fraction);
        if (!words) return std::nullopt;
        return sign + *words + " " + currency->many;
    }
    const auto major = text::parseInteger(whole);
    const auto words = numberWords(whole);
    if (!major || !words) return std::nullopt;
    const int minor = fraction.empty() ? 0 : std::stoi(fraction.size() == 1 ? fraction + "0" : fraction);
    const std::string minorWords =
        minor == 0 ? std::string()
                   : blanksForHyphens(SayAsInterpreter::interpret(std::to_string(minor), "cardinal")) + " " +
                         (minor == 1 ? currency->hundredthOne : currency->hundredthMany);
    if (*major == 0 && minor > 0) return sign + minorWords;
    std::string spoken = sign + *words + " " + (*major == 1 ? currency->one : currency->many);
    if (minor > 0) spoken += " and " + minorWords;
    return spoken;
}

std::optional<std::string> spellPercent(const Captures& captures) {
    const auto words = numberWords(captures[2], captures[3]);
    if (!words) return std::nullopt;
    return (captures[1].empty() ? "" : "minus ") + *words + " percent";
}

std::optional<std::string> spellRange(const Captures& captures) {
    const auto from = numberWords(captures[1]), to = numberWords(captures[2]);
    if (!from || !to) return std::nullopt;
    return *from + " to " + *to;
}

} // namespace

std::string normalize(std::string_view input) {
    // Every pass needs an ASCII digit.
    if (input.find_first_of("0123456789") == std::string_view::npos) return std::string(input);
    std::u16string units = text::utf16(input);
    bool changed = apply(isoDateRegex(), units,
                         [](const Captures& c) { return spellDate(c[2], c[3], c[1]); });
    changed = apply(slashDateRegex(), units, [](const Captures& c) { return spellDate(c[1], c[2], c[3]); }) ||
              changed;
    changed = apply(currencyRegex(), units, spellCurrency) || changed;
    changed = apply(percentRegex(), units, spellPercent) || changed;
    changed = apply(groupedNumberRegex(), units, [](const Captures& c) { return numberWords(c[1], c[2]); }) ||
              changed;
    changed = apply(rangeRegex(), units, spellRange) || changed;
    changed = apply(negativeRegex(), units,
                    [](const Captures& c) -> std::optional<std::string> {
                        const auto words = numberWords(c[1], c[2]);
                        if (!words) return std::nullopt;
                        return "minus " + *words;
                    }) ||
              changed;
    changed = apply(meridiemTimeRegex(), units, spellMeridiemTime) || changed;
    changed = apply(clockTimeRegex(), units, spellClockTime) || changed;
    changed = apply(decimalRegex(), units, spellDecimal) || changed;
    changed = apply(ordinalRegex(), units, spellOrdinal) || changed;
    changed = apply(leadingZeroRegex(), units, spellDigits) || changed;
    changed = apply(cardinalRegex(), units, spellCardinal) || changed;
    // Untouched text is returned byte for byte.
    return changed ? text::utf8(units) : std::string(input);
}

} // namespace solvane::EnglishTextNormalizer
