/*
 * Normalises a chunk of text and encodes it as fixed-length rows of model ids with masks.
 * preprocess works in a fixed order: compatibility decomposition, emoji removal by code-point
 * range, table-driven replacements, collapsing of repeated quotes and white space, a closing
 * period when none is present, and then the language tags. encode validates every text (its
 * language, that it is not empty, and that it fits the row) before it builds any row. It then maps
 * each Unicode scalar through indexer_ and derives the mask from the row lengths.
 */
#include "Solvane/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Error.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace solvane {

namespace text = foundation::text;

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

constexpr std::array<Pair, 17> symbolReplacements{{
    {"\u2013", "-"},
    {"\u2011", "-"},
    {"\u2014", "-"},
    {"_", " "},
    {"\u201C", "\""},
    {"\u201D", "\""},
    {"\u2018", "'"},
    {"\u2019", "'"},
    {"\u00B4", "'"},
    {"`", "'"},
    {"[", " "},
    {"]", " "},
    {"|", " "},
    {"/", " "},
    {"#", " "},
    {"\u2192", " "},
    {"\u2190", " "},
}};

constexpr std::array<std::string_view, 5> decorativeSymbols{"\u2665", "\u2606", "\u2661", "\u00A9", "\\"};

constexpr std::array<Pair, 3> expressionReplacements{{
    {"@", " at "},
    {"e.g.,", "for example, "},
    {"i.e.,", "that is, "},
}};

constexpr std::array<Pair, 7> spaceBeforePunctuation{{
    {" ,", ","},
    {" .", "."},
    {" !", "!"},
    {" ?", "?"},
    {" ;", ";"},
    {" :", ":"},
    {" '", "'"},
}};

// Inclusive code-point ranges; a scalar in any of them is dropped whole.
constexpr std::array<std::pair<char32_t, char32_t>, 8> emojiRanges{{
    {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF},
    {0x1F700, 0x1F7FF},
    {0x1F800, 0x1F9FF},
    {0x1FA00, 0x1FAFF},
    {0x2600, 0x26FF},
    {0x2700, 0x27BF},
    {0x1F1E6, 0x1F1FF},
}};

bool isEmoji(char32_t c) {
    for (const auto& [from, to] : emojiRanges)
        if (c >= from && c <= to) return true;
    return false;
}

// Every occurrence of `from` replaced by `to`, left to right, in one pass.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    // An empty pattern would match everywhere, so it is skipped; a text without the pattern is not
    // copied.
    if (from.empty() || s.find(from) == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    std::size_t start = 0;
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, start)) {
        out.append(s, start, at - start);
        out.append(to);
        // Matching resumes after the matched text, so replaced output is never scanned again and
        // overlapping matches are not taken.
        start = at + from.size();
    }
    out.append(s, start);
    s = std::move(out);
}

std::optional<text::Regex> compiled(std::string_view pattern) {
    try {
        return text::Regex(pattern);
    } catch (const text::RegexError&) {
        return std::nullopt;
    }
}

const std::optional<text::Regex>& whitespaceRun() {
    static const auto regex = compiled("\\s+");
    return regex;
}

// The closing marks as one bracket expression anchored at the end.
const std::optional<text::Regex>& closingMark() {
    static const auto regex = compiled("[.!?;:,'\"\u201C\u201D\u2018\u2019)\\]}\u2026\u3002\u300D\u300F\u3011"
                                       "\u3009\u300B\u203A\u00BB]$");
    return regex;
}

} // namespace

std::string Supertonic3UnicodeProcessor::preprocess(std::string_view input, std::string_view lang) {
    // Decomposition comes first, so compatibility forms become plain characters before the tables
    // look for exact characters.
    const std::string decomposed = text::nfkd(input);
    std::string s;
    s.reserve(decomposed.size());
    for (std::size_t offset = 0; offset < decomposed.size();) {
        const std::size_t start = offset;
        const char32_t scalar = text::nextScalar(decomposed, offset);
        if (!isEmoji(scalar)) s.append(decomposed, start, offset - start);
    }
    for (const auto& [from, to] : symbolReplacements)
        replaceAll(s, from, to);
    for (const auto symbol : decorativeSymbols)
        replaceAll(s, symbol, "");
    // Runs after the symbol table; the spaces these replacements bring in are collapsed later with
    // the others.
    for (const auto& [from, to] : expressionReplacements)
        replaceAll(s, from, to);
    for (const auto& [from, to] : spaceBeforePunctuation)
        replaceAll(s, from, to);
    // The replacement is repeated until nothing changes because one pass only shortens a run:
    // three quote marks become two, then one.
    while (s.find("\"\"") != std::string::npos)
        replaceAll(s, "\"\"", "\"");
    while (s.find("''") != std::string::npos)
        replaceAll(s, "''", "'");
    // Collapsing happens after every replacement, since several of them put in spaces; if the
    // pattern cannot be built, the runs are kept.
    if (const auto& regex = whitespaceRun()) s = regex->replacingAll(s, " ");
    s = text::trimmingWhitespace(s);
    if (!s.empty()) {
        const auto& regex = closingMark();
        // Without a compiled pattern a period is always added. An empty text gets none, which lets
        // encode detect it.
        if (!regex || !regex->contains(s)) s += ".";
    }
    // With lang "en" and the text "Hi", the result is "<en>Hi.</en>".
    return "<" + std::string(lang) + ">" + s + "</" + std::string(lang) + ">";
}

std::vector<std::vector<std::vector<float>>>
Supertonic3UnicodeProcessor::mask(const std::vector<std::int64_t>& lengths, int maxLen) {
    std::vector<std::vector<std::vector<float>>> rows;
    rows.reserve(lengths.size());
    // A negative maxLen gives empty rows; lengths are clamped to the row, so a length of 200
    // against 128 gives 128 ones.
    const std::int64_t width = std::max(maxLen, 0);
    for (const std::int64_t length : lengths) {
        std::vector<float> row(static_cast<std::size_t>(width), 0.0f);
        const std::int64_t ones = std::clamp<std::int64_t>(length, 0, width);
        std::fill(row.begin(), row.begin() + ones, 1.0f);
        rows.push_back({std::move(row)});
    }
    return rows;
}

Supertonic3UnicodeProcessor::Encoded
Supertonic3UnicodeProcessor::encode(const std::vector<std::string>& texts,
                                    const std::vector<std::string>& languages) const {
    constexpr int rowLength = Supertonic3Constants::textTFixed;
    // Extra entries in the longer list are ignored.
    const std::size_t count = std::min(texts.size(), languages.size());
    std::vector<std::string> prepared;
    prepared.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!Supertonic3Constants::isAvailableLanguage(languages[i]))
            throw Supertonic3Error::unsupportedLanguage(languages[i]);
        std::string text = preprocess(texts[i], languages[i]);
        // Nothing between the language tags: nothing to speak. Beyond a row: refused, never cut short.
        if (text.size() == 2 * languages[i].size() + 5) throw Supertonic3Error::emptyText();
        std::size_t scalars = 0;
        for (std::size_t offset = 0; offset < text.size(); ++scalars)
            text::nextScalar(text, offset);
        // Scalars are counted in the tagged text, so the tags count towards the limit.
        if (scalars > static_cast<std::size_t>(rowLength))
            throw Supertonic3Error::textTooLong(static_cast<long long>(scalars), rowLength);
        prepared.push_back(std::move(text));
    }

    Encoded encoded;
    std::vector<std::int64_t> lengths;
    for (const std::string& s : prepared) {
        std::vector<std::int64_t> row(rowLength, 0);
        std::size_t position = 0, offset = 0;
        while (offset < s.size() && position < row.size()) {
            const char32_t v = text::nextScalar(s, offset);
            // The scalar's value indexes the table directly, so "A" (65) takes indexer_[65];
            // positions after the text keep 0.
            row[position++] = v < indexer_.size() ? indexer_[v] : -1;
        }
        // min(scalar count, 128): the loop stops at whichever ends first.
        lengths.push_back(static_cast<std::int64_t>(position));
        encoded.ids.push_back(std::move(row));
    }
    encoded.mask = mask(lengths, rowLength);
    return encoded;
}

} // namespace solvane
