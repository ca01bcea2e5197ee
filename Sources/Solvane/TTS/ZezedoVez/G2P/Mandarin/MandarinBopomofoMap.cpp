/*
 * encode first rewrites the y and w whole-syllable spellings. It then takes the first matching
 * initial from an ordered list and repairs the rest of the syllable into a final: the sibilant i,
 * ü after j, q and x, and the contracted ui, un and iu. Each part maps through its table, then
 * erhua and the tone digit are appended. Every table is a function-local static, built on first
 * use.
 */
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinBopomofoMap.hpp"

#include <array>
#include <unordered_map>

namespace solvane::MandarinBopomofoMap {

namespace {

using Table = std::unordered_map<std::string, std::string>;

const Table& initialMap() {
    static const Table table{{"b", "ㄅ"}, {"p", "ㄆ"}, {"m", "ㄇ"},  {"f", "ㄈ"},  {"d", "ㄉ"},  {"t", "ㄊ"},
                             {"n", "ㄋ"}, {"l", "ㄌ"}, {"g", "ㄍ"},  {"k", "ㄎ"},  {"h", "ㄏ"},  {"j", "ㄐ"},
                             {"q", "ㄑ"}, {"x", "ㄒ"}, {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"},
                             {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"}};
    return table;
}

const Table& finalMap() {
    static const Table table{
        {"a", "ㄚ"},   {"o", "ㄛ"},    {"e", "ㄜ"},   {"ie", "ㄝ"},   {"ai", "ㄞ"},   {"ei", "ㄟ"},
        {"ao", "ㄠ"},  {"ou", "ㄡ"},   {"an", "ㄢ"},  {"en", "ㄣ"},   {"ang", "ㄤ"},  {"eng", "ㄥ"},
        {"er", "ㄦ"},  {"i", "ㄧ"},    {"u", "ㄨ"},   {"v", "ㄩ"},    {"ii", "ㄭ"},   {"iii", "十"},
        {"ve", "月"},  {"ia", "压"},   {"ian", "言"}, {"iang", "阳"}, {"iao", "要"},  {"in", "阴"},
        {"ing", "应"}, {"iong", "用"}, {"iou", "又"}, {"ong", "中"},  {"ua", "穵"},   {"uai", "外"},
        {"uan", "万"}, {"uang", "王"}, {"uei", "为"}, {"uen", "文"},  {"ueng", "瓮"}, {"uo", "我"},
        {"van", "元"}, {"vn", "云"},
    };
    return table;
}

// Whole-syllable spellings with y and w to the finals they stand for.
std::string normalizePinyinForLookup(const std::string& syllable) {
    // Only whole syllables match, so "yan" becomes "ian" and "yuan" becomes "van". Syllables with
    // an initial, such as "xian", come back unchanged.
    static const Table table{
        {"yi", "i"},    {"ya", "ia"},    {"ye", "ie"},     {"yao", "iao"},   {"you", "iou"},
        {"yan", "ian"}, {"yin", "in"},   {"yang", "iang"}, {"ying", "ing"},  {"yong", "iong"},
        {"wu", "u"},    {"wa", "ua"},    {"wo", "uo"},     {"wai", "uai"},   {"wei", "uei"},
        {"wan", "uan"}, {"wen", "uen"},  {"wang", "uang"}, {"weng", "ueng"}, {"yu", "v"},
        {"yue", "ve"},  {"yuan", "van"}, {"yun", "vn"},
    };
    const auto found = table.find(syllable);
    return found == table.end() ? syllable : found->second;
}

// The bare i after a sibilant is a different vowel: apical after z c s, retroflex after zh ch sh r.
std::string sibilantIFix(const std::string& initial, const std::string& final) {
    // Examples: "si" gives "ii" and "shi" gives "iii". "ji" keeps "i", because j is not a sibilant
    // here.
    if (final != "i") return final;
    if (initial == "z" || initial == "c" || initial == "s") return "ii";
    if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") return "iii";
    return final;
}

} // namespace

std::optional<std::string> encode(std::string_view syllableText, int tone, bool erhua) {
    if (syllableText.empty()) return std::nullopt;
    const std::string syllable = normalizePinyinForLookup(std::string(syllableText));
    // The two-letter initials come first and the first prefix match wins, so "zhong" takes "zh"
    // and not "z".
    static constexpr std::array<std::string_view, 21> initials{"zh", "ch", "sh", "b", "p", "m", "f",
                                                               "d",  "t",  "n",  "l", "g", "k", "h",
                                                               "j",  "q",  "x",  "r", "z", "c", "s"};
    std::string initial;
    for (const std::string_view candidate : initials) {
        if (syllable.starts_with(candidate)) {
            initial = candidate;
            break;
        }
    }
    // With no initial, the whole normalized syllable is the final. "ai" looks up "ai", and "yan"
    // has already become "ian".
    std::string final = sibilantIFix(initial, syllable.substr(initial.size()));
    // After j, q or x, a written u stands for ü. "xu" becomes "xv" and "quan" becomes "qvan",
    // whose final "van" is in the table.
    if ((initial == "j" || initial == "q" || initial == "x") && final.starts_with('u')) final[0] = 'v';

    std::string out;
    if (!initial.empty()) {
        // The contracted spellings are expanded only after an initial. "gui" becomes "g" plus
        // "uei".
        if (final == "ui")
            final = "uei";
        else if (final == "un")
            final = "uen";
        else if (final == "iu")
            final = "iou";
        const auto found = initialMap().find(initial);
        if (found == initialMap().end()) return std::nullopt;
        out += found->second;
    }
    if (!final.empty()) {
        const auto found = finalMap().find(final);
        // A final not in the table, such as from a misspelled syllable, makes the whole syllable
        // give nothing.
        if (found == finalMap().end()) return std::nullopt;
        out += found->second;
    }
    if (erhua) out += finalMap().at("er");
    // Tone 0 or any value above 5 adds no digit. The ㄦ for erhua comes before the digit.
    if (tone >= 1 && tone <= 5) out += static_cast<char>('0' + tone);
    if (out.empty()) return std::nullopt;
    return out;
}

const std::unordered_set<std::string>& allowedPunctuation() {
    static const std::unordered_set<std::string> set{
        ";", ":", ",", ".", "!", "?", "/", "\u2014", "\u2026", "\"", "(", ")", "\u201C", "\u201D", " "};
    return set;
}

} // namespace solvane::MandarinBopomofoMap
