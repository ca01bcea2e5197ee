/*
 * Maps each Language to its code and script through one table indexed by the enum value, and
 * filters a decoder's top-K token candidates to those whose text fits a script. For each
 * candidate, filterTopK strips the word-boundary mark from its vocabulary piece and checks it with
 * matches. matches decodes the UTF-8 scalar by scalar and tests each scalar against inScript's
 * code point ranges. filterTopK then keeps the highest logit among the survivors and gives its
 * soft-max share over the first n logits.
 */
#include "Solvane/Shared/TokenLanguageFilter.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace solvane {

namespace {

struct LanguageRow {
    Language language;
    std::string_view code;
    Script script;
};

// The rows must stay in the enum's declaration order, because row() indexes this array by the enum
// value; a reordered row would give a language another's code and script.
constexpr std::array<LanguageRow, 28> kLanguages{{
    {Language::english, "en", Script::latin},       {Language::spanish, "es", Script::latin},
    {Language::french, "fr", Script::latin},        {Language::german, "de", Script::latin},
    {Language::italian, "it", Script::latin},       {Language::portuguese, "pt", Script::latin},
    {Language::romanian, "ro", Script::latin},      {Language::dutch, "nl", Script::latin},
    {Language::danish, "da", Script::latin},        {Language::swedish, "sv", Script::latin},
    {Language::finnish, "fi", Script::latin},       {Language::hungarian, "hu", Script::latin},
    {Language::estonian, "et", Script::latin},      {Language::latvian, "lv", Script::latin},
    {Language::lithuanian, "lt", Script::latin},    {Language::maltese, "mt", Script::latin},
    {Language::polish, "pl", Script::latin},        {Language::czech, "cs", Script::latin},
    {Language::slovak, "sk", Script::latin},        {Language::slovenian, "sl", Script::latin},
    {Language::croatian, "hr", Script::latin},      {Language::bosnian, "bs", Script::latin},
    {Language::russian, "ru", Script::cyrillic},    {Language::ukrainian, "uk", Script::cyrillic},
    {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
    {Language::serbian, "sr", Script::cyrillic},    {Language::greek, "el", Script::greek},
}};

const LanguageRow& row(Language language) {
    return kLanguages[static_cast<std::size_t>(language)];
}

// Printable ASCII and 0x7F without the Latin letters: space, digits and punctuation, which the
// non-Latin scripts also accept.
bool asciiNonLetter(std::int32_t c) {
    return c >= 0x20 && c <= 0x7F && !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z');
}

bool inScript(std::int32_t c, Script script) {
    switch (script) {
    case Script::latin:
        // Latin accepts 0x20 to 0x7F, Latin-1 and Latin Extended-A/B (0xA0 to 0x24F), combining
        // diacritics and Latin Extended Additional. Control characters below 0x20 match no script.
        return (c >= 0x20 && c <= 0x7F) || (c >= 0xA0 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) ||
               (c >= 0x1E00 && c <= 0x1EFF);
    case Script::cyrillic:
        return asciiNonLetter(c) || (c >= 0x400 && c <= 0x4FF);
    case Script::greek:
        // Greek takes the combining diacritics and the Greek and Coptic block as one range, plus
        // Greek Extended.
        return asciiNonLetter(c) || (c >= 0x300 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF);
    }
    return false;
}

// Stored as its three UTF-8 bytes so find() can match it inside UTF-8 pieces.
constexpr std::string_view kWordBoundary = "\xE2\x96\x81"; // U+2581

} // namespace

namespace LanguageInfo {

const std::array<Language, 28>& allCases() {
    // Built once by copying the table, so the order follows the table rows.
    static const std::array<Language, 28> cases = [] {
        std::array<Language, 28> all{};
        for (std::size_t i = 0; i < all.size(); ++i)
            all[i] = kLanguages[i].language;
        return all;
    }();
    return cases;
}

std::string_view rawValue(Language language) {
    return row(language).code;
}

std::optional<Language> fromRawValue(std::string_view rawValue) {
    // Linear scan over the rows. The codes in the table are distinct, so at most one row matches.
    for (const auto& r : kLanguages)
        if (r.code == rawValue) return r.language;
    return std::nullopt;
}

Script script(Language language) {
    return row(language).script;
}

} // namespace LanguageInfo

namespace TokenLanguageFilter {

bool matches(std::string_view text, Script script) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // Reads one scalar at i and advances i past it, so the loop moves forward even over
        // malformed bytes.
        U8_NEXT(s, i, length, c);
        if (c < 0 || !inScript(c, script)) return false; // c < 0: malformed sequence
    }
    return true;
}

std::string withoutWordBoundary(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    std::size_t at = 0;
    while (at < piece.size()) {
        const std::size_t next = piece.find(kWordBoundary, at);
        if (next == std::string_view::npos) {
            out.append(piece.substr(at));
            break;
        }
        out.append(piece.substr(at, next - at));
        at = next + kWordBoundary.size();
    }
    return out;
}

std::optional<Choice> filterTopK(const std::vector<int>& topKIds, const std::vector<float>& topKLogits,
                                 const std::unordered_map<std::int64_t, std::string>& vocabulary,
                                 Script preferredScript) {
    // Ids and logits are paired by index, and entries beyond the shorter list are ignored.
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) return std::nullopt;
    std::optional<std::size_t> winner;
    for (std::size_t j = 0; j < n; ++j) {
        const auto piece = vocabulary.find(topKIds[j]);
        // An id missing from the vocabulary is skipped, not treated as matching.
        if (piece == vocabulary.end()) continue;
        const std::string text = withoutWordBoundary(piece->second);
        if (!text.empty() && !matches(text, preferredScript)) continue;
        // The strict > keeps the earlier of two equal logits.
        if (!winner || topKLogits[j] > topKLogits[*winner]) winner = j;
    }
    if (!winner) return std::nullopt;
    const int id = topKIds[*winner];
    const float m =
        *std::max_element(topKLogits.begin(), topKLogits.begin() + static_cast<std::ptrdiff_t>(n));
    // An infinite or NaN maximum would turn the differences into NaN, so the chosen id is returned
    // with probability 0.
    if (!std::isfinite(m)) return Choice{id, 0.0f};
    float sum = 0.0f;
    for (std::size_t j = 0; j < n; ++j)
        sum += std::exp(topKLogits[j] - m);
    // This test also catches a NaN sum that comes from a NaN among the other logits.
    if (!(sum > 0.0f)) return Choice{id, 0.0f};
    float p = std::exp(topKLogits[*winner] - m) / sum;
    // Rounding can push the share slightly above 1, so it is capped.
    p = std::min(p, 1.0f);
    if (!(p >= 0.0f)) p = 0.0f; // negative or NaN
    return Choice{id, p};
}

} // namespace TokenLanguageFilter

} // namespace solvane
