/*
 * Finds phoneme, sub and say-as elements by running case-insensitive patterns over a UTF-16 copy
 * of the text. It pulls the required and optional attributes out of each match's attribute text,
 * and maps the match's UTF-16 range back to UTF-8 byte offsets through a table built from the same
 * text. Each element kind is collected in turn, and one stable sort then orders them by descending
 * start. Content may hold no '<', so an element enclosing any tag is not matched.
 */
#include "Solvane/TTS/SSML/SSMLTagParser.hpp"

#include "Platform/Foundation/Text.hpp"

#include <algorithm>

namespace solvane::SSMLTagParser {

namespace {

namespace text = foundation::text;

text::Regex caseInsensitive(const char* pattern) {
    return text::Regex(pattern, {.caseInsensitive = true});
}

const text::Regex& phonemePattern() {
    // `\s+` demands whitespace after the name, and `[^>]+` demands at least one attribute
    // character.
    static const auto regex = caseInsensitive(R"(<phoneme\s+([^>]+)>([^<]*)</phoneme>)");
    return regex;
}
const text::Regex& subPattern() {
    static const auto regex = caseInsensitive(R"(<sub\s+([^>]+)>([^<]*)</sub>)");
    return regex;
}
const text::Regex& sayAsPattern() {
    static const auto regex = caseInsensitive(R"(<say-as\s+([^>]+)>([^<]*)</say-as>)");
    return regex;
}

// Attribute values may be quoted either way and contain neither quote; the first match wins.
const text::Regex& phAttribute() {
    // `\b` keeps names that merely contain the attribute from matching; for example, the "ph"
    // inside "alphabet" has no word boundary before it. The closing quote may differ from the
    // opening one.
    static const auto regex = caseInsensitive(R"(\bph\s*=\s*["']([^"']*)["'])");
    return regex;
}
const text::Regex& alphabetAttribute() {
    static const auto regex = caseInsensitive(R"(\balphabet\s*=\s*["']([^"']*)["'])");
    return regex;
}
const text::Regex& aliasAttribute() {
    static const auto regex = caseInsensitive(R"(\balias\s*=\s*["']([^"']*)["'])");
    return regex;
}
const text::Regex& interpretAsAttribute() {
    static const auto regex = caseInsensitive(R"(\binterpret-as\s*=\s*["']([^"']*)["'])");
    return regex;
}
const text::Regex& formatAttribute() {
    static const auto regex = caseInsensitive(R"(\bformat\s*=\s*["']([^"']*)["'])");
    return regex;
}

// The value of the first match of an attribute pattern in the attribute text.
std::optional<std::string> attribute(const text::Regex& pattern, const std::string& attributes) {
    const auto match = pattern.firstMatch(attributes);
    if (!match) return std::nullopt;
    // A present but empty value such as ph="" gives an empty string, not nullopt, so the element
    // is still recognised.
    return std::string(match->group(attributes, 1).value_or(""));
}

// UTF-16 offset -> byte offset of the UTF-8 text, for every offset that starts a scalar (and the end).
std::vector<std::size_t> byteOffsets(std::string_view source) {
    std::vector<std::size_t> offsets;
    // An upper bound: each scalar takes at least one byte, and a four-byte scalar adds only two
    // entries.
    offsets.reserve(source.size() + 1);
    for (std::size_t byte = 0; byte < source.size();) {
        const std::size_t start = byte;
        const char32_t scalar = text::nextScalar(source, byte);
        offsets.push_back(start);
        if (scalar > 0xFFFF) offsets.push_back(start); // the low surrogate: no place in the UTF-8 text
    }
    offsets.push_back(source.size());
    return offsets;
}

} // namespace

std::vector<SSMLParsedTag> parse(std::string_view source) {
    const std::u16string units = text::utf16(source);
    const std::u16string_view view(units);
    const auto offsets = byteOffsets(source);
    // Both sides decode malformed UTF-8 alike (one U+FFFD per ill-formed sequence); the clamp only keeps a
    // disagreement from reading past the table.
    const auto byteOffset = [&](std::size_t unit) { return offsets[std::min(unit, offsets.size() - 1)]; };
    std::vector<SSMLParsedTag> tags;

    // Converts both captured groups to UTF-8 and lets makeTag decide. A nullopt, meaning a missing
    // required attribute, leaves that element in the text. The stored range spans from '<' to the
    // end of the closing tag.
    const auto collect = [&](const text::Regex& pattern, auto makeTag) {
        for (const auto& match : pattern.allMatches(view)) {
            const auto attributeText = match.group(view, 1);
            const auto content = match.group(view, 2);
            if (!attributeText || !content) continue;
            std::optional<SSMLParsedTag::TagType> type =
                makeTag(text::utf8(*attributeText), text::utf8(*content));
            if (!type) continue;
            tags.push_back({std::move(*type), {byteOffset(match.range.begin), byteOffset(match.range.end)}});
        }
    };
    collect(phonemePattern(),
            [](const std::string& attributes, std::string content) -> std::optional<SSMLParsedTag::TagType> {
                auto ph = attribute(phAttribute(), attributes);
                if (!ph) return std::nullopt;
                // Only ph is required; alphabet defaults to "ipa".
                return SSMLParsedTag::Phoneme{attribute(alphabetAttribute(), attributes).value_or("ipa"),
                                              std::move(*ph), std::move(content)};
            });
    collect(subPattern(),
            [](const std::string& attributes, std::string content) -> std::optional<SSMLParsedTag::TagType> {
                auto alias = attribute(aliasAttribute(), attributes);
                if (!alias) return std::nullopt;
                return SSMLParsedTag::Sub{std::move(*alias), std::move(content)};
            });
    collect(sayAsPattern(),
            [](const std::string& attributes, std::string content) -> std::optional<SSMLParsedTag::TagType> {
                auto interpretAs = attribute(interpretAsAttribute(), attributes);
                if (!interpretAs) return std::nullopt;
                // format is passed on as nullopt when absent, so the interpreter applies its
                // default.
                return SSMLParsedTag::SayAs{std::move(*interpretAs), attribute(formatAttribute(), attributes),
                                            std::move(content)};
            });

    // Sorting after all three collections interleaves the kinds by position. Stability keeps the
    // collection order among equal starts.
    std::stable_sort(tags.begin(), tags.end(), [](const SSMLParsedTag& a, const SSMLParsedTag& b) {
        return a.range.begin > b.range.begin;
    });
    return tags;
}

} // namespace solvane::SSMLTagParser
