/*
 * Turns short content into English words according to an interpret-as kind. Each rule pulls the
 * numbers it needs out of the text, either by grapheme clusters or by digit patterns. It spells
 * them with spellOut, ordinalWord and interpretYear, and returns the input unchanged whenever it
 * cannot read it. ordinalWord and interpretYear are also exported, and the date rule combines them
 * with month names.
 */
#include "Solvane/TTS/SSML/SayAsInterpreter.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/TextNumbers.hpp"

#include <array>
#include <vector>

namespace solvane::SayAsInterpreter {

namespace {

namespace text = foundation::text;

// Indexed by n - 1 for 1 to 19; digitWords is indexed by the digit and monthNames by month - 1.
constexpr std::array<std::string_view, 19> ordinalWords{
    "first",     "second",    "third",       "fourth",     "fifth",     "sixth",      "seventh",
    "eighth",    "ninth",     "tenth",       "eleventh",   "twelfth",   "thirteenth", "fourteenth",
    "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};

constexpr std::array<std::string_view, 10> digitWords{"zero", "one", "two",   "three", "four",
                                                      "five", "six", "seven", "eight", "nine"};

constexpr std::array<std::string_view, 12> monthNames{"January",   "February", "March",    "April",
                                                      "May",       "June",     "July",     "August",
                                                      "September", "October",  "November", "December"};

const text::Regex& digitPattern() {
    static const text::Regex pattern(R"(\d+)");
    return pattern;
}
const text::Regex& minutePattern() {
    // A number before an apostrophe is minutes and one before a double quote is seconds: "2'30\""
    // gives 2 and 30.
    static const text::Regex pattern(R"((\d+)')");
    return pattern;
}
const text::Regex& secondPattern() {
    static const text::Regex pattern(R"((\d+)\")");
    return pattern;
}

// A user-perceived character counts as numeric by its first scalar.
bool isNumericCharacter(std::string_view character) {
    std::size_t offset = 0;
    return !character.empty() && text::isNumeric(text::nextScalar(character, offset));
}

std::string trimmed(std::string_view value) {
    return text::trimmingHorizontalWhitespace(value);
}

// Single blanks between words; an empty list gives "".
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// Empty pieces are dropped, so "1::2" gives {"1", "2"} and separators at either end are ignored.
std::vector<std::string> split(std::string_view value, char separator) {
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    while (begin <= value.size()) {
        const std::size_t end = std::min(value.find(separator, begin), value.size());
        if (end > begin) pieces.emplace_back(value.substr(begin, end - begin));
        begin = end + 1;
    }
    return pieces;
}

bool endsWith(std::string_view value, std::string_view suffix) {
    return value.size() >= suffix.size() && value.substr(value.size() - suffix.size()) == suffix;
}

std::string cardinalRule(const std::string& value) {
    std::string kept;
    for (const auto& character : text::graphemeClusters(value))
        if (character == "-" || isNumericCharacter(character)) kept += character;
    if (const auto number = text::parseInteger(kept)) {
        if (auto words = text::spellOut(*number)) return *words;
    }
    return value;
}

std::string cardinal(std::int64_t n) {
    // Goes through the same filter as cardinalRule, so both spell alike.
    return cardinalRule(std::to_string(n));
}

std::string addOrdinalSuffix(std::string spelled, std::int64_t n) {
    // Endings 11 to 13 replace the last blank-separated word with the teen ordinal, for example
    // "one hundred twelve" becoming "one hundred twelfth". Without a blank the whole string is
    // replaced.
    const std::int64_t lastTwo = n % 100;
    if (lastTwo >= 11 && lastTwo <= 13) {
        const std::size_t blank = spelled.rfind(' ');
        spelled.erase(blank == std::string::npos ? 0 : blank + 1);
        return spelled + (lastTwo == 11 ? "eleventh" : lastTwo == 12 ? "twelfth" : "thirteenth");
    }
    struct Ending {
        std::int64_t digit;
        std::string_view spelled, ordinal;
    };
    // Matched by last digit and spelled ending: "forty" becomes "fortieth", "twenty-one" becomes
    // "twenty-first" and "eight" becomes "eighth". Other endings just add "th", as in "four" to
    // "fourth" or "hundred" to "hundredth".
    static constexpr Ending endings[] = {{0, "y", "ieth"},      {1, "one", "first"},  {2, "two", "second"},
                                         {3, "three", "third"}, {5, "five", "fifth"}, {8, "eight", "eighth"},
                                         {9, "nine", "ninth"}};
    for (const auto& ending : endings) {
        if (n % 10 == ending.digit && endsWith(spelled, ending.spelled)) {
            spelled.resize(spelled.size() - ending.spelled.size());
            return spelled + std::string(ending.ordinal);
        }
    }
    return spelled + "th";
}

// Each grapheme cluster becomes a word: "ABC" gives "A B C".
std::string characters(const std::string& value) {
    return joined(text::graphemeClusters(value));
}

std::string ordinal(const std::string& value) {
    std::string kept;
    // Only numeric clusters are kept, so "21st" gives 21 and then "twenty-first", and a minus sign
    // is dropped.
    for (const auto& character : text::graphemeClusters(value))
        if (isNumericCharacter(character)) kept += character;
    if (const auto number = text::parseInteger(kept)) return ordinalWord(*number);
    return value;
}

std::string digits(const std::string& value) {
    std::vector<std::string> words;
    // Each cluster is parsed alone and only single digits 0 to 9 are spoken. Everything else is
    // dropped, so "4-2" gives "four two".
    for (const auto& character : text::graphemeClusters(value)) {
        const auto digit = text::parseInteger(character);
        if (digit && *digit >= 0 && *digit <= 9)
            words.emplace_back(digitWords[static_cast<std::size_t>(*digit)]);
    }
    return joined(words);
}

std::optional<std::string_view> monthName(std::int64_t month) {
    if (month < 1 || month > 12) return std::nullopt;
    return monthNames[static_cast<std::size_t>(month - 1)];
}

// Empty when there are too few components or the month is out of range.
std::string formatDate(const std::vector<std::int64_t>& c, const std::string& format) {
    // `c` holds the digit runs in text order; a run beyond what the format needs is ignored.
    const auto need = [&](std::size_t count) { return c.size() >= count; };
    // A missing part, such as a month outside 1 to 12, empties the whole result so that date()
    // returns the raw text.
    const auto words = [](std::initializer_list<std::optional<std::string>> parts) -> std::string {
        std::vector<std::string> all;
        for (const auto& part : parts) {
            if (!part) return "";
            all.push_back(*part);
        }
        return joined(all);
    };
    const auto month = [](std::int64_t m) -> std::optional<std::string> {
        if (auto name = monthName(m)) return std::string(*name);
        return std::nullopt;
    };
    if (format == "dmy") return need(3) ? words({ordinalWord(c[0]), month(c[1]), interpretYear(c[2])}) : "";
    if (format == "ymd") return need(3) ? words({interpretYear(c[0]), month(c[1]), ordinalWord(c[2])}) : "";
    if (format == "md") return need(2) ? words({month(c[0]), ordinalWord(c[1])}) : "";
    if (format == "dm") return need(2) ? words({ordinalWord(c[0]), month(c[1])}) : "";
    if (format == "y") return need(1) ? interpretYear(c[0]) : "";
    if (format == "m") return need(1) ? words({month(c[0])}) : "";
    if (format == "d") return need(1) ? ordinalWord(c[0]) : "";
    // The "mdy" case also covers any unrecognised format. Example: "12/25/2023" gives "December
    // twenty-fifth twenty twenty-three".
    return need(3) ? words({month(c[0]), ordinalWord(c[1]), interpretYear(c[2])}) : "";
}

std::string date(const std::string& value, std::optional<std::string_view> format) {
    std::vector<std::int64_t> components;
    // Any non-digit separates components, so "2023-12-25" and "2023/12/25" read alike.
    for (const auto& match : digitPattern().allMatches(value))
        if (const auto number = text::parseInteger(match.text(value))) components.push_back(*number);
    if (components.empty()) return value;
    const std::string formatted =
        formatDate(components, format ? text::lowercased(*format) : std::string("mdy"));
    return formatted.empty() ? value : formatted;
}

std::int64_t firstGroupNumber(const text::Regex& pattern, const std::string& value) {
    const auto match = pattern.firstMatch(value);
    // 0 stands for no match or no parsable number; interpretDuration skips values below 1.
    if (!match) return 0;
    const auto group = match->group(value, 1);
    return group ? text::parseInteger(*group).value_or(0) : 0;
}

// Either part may be absent or zero and is then omitted: "2'30\"" gives "two minutes thirty
// seconds". When neither is present, the text comes back unchanged.
std::string interpretDuration(const std::string& value) {
    const std::int64_t minutes = firstGroupNumber(minutePattern(), value);
    const std::int64_t seconds = firstGroupNumber(secondPattern(), value);
    std::vector<std::string> parts;
    if (minutes >= 1) parts.push_back(cardinal(minutes) + (minutes == 1 ? " minute" : " minutes"));
    if (seconds >= 1) parts.push_back(cardinal(seconds) + (seconds == 1 ? " second" : " seconds"));
    return parts.empty() ? value : joined(parts);
}

std::string interpretClockTime(const std::string& value) {
    std::vector<std::int64_t> numbers;
    for (const auto& piece : split(value, ':'))
        if (const auto number = text::parseInteger(trimmed(piece))) numbers.push_back(*number);
    if (numbers.size() < 2) return value;
    const std::int64_t hours = numbers[0], minutes = numbers[1];
    if (minutes == 0) return cardinal(hours) + " o'clock";
    // Minutes 1 to 9 are read with "oh".
    return cardinal(hours) + (minutes > 9 ? " " : " oh ") + cardinal(minutes);
}

std::string time(const std::string& value) {
    // A quote of either kind selects the duration reading before ':' is considered.
    if (value.find_first_of("'\"") != std::string::npos) return interpretDuration(value);
    if (value.find(':') != std::string::npos) return interpretClockTime(value);
    return value;
}

std::string telephone(const std::string& value) {
    std::string kept;
    for (const auto& character : text::graphemeClusters(value))
        if (isNumericCharacter(character)) kept += character;
    return digits(kept);
}

std::string spellFraction(std::int64_t numerator, std::int64_t denominator) {
    // Halves and quarters have their own words. Otherwise the denominator is an ordinal, plural
    // unless the numerator is 1: "3/8" gives "three eighths".
    if (denominator == 2) return numerator == 1 ? "one half" : cardinal(numerator) + " halves";
    if (denominator == 4) return numerator == 1 ? "one quarter" : cardinal(numerator) + " quarters";
    return cardinal(numerator) + " " + ordinalWord(denominator) + (numerator == 1 ? "" : "s");
}

// The words of "numerator/denominator", or none when it is not one.
std::optional<std::string> parseFractionPart(std::string_view value) {
    // Because split drops empty pieces, "/2" has one piece and is rejected. Denominators below 1,
    // including 0, are rejected too.
    const auto pieces = split(value, '/');
    if (pieces.size() != 2) return std::nullopt;
    const auto numerator = text::parseInteger(trimmed(pieces[0]));
    const auto denominator = text::parseInteger(trimmed(pieces[1]));
    if (!numerator || !denominator || *denominator < 1) return std::nullopt;
    return spellFraction(*numerator, *denominator);
}

std::string interpretFraction(const std::string& value) {
    std::string blanked = value;
    // '+' counts as a blank, so "1+1/2" and "1 1/2" both give "one and one half". A value that is
    // not a whole part plus a fraction is tried as a plain fraction, and otherwise returned as
    // given.
    for (char& c : blanked)
        if (c == '+') c = ' ';
    const auto pieces = split(blanked, ' ');
    if (pieces.size() == 2) {
        const auto whole = text::parseInteger(pieces[0]);
        const auto fraction = parseFractionPart(pieces[1]);
        if (whole && fraction) return cardinal(*whole) + " and " + *fraction;
    }
    return parseFractionPart(value).value_or(value);
}

} // namespace

std::string ordinalWord(std::int64_t n) {
    if (n >= 1 && n <= 19) return std::string(ordinalWords[static_cast<std::size_t>(n - 1)]);
    // Zero, negatives and numbers above 19 are spelled and then given an ordinal ending; when
    // spelling fails, the digits get "th".
    if (auto spelled = text::spellOut(n)) return addOrdinalSuffix(std::move(*spelled), n);
    return std::to_string(n) + "th";
}

std::string interpretYear(std::int64_t year) {
    if (year < 1000 || year > 9999) return cardinal(year);
    // Read as two pairs: 2010 gives "twenty ten", and 1905 takes the "oh" branch because its rest
    // is below 10.
    const std::int64_t high = year / 100, rest = year % 100;
    if (rest == 0) return year == 2000 ? "two thousand" : cardinal(high) + " hundred";
    if (year >= 2001 && year <= 2009) return "two thousand " + cardinal(rest);
    if (rest >= 10) return cardinal(high) + " " + cardinal(rest);
    return cardinal(high) + " oh " + cardinal(rest);
}

std::string interpret(std::string_view content, std::string_view interpretAs,
                      std::optional<std::string_view> format) {
    // Only the kind and the value are trimmed; an unknown kind returns the original content with
    // its blanks.
    const std::string kind = trimmed(text::lowercased(interpretAs));
    const std::string value = trimmed(content);
    if (kind == "characters" || kind == "spell-out") return characters(value);
    if (kind == "cardinal" || kind == "number") return cardinalRule(value);
    if (kind == "ordinal") return ordinal(value);
    if (kind == "digits") return digits(value);
    if (kind == "date") return date(value, format);
    if (kind == "time") return time(value);
    if (kind == "telephone") return telephone(value);
    if (kind == "fraction") return interpretFraction(value);
    return std::string(content);
}

} // namespace solvane::SayAsInterpreter
