#include "Solvane/TTS/G2P/EnglishTextNormalizer.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/TextNumbers.hpp"
#include "Solvane/TTS/SSML/SayAsInterpreter.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace solvane::EnglishTextNormalizer {

namespace {

namespace text = foundation::text;

// Every number a pass reads is put between these two private-use characters until the last pass, so that
// the last pass knows which words were numbers: it reads a hyphen between two of them as "to", keeps number
// words apart from each other and from letters, and then removes the marks. Marks in the input are dropped.
constexpr char16_t numberBegin = u'\uE000';
constexpr char16_t numberEnd = u'\uE001';

// A minus sign counts as one only at the start of the text or after a blank or an opening mark; elsewhere
// ("5-3", "50%-60%") the hyphen joins two numbers and the number after it is taken unsigned.
#define ONDREL_SIGN R"((?<![^\s(\[{"'=<>~\x{201C}\x{2018}])([-\x{2212}]))"
// The start of a number that may carry a sign: group 1 is the sign, empty when there is none.
#define ONDREL_SIGNED_START "(?:" ONDREL_SIGN R"(|(?<![A-Za-z0-9.,:\x{E001}])))"
// What may not follow a number: a letter, a digit, or a separator and a digit.
#define ONDREL_NUMBER_END R"((?![A-Za-z0-9])(?![.,:][0-9]))"

// Every pattern refuses a number right after an ASCII letter, a digit, ".", "," or ":"; all but the
// meridiem, ordinal and plural patterns also refuse one followed by a letter or digit, or by ".", "," or ":"
// and a digit. What they leave is read by the last pass.
const text::Regex& meridiemTimeRegex() {
    static const text::Regex regex(
        R"((?<![A-Za-z0-9.,:])(1[0-2]|[1-9]):([0-5][0-9])\s*([AaPp])(?:\.[Mm]\.?|[Mm])(?![A-Za-z]))");
    return regex;
}
// A time of day or a duration with seconds, H:MM:SS.
const text::Regex& timeWithSecondsRegex() {
    static const text::Regex regex(
        R"((?<![A-Za-z0-9.,:])([0-9]{1,3}):([0-5][0-9]):([0-5][0-9]))" ONDREL_NUMBER_END);
    return regex;
}
// A clock time without a meridiem, H:MM with the hour 0 to 23, and 24:00.
const text::Regex& clockTimeRegex() {
    static const text::Regex regex(
        R"((?<![A-Za-z0-9.,:])([01]?[0-9]|2[0-3]|24(?=:00)):([0-5][0-9]))" ONDREL_NUMBER_END);
    return regex;
}
const text::Regex& decimalRegex() {
    static const text::Regex regex(R"((?<![A-Za-z0-9.,:])([0-9]+)\.([0-9]+))" ONDREL_NUMBER_END);
    return regex;
}
// A fraction without its whole part, ".5" or "-.5".
const text::Regex& leadingPointRegex() {
    static const text::Regex regex(ONDREL_SIGNED_START R"(\.([0-9]+))" ONDREL_NUMBER_END);
    return regex;
}
const text::Regex& ordinalRegex() {
    static const text::Regex regex(R"((?<![A-Za-z0-9.,:])([0-9]+)(st|nd|rd|th)(?![A-Za-z]))");
    return regex;
}
// A number in the plural: decades ("the 1990s", "the '80s", the apostrophe taken with it) and counts ("in
// 7s").
const text::Regex& pluralRegex() {
    static const text::Regex regex(
        R"((?:(?<![A-Za-z0-9.,:])['\x{2019}])?(?<![A-Za-z0-9.,:])([0-9]+)['\x{2019}]?s(?![A-Za-z0-9]))");
    return regex;
}
const text::Regex& leadingZeroRegex() {
    static const text::Regex regex(R"((?<![A-Za-z0-9.,:])(0[0-9]+))" ONDREL_NUMBER_END);
    return regex;
}
const text::Regex& cardinalRegex() {
    static const text::Regex regex(R"((?<![A-Za-z0-9.,:])([0-9]+))" ONDREL_NUMBER_END);
    return regex;
}

// Written forms the passes above do not read, turned into words first: telephone numbers, dates
// (2024-05-01, 5/1/2024), amounts of money ($, €, £ with cents, "-$5", "$2 million"), percentages, numbers
// with thousands separators and signed numbers.
constexpr const char* numberWithSeparators = "([0-9]{1,3}(?:,[0-9]{3})+|[0-9]+)";
// Groups: country code (with an area code only), area code in brackets or before a hyphen, exchange, line
// (3-3-4 or 3-4 digits).
const text::Regex& telephoneRegex() {
    static const text::Regex regex(
        R"((?<![A-Za-z0-9.,:/-])(?:(?:(\+?1)[-\s])?(?:\(([0-9]{3})\)\s?|([0-9]{3})-))?([0-9]{3})-([0-9]{4}))"
        R"((?![A-Za-z0-9])(?![-/.,:][0-9]))");
    return regex;
}
// The same written with dots, 3.3.4 digits.
const text::Regex& dottedTelephoneRegex() {
    static const text::Regex regex(
        R"((?<![A-Za-z0-9.,:/-])(?:(\+?1)[.\s])?()([0-9]{3})\.([0-9]{3})\.([0-9]{4}))"
        R"((?![A-Za-z0-9])(?![-/.,:][0-9]))");
    return regex;
}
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
    static const text::Regex regex(std::string(ONDREL_SIGNED_START R"(([$\x{20AC}\x{00A3}])\s?)") +
                                   numberWithSeparators +
                                   R"((?:\.([0-9]+))?(?![A-Za-z0-9])(?![.,:][0-9])(?:\s+(thousand|million|billion|trillion)(?![A-Za-z]))?)");
    return regex;
}
const text::Regex& percentRegex() {
    static const text::Regex regex(std::string(ONDREL_SIGNED_START) + numberWithSeparators +
                                   R"((?:\.([0-9]+))?\s?%)");
    return regex;
}
// Groups: sign, whole number with its separators, fraction digits.
const text::Regex& groupedNumberRegex() {
    static const text::Regex regex(ONDREL_SIGNED_START R"(([0-9]{1,3}(?:,[0-9]{3})+)(?:\.([0-9]+))?)"
                                                       ONDREL_NUMBER_END);
    return regex;
}
// Groups: sign, whole number, fraction digits.
const text::Regex& negativeRegex() {
    static const text::Regex regex(ONDREL_SIGN R"(([0-9]+)(?:\.([0-9]+))?)" ONDREL_NUMBER_END);
    return regex;
}

#undef ONDREL_SIGN
#undef ONDREL_SIGNED_START
#undef ONDREL_NUMBER_END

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
        out += numberBegin;
        out += text::utf16(*replacements[i]);
        out += numberEnd;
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

// Whole hours past noon, midnight and 24:00 as a reader of the 24-hour clock says them ("thirteen
// hundred", "zero hundred"); the others as the say-as clock time ("seven o'clock", "fourteen oh five").
std::optional<std::string> spellClockTime(const Captures& captures) {
    const auto hour = text::parseInteger(captures[1]);
    if (!hour) return std::nullopt;
    const std::string words =
        captures[2] == "00" && (*hour == 0 || *hour > 12)
            ? wholeNumberWords(std::to_string(*hour)) + " hundred"
            : blanksForHyphens(SayAsInterpreter::interpret(captures[1] + ":" + captures[2], "time"));
    if (containsDigit(words)) return std::nullopt;
    return words;
}

// "1:05:30": "one hour five minutes thirty seconds"; every part is said, zeros included.
std::optional<std::string> spellTimeWithSeconds(const Captures& captures) {
    const char* units[][2] = {{" hour", " hours"}, {" minute", " minutes"}, {" second", " seconds"}};
    std::string words;
    for (std::size_t part = 0; part < 3; ++part) {
        const auto value = text::parseInteger(captures[part + 1]);
        if (!value) return std::nullopt;
        if (!words.empty()) words += ' ';
        words += wholeNumberWords(std::to_string(*value)) + units[part][*value == 1 ? 0 : 1];
    }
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

// Groups: country code, area code (in brackets, or before a hyphen or dot), exchange, line. Each group is
// read digit by digit, with a pause between groups: "eight zero zero, five five five, one two three four".
std::optional<std::string> spellTelephone(const Captures& captures) {
    std::string words;
    for (std::size_t group = 1; group <= 5; ++group) {
        std::string digits = captures[group];
        if (digits.empty()) continue;
        std::string spoken;
        if (digits.front() == '+') {
            spoken = "plus ";
            digits.erase(0, 1);
        }
        spoken += SayAsInterpreter::interpret(digits, "digits");
        words += (words.empty() ? "" : ", ") + spoken;
    }
    if (containsDigit(words)) return std::nullopt;
    return words;
}

std::optional<std::string> spellSigned(const std::string& sign, const std::string& whole,
                                       const std::string& fraction) {
    const auto words = numberWords(whole, fraction);
    if (!words) return std::nullopt;
    return (sign.empty() ? "" : "minus ") + *words;
}

std::optional<std::string> spellLeadingPoint(const Captures& captures) {
    const std::string words = SayAsInterpreter::interpret(captures[2], "digits");
    if (containsDigit(words)) return std::nullopt;
    return (captures[1].empty() ? "point " : "minus point ") + words;
}

std::string plural(const std::string& word) {
    if (word.ends_with("y")) return word.substr(0, word.size() - 1) + "ies";
    if (word.ends_with("x")) return word + "es";
    return word + "s";
}

// The last word of the reading in the plural. A four-digit multiple of ten is a decade, read as its year is
// ("1990s": "nineteen nineties", "2000s": "two thousands"); other numbers as cardinals ("80s": "eighties").
std::optional<std::string> spellPlural(const Captures& captures) {
    const std::string& digits = captures[1];
    const auto value = text::parseInteger(digits);
    std::string words;
    if (digits.size() > 1 && digits.front() == '0')
        words = SayAsInterpreter::interpret(digits, "digits");
    else if (value && digits.size() == 4 && *value % 10 == 0)
        words = blanksForHyphens(SayAsInterpreter::interpretYear(*value));
    else
        words = wholeNumberWords(digits);
    if (words.empty() || containsDigit(words)) return std::nullopt;
    const std::size_t last = words.rfind(' ');
    return last == std::string::npos ? plural(words) : words.substr(0, last + 1) + plural(words.substr(last + 1));
}

// The last pass: every digit still in the text is read, and number words are kept apart.
namespace last {

bool isDigit(char32_t c) {
    return c >= U'0' && c <= U'9';
}
bool isSeparator(char32_t c) {
    return c == U'.' || c == U':' || c == U',';
}
bool isHyphen(char32_t c) {
    return c == U'-' || c == U'\u2013';
}
bool isJoinerCharacter(char32_t c) {
    return isHyphen(c) || c == U'\'';
}
bool isSign(char32_t c) {
    return c == U'-' || c == U'\u2212';
}
bool isWordLetter(char32_t c) {
    return text::isLetter(c) || text::isMark(c);
}
// Where a minus sign may stand: the start of the text, after a blank or an opening mark.
bool opensNumber(const std::u32string& s, std::size_t at) {
    if (at == 0) return true;
    const char32_t before = s[at - 1];
    return text::isWhitespace(before) || std::u32string_view(U"([{\"'=<>~\u201C\u2018").find(before) !=
                                             std::u32string_view::npos;
}

// Digit runs joined by single ".", ":" or "," read as a reader would: a grouped number ("1,000"), a
// decimal ("3.25": "three point two five"), or each run on its own with its separators ("1.2.3": "one point
// two point three", "16:9": "sixteen nine", "1,2": "one, two"). A run that starts with 0 is read digit by
// digit, as is one too long to be a number.
std::string readCluster(const std::string& cluster) {
    static const text::Regex grouped(R"([0-9]{1,3}(?:,[0-9]{3})+(?:\.[0-9]+)?)");
    static const text::Regex decimal(R"(([0-9]+)\.([0-9]+))");
    if (grouped.matchesWhole(cluster)) {
        const std::string whole = cluster.substr(0, cluster.find('.'));
        const std::string fraction =
            whole.size() < cluster.size() ? cluster.substr(whole.size() + 1) : std::string();
        if (const auto words = numberWords(whole, fraction)) return *words;
    }
    const auto readRun = [](const std::string& run) {
        return run.size() > 1 && run.front() == '0' ? SayAsInterpreter::interpret(run, "digits")
                                                    : wholeNumberWords(run);
    };
    if (decimal.matchesWhole(cluster)) {
        const std::size_t point = cluster.find('.');
        return readRun(cluster.substr(0, point)) + " point " +
               SayAsInterpreter::interpret(cluster.substr(point + 1), "digits");
    }
    std::string words, run;
    for (const char c : cluster) {
        if (c >= '0' && c <= '9') {
            run += c;
            continue;
        }
        words += readRun(run) + (c == '.' ? " point " : c == ',' ? ", " : " ");
        run.clear();
    }
    return words + readRun(run);
}

enum class Kind { number, letters, other };
struct Item {
    Kind kind;
    std::u32string text;
};

// A run of letters glued to a number, spelled when it has no vowel and at most four letters ("mp3": "m p
// three", "16GB": "sixteen G B"); other words stay as they are ("COVID19": "COVID nineteen").
std::u32string spelledIfUnpronounceable(const std::u32string& letters) {
    if (letters.size() < 2 || letters.size() > 4) return letters;
    for (const char32_t c : letters) {
        if (c > 0x7F || !text::isLetter(c)) return letters;
        if (std::u32string_view(U"aeiouyAEIOUY").find(c) != std::u32string_view::npos) return letters;
    }
    std::u32string spelled;
    for (const char32_t c : letters) {
        if (!spelled.empty()) spelled += U' ';
        spelled += c;
    }
    return spelled;
}

std::string read(const std::u32string& s) {
    std::vector<Item> items;
    for (std::size_t at = 0; at < s.size();) {
        const char32_t c = s[at];
        if (c == numberBegin) { // words of an earlier pass
            const std::size_t end = s.find(numberEnd, at);
            const std::size_t stop = end == std::u32string::npos ? s.size() : end;
            items.push_back({Kind::number, s.substr(at + 1, stop - at - 1)});
            at = stop == s.size() ? stop : stop + 1;
        } else if (isDigit(c) || (isSign(c) && opensNumber(s, at) && at + 1 < s.size() && isDigit(s[at + 1]))) {
            std::size_t end = at + 1;
            while (end < s.size() &&
                   (isDigit(s[end]) || (isSeparator(s[end]) && end + 1 < s.size() && isDigit(s[end + 1]))))
                ++end;
            const bool negative = !isDigit(c);
            const std::string words = readCluster(text::utf8(s.substr(at + (negative ? 1 : 0), end - at -
                                                                          (negative ? 1 : 0))));
            items.push_back({Kind::number, text::scalars((negative ? "minus " : "") + words)});
            at = end;
        } else if (isWordLetter(c)) {
            std::size_t end = at + 1;
            while (end < s.size() && isWordLetter(s[end]))
                ++end;
            items.push_back({Kind::letters, s.substr(at, end - at)});
            at = end;
        } else if (isJoinerCharacter(c) && !items.empty() && items.back().kind == Kind::other &&
                   isJoinerCharacter(items.back().text.back())) {
            items.back().text += c; // "--" and the like are one joiner
            ++at;
        } else {
            if (c != numberEnd) items.push_back({Kind::other, std::u32string(1, c)});
            ++at;
        }
    }
    const auto isNumber = [&](std::size_t i) { return i < items.size() && items[i].kind == Kind::number; };
    const auto isLetters = [&](std::size_t i) { return i < items.size() && items[i].kind == Kind::letters; };
    const auto isHyphenItem = [&](std::size_t i) {
        return i < items.size() && items[i].kind == Kind::other &&
               std::all_of(items[i].text.begin(), items[i].text.end(), isHyphen);
    };
    // The phonemizers keep hyphens and apostrophes inside a word, so any between a number and a word or
    // another number would run them together.
    const auto isJoiner = [&](std::size_t i) {
        return items[i].kind == Kind::other && isJoinerCharacter(items[i].text.front());
    };
    std::u32string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        const bool before = i > 0 && isNumber(i - 1), after = isNumber(i + 1);
        if (item.kind == Kind::letters && (before || after)) {
            out += spelledIfUnpronounceable(item.text);
        } else if (isJoiner(i) && i > 0 && (before || isLetters(i - 1)) && (after || isLetters(i + 1)) &&
                   (before || after)) {
            // Two numbers joined by a hyphen are a range; a longer chain ("1-2-3"), a number joined to a
            // word ("3-year-old", "COVID-19") and an apostrophe ("5'11") are read as a pause.
            const bool range = isHyphenItem(i) && before && after && !(i >= 2 && isHyphenItem(i - 2)) &&
                               !isHyphenItem(i + 2);
            out += range ? U" to " : U" ";
            continue;
        } else {
            out += item.text;
        }
        // Number words never touch a neighbouring word or number.
        const bool glued = (item.kind == Kind::number && (isNumber(i + 1) || isLetters(i + 1))) ||
                           (item.kind == Kind::letters && isNumber(i + 1));
        if (glued) out += U' ';
    }
    return text::utf8(out);
}

} // namespace last

} // namespace

std::string normalize(std::string_view input) {
    // Text without a digit is returned as it is.
    if (!text::containsScalar(input, text::isDecimalDigit)) return std::string(input);
    // Digits of other scripts ("٣", fullwidth "３") are read as the ASCII digits of the same value.
    std::u32string scalars;
    for (const char32_t c : text::scalars(input)) {
        if (c == numberBegin || c == numberEnd) continue;
        const auto value = c > 0x7F && text::isDecimalDigit(c) ? text::numericValue(c) : std::nullopt;
        scalars += value ? static_cast<char32_t>(U'0' + static_cast<int>(*value)) : c;
    }
    std::u16string units = text::utf16(text::utf8(scalars));
    apply(telephoneRegex(), units, spellTelephone);
    apply(dottedTelephoneRegex(), units, spellTelephone);
    apply(isoDateRegex(), units, [](const Captures& c) { return spellDate(c[2], c[3], c[1]); });
    apply(slashDateRegex(), units, [](const Captures& c) { return spellDate(c[1], c[2], c[3]); });
    apply(currencyRegex(), units, spellCurrency);
    apply(percentRegex(), units, spellPercent);
    apply(groupedNumberRegex(), units, [](const Captures& c) { return spellSigned(c[1], c[2], c[3]); });
    apply(negativeRegex(), units, [](const Captures& c) { return spellSigned(c[1], c[2], c[3]); });
    apply(leadingPointRegex(), units, spellLeadingPoint);
    apply(meridiemTimeRegex(), units, spellMeridiemTime);
    apply(timeWithSecondsRegex(), units, spellTimeWithSeconds);
    apply(clockTimeRegex(), units, spellClockTime);
    apply(decimalRegex(), units, spellDecimal);
    apply(ordinalRegex(), units, spellOrdinal);
    apply(pluralRegex(), units, spellPlural);
    apply(leadingZeroRegex(), units, spellDigits);
    apply(cardinalRegex(), units, spellCardinal);
    return last::read(text::scalars(text::utf8(units)));
}

} // namespace solvane::EnglishTextNormalizer
