/*
 * Rewrites recognised SSML elements into plain text and records phonetic overrides. process()
 * returns the text unchanged when it has no '<'. Otherwise it takes the parser's element list and
 * walks it in reverse, copying the gaps between elements and inserting each element's replacement.
 * It notes where every phoneme content starts, then counts words up to all those starts in one
 * walk and orders the overrides by word index. speakableText() runs process() first, then blanks
 * any remaining tags and decodes character references.
 */
#include "Solvane/TTS/SSML/SSMLProcessor.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/TTS/SSML/SSMLTagParser.hpp"
#include "Solvane/TTS/SSML/SayAsInterpreter.hpp"

#include <algorithm>
#include <variant>

namespace solvane {

namespace {

namespace text = foundation::text;

// A grapheme cluster is a word character when its first scalar is a letter or numeric, when the
// whole cluster equals one of the apostrophe strings, or when any scalar in it is emoji.
bool isWordCharacter(const std::string& character) {
    std::size_t offset = 0;
    const char32_t first = text::nextScalar(character, offset);
    if (text::isLetter(first) || text::isNumeric(first) || phoneticApostropheCharacters().contains(character))
        return true;
    return text::containsScalar(character,
                                [](char32_t c) { return text::isEmojiPresentation(c) || text::isEmoji(c); });
}

// The word counts before each of `indices` (ascending byte offsets), in one walk over the text.
std::vector<std::size_t> countWordsBefore(std::string_view source, const std::vector<std::size_t>& indices) {
    // A word is counted only when a non-word character closes it, so a word still open at an index
    // is not counted. Example: in "ab cd" with index 3, the space closes "ab", and the count at
    // the cluster starting at byte 3 is 1.
    std::vector<std::size_t> counts;
    counts.reserve(indices.size());
    std::size_t words = 0, offset = 0, next = 0;
    bool insideWord = false;
    for (const auto& character : text::graphemeClusters(source)) {
        // A character that starts before an index belongs to the text before it.
        for (; next < indices.size() && indices[next] <= offset; ++next)
            counts.push_back(words);
        if (isWordCharacter(character)) {
            insideWord = true;
        } else if (insideWord) {
            ++words;
            insideWord = false;
        }
        offset += character.size();
    }
    // Indices at or past the last cluster all get the final count; a word running to the end of
    // the text stays uncounted.
    for (; next < indices.size(); ++next)
        counts.push_back(words);
    return counts;
}

// Splits on ASCII spaces only, after trimming. Runs of spaces leave empty pieces, which are
// dropped, so "a  b" gives {"a", "b"}. With no space the trimmed string is the single token, even
// when it is empty.
std::vector<std::string> phonemeTokens(const std::string& ph) {
    const std::string trimmed = text::trimmingHorizontalWhitespace(ph);
    if (trimmed.find(' ') == std::string::npos) return {trimmed};
    std::vector<std::string> tokens;
    std::size_t begin = 0;
    // The `<=` bound lets the piece after the last space be taken: the final find gives npos,
    // clamped to size, and begin then becomes size + 1.
    while (begin <= trimmed.size()) {
        const std::size_t end = std::min(trimmed.find(' ', begin), trimmed.size());
        if (end > begin) tokens.push_back(trimmed.substr(begin, end - begin));
        begin = end + 1;
    }
    return tokens;
}

// Works on the untrimmed pronunciation, so blanks become tokens of their own.
std::vector<std::string> scalarTokens(const std::string& ph) {
    std::vector<std::string> tokens;
    for (std::size_t offset = 0; offset < ph.size();)
        tokens.push_back(text::utf8(text::nextScalar(ph, offset)));
    return tokens;
}

} // namespace

const std::unordered_set<std::string>& phoneticApostropheCharacters() {
    // Built once, on the first call. Clusters are compared as whole strings.
    static const std::unordered_set<std::string> characters{"'", "\u02BC", "\u201B", "\u2035", "\u2032"};
    return characters;
}

namespace SSMLProcessor {

std::size_t countWordsBeforeIndex(std::string_view source, std::size_t index) {
    // Cutting the text at the (clamped) index means nothing after it can close a word. Example:
    // "one two" at 5 becomes "one t"; the space closes "one", and "t" stays open, giving 1.
    return countWordsBefore(source.substr(0, std::min(index, source.size())), {index}).front();
}

SSMLProcessingResult process(std::string_view source) {
    // With no '<' there can be no element, so the source comes back as is, with no overrides.
    if (source.find('<') == std::string_view::npos) return {std::string(source), {}};
    const auto tags = SSMLTagParser::parse(source);

    // The tags come last to first and never overlap; the result is assembled first to last in one pass.
    // Each phoneme element's content start is recorded in the finished text, so every word index refers to
    // the returned text.
    SSMLProcessingResult result;
    // Runs parallel to phoneticOverrides: the i-th start belongs to the i-th override. Starts are
    // pushed in text order, so they ascend as countWordsBefore requires.
    std::vector<std::size_t> contentStarts;
    std::size_t cursor = 0;
    for (auto tag = tags.rbegin(); tag != tags.rend(); ++tag) {
        // Copies the source bytes between the previous element's end and this element's start.
        result.text.append(source, cursor, tag->range.begin - cursor);
        cursor = tag->range.end;
        if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag->type)) {
            result.text += sub->alias;
        } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag->type)) {
            result.text += SayAsInterpreter::interpret(
                sayAs->content, sayAs->interpretAs,
                sayAs->format ? std::optional<std::string_view>(*sayAs->format) : std::nullopt);
        } else {
            const auto& phoneme = std::get<SSMLParsedTag::Phoneme>(tag->type);
            // Recorded before the content is appended, so the offset is the content's first byte
            // in the result. Example: "say <phoneme ph='t'>tomato</phoneme> now" records 4, and
            // the word count there is 1.
            contentStarts.push_back(result.text.size());
            result.text += phoneme.content;
            // The raw pronunciation keeps its blanks; only the word is trimmed. wordIndex is
            // assigned after assembly, by the single counting walk below.
            result.phoneticOverrides.push_back({0, phonemeTokens(phoneme.ph), scalarTokens(phoneme.ph),
                                                phoneme.ph,
                                                text::trimmingHorizontalWhitespace(phoneme.content)});
        }
    }
    // Appends the text after the last element, or the whole source when none was recognised.
    result.text.append(source, cursor);

    const auto counts = countWordsBefore(result.text, contentStarts);
    for (std::size_t i = 0; i < counts.size(); ++i)
        result.phoneticOverrides[i].wordIndex = counts[i];
    // Visited last to first; the stable sort keeps that order among equal indices.
    std::reverse(result.phoneticOverrides.begin(), result.phoneticOverrides.end());
    // Equal indices arise when contents touch without a word break. Trace: [A, B], both 0, are
    // reversed to [B, A], which the sort keeps, so the later element comes first.
    std::stable_sort(
        result.phoneticOverrides.begin(), result.phoneticOverrides.end(),
        [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    return result;
}

} // namespace SSMLProcessor

namespace SSMLProcessor {

std::string speakableText(std::string_view ssml) {
    // Runs on process()'s output, so sub, say-as and phoneme contents are already plain text.
    // Comments, which may span lines, and tags starting with ?, !, / or a letter each become one
    // blank.
    static const text::Regex markup(R"(<!--.*?-->|<[?!/A-Za-z][^<>]*>)", {.dotMatchesAll = true});
    const std::string bare = markup.replacingAll(process(ssml).text, " ");
    // Group 1 captures one of the five names, group 2 up to 7 decimal digits, group 3 up to 6 hex
    // digits. Anything else, such as a longer reference, does not match and stays as written.
    static const text::Regex reference(R"(&(?:(amp|lt|gt|quot|apos)|#([0-9]{1,7})|#[xX]([0-9A-Fa-f]{1,6}));)");
    std::string out;
    std::size_t cursor = 0;
    for (const auto& match : reference.allMatches(bare)) {
        out.append(bare, cursor, match.range.begin - cursor);
        cursor = match.range.end;
        // Group 1 can only capture one of the five names, so exactly one table entry appends.
        if (const auto name = match.group(bare, 1)) {
            const std::pair<std::string_view, const char*> entities[] = {
                {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
            for (const auto& [entity, character] : entities)
                if (*name == entity) out += character;
            continue;
        }
        const auto decimal = match.group(bare, 2);
        // The digit limits keep the value at most 9999999 or 0xFFFFFF, so stoul cannot go out of
        // range.
        const unsigned long code = decimal ? std::stoul(std::string(*decimal)) : std::stoul(std::string(*match.group(bare, 3)), nullptr, 16);
        // Zero, surrogates and values beyond U+10FFFF are removed without output; for example,
        // &#xD800; vanishes.
        if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) continue; // not a character
        out += text::utf8(static_cast<char32_t>(code));
    }
    out.append(bare, cursor);
    // Also removes the blanks that replaced tags at either end.
    return text::trimmingWhitespace(out);
}

} // namespace SSMLProcessor

} // namespace solvane
