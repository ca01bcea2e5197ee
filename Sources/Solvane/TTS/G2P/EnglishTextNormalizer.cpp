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

std::optional<std::string> spellDecimal(const Captures& captures) {
    const std::string whole = blanksForHyphens(SayAsInterpreter::interpret(captures[1], "cardinal"));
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
    const std::string words = blanksForHyphens(SayAsInterpreter::interpret(captures[1], "cardinal"));
    if (containsDigit(words)) return std::nullopt;
    return words;
}

} // namespace

std::string normalize(std::string_view input) {
    // Every pass needs an ASCII digit.
    if (input.find_first_of("0123456789") == std::string_view::npos) return std::string(input);
    std::u16string units = text::utf16(input);
    bool changed = apply(meridiemTimeRegex(), units, spellMeridiemTime);
    changed = apply(decimalRegex(), units, spellDecimal) || changed;
    changed = apply(ordinalRegex(), units, spellOrdinal) || changed;
    changed = apply(leadingZeroRegex(), units, spellDigits) || changed;
    changed = apply(cardinalRegex(), units, spellCardinal) || changed;
    // Untouched text is returned byte for byte.
    return changed ? text::utf8(units) : std::string(input);
}

} // namespace solvane::EnglishTextNormalizer
