/*
 * Rewrites numbers in Chinese text as Chinese words by running a fixed list of regular-expression
 * rules over the whole text, one after another. For each rule, applyRule copies the text between
 * matches and replaces each match with the rule's transform of its groups. Because each rule sees
 * text the earlier rules already rewrote, dates, times, currencies, percentages and fractions are
 * claimed before the plain digit rule. The transforms are built from cardinal, decimal,
 * digitString and fourDigitChunk.
 */
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/TextNumbers.hpp"

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

namespace solvane::MandarinNumberNormalizer {

namespace {

// Indexed by digit value, 0 to 9.
constexpr std::array<const char*, 10> kDigits{"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// Unit of four-digit group i, worth 10^(4i): none, 10^4, 10^8, 10^12.
constexpr std::array<const char*, 4> kUnits{"", "万", "亿", "兆"};

using Groups = std::vector<std::string>; // entry 0 the whole match, then the capture groups
struct Rule {
    foundation::text::Regex pattern;
    std::function<std::string(const Groups&)> transform;
};

// A digit run as a numeral; one too long for 64 bits (or in another script's digits) digit by digit, so that
// no number is left for the later steps to drop.
std::string intToHanzi(std::string_view text) {
    // Values that parse as 64-bit integers are read as numerals; anything else is read digit by
    // digit.
    const auto value = foundation::text::parseInteger(text);
    return value ? cardinal(*value) : digitString(text);
}

// The year is read digit by digit, and the month and day as numerals: 2024年3月15日 gives 二零二四年三月十五日.
std::string date(const Groups& g) {
    return digitString(g[1]) + "年" + intToHanzi(g[2]) + "月" + intToHanzi(g[3]) + "日";
}

// Specific patterns come before general ones, so a date's digits are turned into words before the
// bare digit-run rule could claim them; the static list is built once, on first use.
const std::vector<Rule>& pipeline() {
    using R = foundation::text::Regex;
    static const std::vector<Rule> rules{
        {R(R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])"), date},
        {R(R"((\d{4})年(\d{1,2})月)"),
         [](const Groups& g) { return digitString(g[1]) + "年" + intToHanzi(g[2]) + "月"; }},
        {R(R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)"), date},
        {R(R"((\d{4})年)"), [](const Groups& g) { return digitString(g[1]) + "年"; }},
        {R(R"((\d{1,2}):(\d{2}):(\d{2}))"),
         [](const Groups& g) {
             // 12:30:45 gives 十二点三十分四十五秒; 12 as the highest group reads 十二, not 一十二.
             return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分" + intToHanzi(g[3]) + "秒";
         }},
        {R(R"((\d{1,2}):(\d{2}))"),
         [](const Groups& g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分"; }},
        {R(R"([¥￥](\d+(?:\.\d+)?))"), [](const Groups& g) { return decimal(g[1]) + "元"; }},
        {R(R"(\$(\d+(?:\.\d+)?))"), [](const Groups& g) { return decimal(g[1]) + "美元"; }},
        {R(R"(€(\d+(?:\.\d+)?))"), [](const Groups& g) { return decimal(g[1]) + "欧元"; }},
        {R(R"(£(\d+(?:\.\d+)?))"), [](const Groups& g) { return decimal(g[1]) + "英镑"; }},
        // These three start only where a digit run starts: tried inside a run, each would scan the rest of it
        // again, quadratic in a long run, and find nothing the run's start does not.
        {R(R"((?<!\d)(\d+(?:\.\d+)?)%)"), [](const Groups& g) { return "百分之" + decimal(g[1]); }},
        {R(R"((?<!\d)(\d+)/(\d+))"),
         [](const Groups& g) { return intToHanzi(g[2]) + "分之" + intToHanzi(g[1]); }},
        {R(R"((?<!\d)\d+\.\d+)"), [](const Groups& g) { return decimal(g[0]); }},
        {R(R"(\d+)"), [](const Groups& g) { return intToHanzi(g[0]); }},
    };
    return rules;
}

// Relies on the matches coming in text order without overlap, so each gap is copied exactly once.
std::string applyRule(const Rule& rule, const std::string& text) {
    const auto matches = rule.pattern.allMatches(text);
    if (matches.empty()) return text;
    std::string out;
    std::size_t at = 0;
    for (const auto& match : matches) {
        out.append(text, at, match.range.begin - at);
        Groups groups{std::string(match.text(text))};
        for (std::size_t g = 1; g <= match.groups.size(); ++g) {
            // A group that took no part in the match is passed as an empty string, so transforms
            // can always index every group.
            groups.emplace_back(match.group(text, g).value_or(std::string_view{}));
        }
        out += rule.transform(groups);
        at = match.range.end;
    }
    out.append(text, at, std::string::npos);
    return out;
}

} // namespace

std::string normalize(std::string_view text) {
    std::string current(text);
    for (const Rule& rule : pipeline())
        current = applyRule(rule, current);
    return current;
}

// Digits from any script with an integral value 0 to 9 map to their character; all other
// characters vanish without error.
std::string digitString(std::string_view text) {
    std::string out;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const char32_t scalar = foundation::text::nextScalar(text, offset);
        if (scalar == U'-') {
            out += "负";
        } else if (scalar == U'.') {
            out += "点";
        } else if (const auto value = foundation::text::numericValue(scalar);
                   value && *value >= 0 && *value <= 9 && std::floor(*value) == *value) {
            out += kDigits[static_cast<std::size_t>(*value)];
        }
    }
    return out;
}

// 1005 gives 一千零五 and 1050 gives 一千零五十; the inner zero is said once. A leading one-ten is dropped
// only in the highest group: 15 is 十五 there, but 一十五 after 万.
std::string fourDigitChunk(int n, bool isHighest) {
    if (n < 0 || n > 9999)
        throw std::invalid_argument("fourDigitChunk: " + std::to_string(n) + " is not 0 to 9999");
    // An empty result lets cardinal skip zero groups.
    if (n == 0) return "";
    const int t = n / 1000, h = n / 100 % 10, g = n / 10 % 10, f = n % 10;
    std::string out;
    if (n >= 1000) out += std::string(kDigits[t]) + "千";
    if (h > 0) out += std::string(kDigits[h]) + "百";
    if (g > 0) {
        if (n >= 1000 && h == 0) out += "零";
        if (n < 100 && g == 1 && isHighest)
            out += "十";
        else
            out += std::string(kDigits[g]) + "十";
        if (f > 0) out += kDigits[f];
    } else if (f > 0) {
        if (n >= 100) out += "零";
        out += kDigits[f];
    }
    return out;
}

std::string cardinal(std::int64_t value) {
    if (value == 0) return "零";
    // Negating the smallest value would overflow.
    if (value == std::numeric_limits<std::int64_t>::min()) {
        // Its magnitude has no 64-bit value: read digit by digit.
        return "负" + digitString(std::to_string(value).substr(1));
    }
    if (value < 0) return "负" + cardinal(-value);
    std::vector<int> groups; // lowest first
    // 123456789 splits into [6789, 2345, 1] and reads 一亿二千三百四十五万六千七百八十九.
    for (std::int64_t rest = value; rest > 0; rest /= 10000)
        groups.push_back(static_cast<int>(rest % 10000));
    // Five or more groups means 10^16 or more, which has no unit left in kUnits.
    if (groups.size() > 4) return digitString(std::to_string(value));
    std::string out;
    for (std::size_t i = groups.size(); i-- > 0;) {
        const int group = groups[i];
        if (group == 0) continue;
        // A group below 1000 after a higher group needs a 零: 10015 gives 一万零一十五, and 100000001
        // gives 一亿零一 after skipping the empty 万 group.
        if (!out.empty() && group < 1000) out += "零";
        out += fourDigitChunk(group, out.empty());
        out += kUnits[i];
    }
    return out;
}

std::string decimal(std::string_view text) {
    const auto convert = [](std::string_view part) {
        const auto value = foundation::text::parseInteger(part);
        return value ? cardinal(*value) : digitString(part);
    };
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return convert(text);
    std::string fraction(text.substr(dot + 1));
    // Trailing zeros go but one character stays: "1.50" keeps "5", and "1.00" keeps "0", which the
    // check below then drops.
    while (fraction.size() >= 2 && fraction.back() == '0')
        fraction.pop_back();
    const std::string integer = convert(text.substr(0, dot));
    if (fraction.empty() || fraction == "0") return integer;
    return integer + "点" + digitString(fraction);
}

} // namespace solvane::MandarinNumberNormalizer
