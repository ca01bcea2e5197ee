/*
 * Turns text into spoken chunks. Quotes are normalised first. Text over the token budget is cut
 * into sentences, an oversized sentence into clauses, and an oversized clause into word runs.
 * Neighbouring pieces of the same kind are then merged while they fit. Each chunk is later
 * normalised for conditioning and given a frame budget. Every size test encodes the candidate
 * text, so packing costs one tokenizer call per try.
 */
#include "Solvane/TTS/PocketTTS/Pipeline/TextChunking.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <algorithm>
#include <unordered_set>

namespace solvane::PocketTtsSynthesizer {

namespace {

namespace text = foundation::text;

// Lower-case words after which a period does not end a sentence, used for every language but
// french24L; they are matched against the lowercased last word.
const std::unordered_set<std::string>& abbreviations() {
    static const std::unordered_set<std::string> set{
        "dr",  "mr",  "mrs", "ms",  "prof", "sr",   "jr",  "st",  "vs",  "etc", "inc", "ltd",
        "co",  "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt",
        "cpl", "pvt", "capt", "lt", "col", "maj", "cmdr", "adm", "rev", "sen", "rep"};
    return set;
}

// The same list for french24L.
const std::unordered_set<std::string>& frenchAbbreviations() {
    static const std::unordered_set<std::string> set{
        "m",  "mm",  "mme", "mmes", "mlle", "mlles", "mtre", "mtres", "dr",   "drs", "pr",  "prs", "me",
        "mes", "st", "ste", "sts", "stes", "etc",  "cf",   "ibid",  "op",   "cit", "ndlr", "nb", "p",
        "pp", "vol", "chap", "tome", "fig", "av", "bd", "bld", "rte", "no", "nos"};
    return set;
}

// The first scalar of a grapheme cluster, whose Unicode class the helpers below test; an empty
// string gives 0.
char32_t firstScalar(std::string_view character) {
    if (character.empty()) return 0;
    std::size_t offset = 0;
    return text::nextScalar(character, offset);
}

bool isNumberCharacter(std::string_view character) { return text::isNumber(firstScalar(character)); }
bool isLetterCharacter(std::string_view character) { return text::isLetter(firstScalar(character)); }

// Built anew rather than replaced in place: GCC 12 reports overlapping copies (-Wrestrict) in std::string::replace.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    // An empty pattern would match everywhere, so it changes nothing.
    if (from.empty()) return;
    std::string replaced;
    std::size_t done = 0;
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, done)) {
        replaced.append(s, done, at - done).append(to);
        done = at + from.size();
    }
    // With no match, `s` is left as it was and the built copy is discarded.
    if (done == 0) return;
    s = std::move(replaced.append(s, done));
}

// Curly quotes become straight for every language; guillemets and no-break spaces are replaced
// only for french24L.
std::string replacingQuotes(std::string s, PocketTtsLanguage language) {
    replaceAll(s, "\u2018", "'");
    replaceAll(s, "\u2019", "'");
    replaceAll(s, "\u201C", "\"");
    replaceAll(s, "\u201D", "\"");
    if (language == PocketTtsLanguage::french24L) {
        replaceAll(s, "\u00AB", "\"");
        replaceAll(s, "\u00BB", "\"");
        replaceAll(s, "\u00A0", " ");
        replaceAll(s, "\u202F", " ");
    }
    return s;
}

// The pieces between single spaces, empty ones dropped.
std::vector<std::string_view> spaceSeparated(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The `<=` takes the piece after the last space. Runs of spaces give empty pieces, which are
    // dropped, so "a  b " yields "a" and "b".
    while (start <= s.size()) {
        const auto space = s.find(' ', start);
        const auto end = space == std::string_view::npos ? s.size() : space;
        if (end > start) pieces.push_back(s.substr(start, end - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return pieces;
}

std::string joined(const std::vector<std::string_view>& words) {
    std::string s;
    for (const auto word : words) {
        if (!s.empty()) s += ' ';
        s += word;
    }
    return s;
}

// An empty string counts as no tokens without a tokenizer call.
std::size_t tokenCount(const SentencePieceTokenizer& tokenizer, std::string_view s) {
    return s.empty() ? 0 : tokenizer.encode(s).size();
}

// A negative budget fits nothing.
bool fits(const SentencePieceTokenizer& tokenizer, std::string_view s, int maxTokens) {
    return maxTokens >= 0 && tokenCount(tokenizer, s) <= static_cast<std::size_t>(maxTokens);
}

// Whether a "." that closes `buffer` ends the sentence; `next` is the following character, if any.
bool periodEndsSentence(const std::string& buffer, const std::string* next, PocketTtsLanguage language) {
    // The buffer ends in the period, so the trimmed copy is never empty.
    std::string w = text::trimmingHorizontalWhitespace(buffer);
    w.pop_back(); // the period
    const auto pieces = spaceSeparated(w);
    const std::string_view lastWord = pieces.empty() ? std::string_view(w) : pieces.back();
    const auto& list = language == PocketTtsLanguage::french24L ? frenchAbbreviations() : abbreviations();
    if (list.contains(text::lowercased(lastWord))) return false;
    const auto characters = text::graphemeClusters(lastWord);
    // A single upper-case letter is taken as an initial, as in "J. Smith". A digit next, as in
    // "3.5", keeps the period inside the sentence.
    if (characters.size() == 1 && isLetterCharacter(characters[0]) && text::isUppercase(firstScalar(characters[0])))
        return false;
    if (next && isNumberCharacter(*next)) return false;
    return true;
}

void appendTrimmed(std::vector<std::string>& out, const std::string& buffer) {
    std::string trimmed = text::trimmingHorizontalWhitespace(buffer);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
}

std::string lastCharacter(std::string_view s) {
    const auto characters = text::graphemeClusters(s);
    return characters.empty() ? std::string() : characters.back();
}

} // namespace

std::vector<std::string> splitSentences(std::string_view input, PocketTtsLanguage language) {
    const auto characters = text::graphemeClusters(input);
    std::vector<std::string> sentences;
    std::string buffer;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& c = characters[i];
        buffer += c;
        bool ends = c == "!" || c == "?";
        if (c == ".") ends = periodEndsSentence(buffer, i + 1 < characters.size() ? &characters[i + 1] : nullptr, language);
        if (ends) {
            appendTrimmed(sentences, buffer);
            buffer.clear();
        }
    }
    // A trailing piece with no closing punctuation becomes the last sentence; pieces that are only
    // whitespace are dropped by appendTrimmed.
    appendTrimmed(sentences, buffer);
    return sentences;
}

std::vector<std::string> splitAtClauseBoundaries(std::string_view input) {
    const auto characters = text::graphemeClusters(input);
    std::vector<std::string> clauses;
    std::string buffer;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& c = characters[i];
        buffer += c;
        bool cut = c == ";" || c == ":";
        // A comma cuts unless digits stand on both sides, so "1,000" stays whole; a comma at the
        // very start or end of the text always cuts.
        if (c == ",")
            cut = !(i > 0 && i + 1 < characters.size() && isNumberCharacter(characters[i - 1]) &&
                    isNumberCharacter(characters[i + 1]));
        if (cut) {
            appendTrimmed(clauses, buffer);
            buffer.clear();
        }
    }
    appendTrimmed(clauses, buffer);
    return clauses;
}

std::vector<std::string> splitAtWordBoundaries(std::string_view input, const SentencePieceTokenizer& tokenizer,
                                               int maxTokens) {
    // The words, a word over the budget cut into the longest runs of characters that fit.
    std::vector<std::string> pieces;
    // A word over the budget is cut greedily: characters are added while the run fits, and a run
    // always keeps its first character even if that alone does not fit.
    for (const auto word : spaceSeparated(input)) {
        if (fits(tokenizer, word, maxTokens)) {
            pieces.emplace_back(word);
            continue;
        }
        std::string piece;
        for (const std::string& character : text::graphemeClusters(word)) {
            if (!piece.empty() && !fits(tokenizer, piece + character, maxTokens)) {
                pieces.push_back(std::move(piece));
                piece.clear();
            }
            piece += character;
        }
        if (!piece.empty()) pieces.push_back(std::move(piece));
    }
    // With fewer than two pieces there is nothing to pack, so the text is returned whole.
    if (pieces.size() < 2) return {std::string(input)};
    std::vector<std::vector<std::string_view>> parts;
    std::vector<std::string_view> current;
    // Words are packed greedily: a word starts a new part when adding it would break the budget,
    // and the first word of a part is always taken.
    for (const std::string& word : pieces) {
        auto candidate = current;
        candidate.push_back(word);
        if (!current.empty() && !fits(tokenizer, joined(candidate), maxTokens)) {
            parts.push_back(std::move(current));
            current = {word};
        } else {
            current = std::move(candidate);
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    // A lone last word reads badly on its own: it takes the last word of the part before, when both fit.
    if (parts.size() >= 2 && parts.back().size() == 1 && parts[parts.size() - 2].size() >= 2) {
        auto& before = parts[parts.size() - 2];
        std::vector<std::string_view> last{before.back(), parts.back().front()};
        if (fits(tokenizer, joined(last), maxTokens)) {
            parts.back() = std::move(last);
            before.pop_back();
        }
    }
    std::vector<std::string> out;
    for (const auto& part : parts) out.push_back(joined(part));
    return out;
}

std::vector<std::string> splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                                int maxTokens) {
    std::vector<std::string> parts;
    std::string current;
    for (const auto& clause : splitAtClauseBoundaries(sentence)) {
        std::string candidate = current.empty() ? clause : current + " " + clause;
        if (fits(tokenizer, candidate, maxTokens)) {
            current = std::move(candidate);
            continue;
        }
        if (!current.empty()) parts.push_back(current);
        // A clause too long on its own is cut between words and its parts stand alone; the next
        // clause then starts a new part.
        if (!fits(tokenizer, clause, maxTokens)) {
            for (auto& part : splitAtWordBoundaries(clause, tokenizer, maxTokens)) parts.push_back(std::move(part));
            current.clear();
        } else {
            current = clause;
        }
    }
    if (!current.empty()) parts.push_back(current);
    // When no clause survives trimming, the sentence comes back as a single part.
    if (parts.empty()) parts.emplace_back(sentence);
    return parts;
}

std::vector<TextChunk> chunkTextWithMetadata(std::string_view input, const SentencePieceTokenizer& tokenizer,
                                             int maxTokens, PocketTtsLanguage language) {
    const std::string t = replacingQuotes(text::trimmingWhitespace(input), language);
    // Text within the budget becomes one sentence-starting chunk, with no sentence splitting.
    if (fits(tokenizer, t, maxTokens)) return {{t, false}};
    std::vector<TextChunk> pieces;
    for (auto& sentence : splitSentences(t, language)) {
        if (fits(tokenizer, sentence, maxTokens)) {
            pieces.push_back({std::move(sentence), false});
            continue;
        }
        bool first = true;
        for (auto& part : splitOversizedSentence(sentence, tokenizer, maxTokens)) {
            // The first part of a split sentence starts it; later parts are mid-sentence.
            pieces.push_back({std::move(part), !first});
            first = false;
        }
    }
    // Whitespace-only text yields no sentences; the trimmed text still comes back as one chunk, so
    // the result is never empty.
    if (pieces.empty()) return {{t, false}};
    std::vector<TextChunk> chunks;
    TextChunk current = pieces.front();
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const auto& piece = pieces[i];
        // Pieces merge only with a neighbour of the same kind and only while the joined text fits.
        // Two short sentence-starting pieces merge, but a mid-sentence part never joins them.
        if (piece.isMidSentence != current.isMidSentence) {
            chunks.push_back(std::move(current));
            current = piece;
            continue;
        }
        std::string merged = current.text + " " + piece.text;
        if (!fits(tokenizer, merged, maxTokens)) {
            chunks.push_back(std::move(current));
            current = piece;
        } else {
            current.text = std::move(merged);
        }
    }
    chunks.push_back(std::move(current));
    return chunks;
}

NormalizedText normalizeText(std::string_view input, bool isMidSentence, PocketTtsLanguage language) {
    static const text::Regex whitespaceRun("\\s+");
    // Runs of whitespace, line breaks included, become single spaces before any other rule
    // applies.
    std::string t = whitespaceRun.replacingAll(replacingQuotes(text::trimmingWhitespace(input), language), " ");
    if (!isMidSentence) {
        // Trailing clause punctuation is stripped repeatedly, so "well,;" becomes "well" and then
        // "Well.".
        for (auto last = lastCharacter(t); last == "," || last == ";" || last == ":"; last = lastCharacter(t))
            t.pop_back();
        t = text::trimmingHorizontalWhitespace(t);
        if (!t.empty() && isLetterCharacter(t)) t = text::uppercasingFirstGrapheme(t);
        const auto last = lastCharacter(t);
        if (!t.empty() && last != "." && last != "!" && last != "?") t += '.';
    }
    const auto words = spaceSeparated(t);
    // Only sentence-starting chunks under the word threshold are padded; mid-sentence chunks
    // always take the long-text frames, whatever their length.
    if (!isMidSentence && words.size() < static_cast<std::size_t>(PocketTtsConstants::shortTextWordThreshold))
        return {"        " + t, PocketTtsConstants::shortTextPadFrames};
    return {t, PocketTtsConstants::longTextExtraFrames};
}

int estimateMaxFrames(std::string_view input) {
    const auto words = static_cast<double>(spaceSeparated(input).size());
    // Ten words give (10 + 2) * 12.5 = 150 frames; any fraction is truncated.
    return static_cast<int>((words + 2) * 12.5);
}

PocketTTSError cacheFullBeforeSpeech(std::string_view chunk) {
    const auto characters = text::graphemeClusters(chunk);
    std::string shown;
    // Only the first 40 characters are shown, followed by "..." when more were cut.
    for (std::size_t i = 0; i < std::min<std::size_t>(characters.size(), 40); ++i) shown += characters[i];
    if (characters.size() > 40) shown += "...";
    return PocketTTSError::processingFailed("cannot speak \"" + shown + "\": with the voice it fills the " +
                                            std::to_string(PocketTtsConstants::kvCacheMaxLen) +
                                            "-row model cache before any audio");
}

} // namespace solvane::PocketTtsSynthesizer
