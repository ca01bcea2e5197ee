/*
 * Turns Chinese text into the model's token string in two passes. First, `segment` splits grapheme
 * clusters into punctuation, ASCII literals, user-lexicon hits, dictionary phrases and single
 * characters, and marks single characters that have several readings as polyphone targets. Next,
 * `phonemize` lets the polyphone model overwrite those targets. It then gathers consecutive
 * syllables into a pending run and, at every non-syllable segment, passes that run through erhua,
 * tone sandhi and bopomofo encoding. A `spoken` flag makes the call throw when nothing speakable
 * came out.
 */
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinG2P.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinErhua.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinTextKey.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinToneSandhi.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"

#include <unordered_map>

namespace solvane {

namespace {

namespace text = foundation::text;

// The logger is built once, on first use, and shared by every call.
const AppLogger& logger() {
    static const AppLogger instance("MandarinG2P");
    return instance;
}

// Returns the first scalar of a cluster, or NUL for an empty one. It is used for the ASCII test
// and as the key of the single-character dictionary.
char32_t firstScalar(std::string_view character) {
    std::size_t offset = 0;
    return character.empty() ? U'\0' : text::nextScalar(character, offset);
}

// The set is looked up by the canonical key, so a canonically equivalent spelling of a mark also
// counts as punctuation.
bool isPunctuation(const std::string& character) {
    return MandarinBopomofoMap::allowedPunctuation().contains(mandarinTextKey(character));
}

// Concatenates `count` clusters starting at `from`, so the caller must keep `from + count` within
// `chars`.
std::string joined(const std::vector<std::string>& chars, std::size_t from, std::size_t count) {
    std::string out;
    for (std::size_t i = from; i < from + count; ++i)
        out += chars[i];
    return out;
}

// The tokens of one lexicon word: runs of syllables become one syllables segment, runs of raw tokens one
// literal text.
void emitLexiconHit(const std::vector<MandarinCustomLexicon::Token>& tokens,
                    std::vector<MandarinG2P::Segment>& into) {
    std::vector<MandarinPinyinNormalizer::Syllable> syllables;
    std::string raw;
    for (const auto& token : tokens) {
        // A raw token ends the current syllable run, so token order is kept. For example, yin2 @ㄏ
        // hang2 gives Syllables[yin2], Literal "ㄏ", Syllables[hang2].
        if (const auto* bopomofo = std::get_if<MandarinCustomLexicon::Bopomofo>(&token)) {
            if (!syllables.empty()) into.emplace_back(MandarinG2P::Syllables{std::move(syllables)});
            // Clearing after the move puts the moved-from vector back into a known empty state
            // before it is reused.
            syllables.clear();
            raw += bopomofo->text;
        } else {
            if (!raw.empty()) into.emplace_back(MandarinG2P::Literal{std::move(raw)});
            raw.clear();
            syllables.push_back(std::get<MandarinPinyinNormalizer::Syllable>(token));
        }
    }
    if (!syllables.empty()) into.emplace_back(MandarinG2P::Syllables{std::move(syllables)});
    if (!raw.empty()) into.emplace_back(MandarinG2P::Literal{std::move(raw)});
}

// A literal that the model reads as speech: raw bopomofo tokens of the lexicon, or Han characters that no
// dictionary knows. Latin letters, digits left over, emoji and symbols are not speech.
bool isSpokenLiteral(std::string_view literal) {
    // Besides Han, only the Bopomofo and Bopomofo Extended blocks count as speech.
    return MandarinG2P::looksLikeHanzi(literal) ||
           text::containsScalar(literal, [](char32_t c) { return (c >= 0x3100 && c <= 0x312F) || (c >= 0x31A0 && c <= 0x31BF); });
}

// A reading that spells its erhua ("huār") becomes its syllable with the erhua flag.
MandarinPinyinNormalizer::Syllable withErhuaSpelling(MandarinPinyinNormalizer::Syllable syllable) {
    // The check on length and on "er" keeps the bare syllable "er" intact. For example, "huar"
    // becomes "hua" with erhua set.
    if (syllable.base.size() > 2 && syllable.base.back() == 'r' && syllable.base != "er") {
        syllable.base.pop_back();
        syllable.erhua = true;
    }
    return syllable;
}

} // namespace

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<MandarinG2pwModel> g2pw)
    : dict_(std::move(dict)), jiebaHmm_(std::move(jiebaHmm)), g2pw_(std::move(g2pw)) {}

// Here the HMM and the polyphone model are absent, so leftover Han runs are read character by
// character and the dictionary's first reading always stands. The other constructor starts with an
// empty lexicon.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon)
    : dict_(std::move(dict)), customLexicon_(std::move(customLexicon)) {}

bool MandarinG2P::looksLikeHanzi(std::string_view input) {
    return text::containsScalar(input, [](char32_t c) {
        return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
               (c >= 0x20000 && c <= 0x2FA1F) || c == 0x3007 || (c >= 0x30000 && c <= 0x3134F);
    });
}

std::string MandarinG2P::normalizeText(std::string_view input) {
    static const std::unordered_map<std::string, std::string> replacements{
        {"\uFF0C", ","},      {"\u3001", ","},      {"\u3002", "."},      {"\uFF01", "!"},
        {"\uFF1F", "?"},      {"\uFF1B", ";"},      {"\uFF1A", ":"},      {"\uFF08", "("},
        {"\uFF09", ")"},      {"\uFF0F", "/"},      {"\u300C", "\u201C"}, {"\u300E", "\u201C"},
        {"\u300D", "\u201D"}, {"\u300F", "\u201D"},
    };
    std::string out;
    bool inWhitespace = false;
    for (const std::string& character : text::graphemeClusters(input)) {
        // A cluster counts as whitespace only if it has a whitespace scalar and no other scalar.
        if (text::containsScalar(character, [](char32_t c) { return text::isWhitespace(c); }) &&
            !text::containsScalar(character, [](char32_t c) { return !text::isWhitespace(c); })) {
            // Leading whitespace adds nothing because `out` is still empty, and a trailing blank
            // is removed by the trim at the end.
            if (!inWhitespace && !out.empty()) out += ' ';
            inWhitespace = true;
            continue;
        }
        inWhitespace = false;
        const auto found = replacements.find(character);
        out += found == replacements.end() ? character : found->second;
    }
    return text::trimmingWhitespace(out);
}

MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string>& chars) const {
    SegmentResult result;
    auto& segments = result.segments;
    std::string literal;
    std::vector<std::string> run;
    std::size_t runStart = 0;
    // The limit is at least 2, so two-character phrases are always tried even when the dictionary
    // reports a smaller maximum.
    const std::size_t phraseLimit = static_cast<std::size_t>(std::max(dict_.maxPhraseCharCount, 2));

    const auto flushLiteral = [&] {
        if (literal.empty()) return;
        segments.emplace_back(Literal{std::move(literal)});
        literal.clear();
    };
    const auto flushHanziRun = [&] {
        if (run.empty()) return;
        // Characters gathered as a literal always come before the run, so they are emitted first
        // to keep text order.
        flushLiteral();
        std::vector<std::string> words;
        // The HMM splits the run into words. Without it, every character is its own word.
        if (jiebaHmm_) {
            words = jiebaHmm_->segment(joined(run, 0, run.size()));
        } else {
            words = run;
        }
        // Counts the clusters of the words already handled, so that `runStart + offset + j` gives
        // the character's index in `chars` when the words re-split into the run's clusters.
        std::size_t offset = 0;
        for (const std::string& word : words) {
            const std::vector<std::string> wordChars = text::graphemeClusters(word);
            const std::size_t k = wordChars.size();
            // Only words of two or more characters are looked up as phrases, and single characters
            // always go to the single-character table.
            const auto phrase = k > 1 ? dict_.phrases.find(mandarinTextKey(word)) : dict_.phrases.end();
            if (phrase != dict_.phrases.end()) {
                segments.emplace_back(Pinyin{phrase->second, static_cast<int>(k), word});
            } else {
                for (std::size_t j = 0; j < k; ++j) {
                    const auto single = dict_.singles.find(
                        static_cast<std::uint32_t>(firstScalar(mandarinTextKey(wordChars[j]))));
                    if (single != dict_.singles.end() && !single->second.empty()) {
                        if (single->second.size() > 1) {
                            // `segments.size()` is taken before the emplace, so it is the index
                            // the new segment will have.
                            result.polyphoneTargets.push_back({segments.size(), runStart + offset + j});
                        }
                        // The first reading is the default, and the polyphone model may replace it
                        // later.
                        segments.emplace_back(Pinyin{{single->second.front()}, 1, wordChars[j]});
                    } else {
                        // A character with no entry, or with an empty reading list, stays as
                        // literal text.
                        segments.emplace_back(Literal{wordChars[j]});
                    }
                }
            }
            offset += k;
        }
        run.clear();
    };

    for (std::size_t i = 0; i < chars.size();) {
        const std::string& c = chars[i];
        const bool punctuation = isPunctuation(c);
        // Punctuation and ASCII end the Han run, and ASCII clusters collect into one literal.
        // Other non-Han clusters, such as emoji, fall through into the run and become literals
        // there.
        if (punctuation || (!c.empty() && firstScalar(c) < 0x80)) {
            flushHanziRun();
            if (punctuation) {
                flushLiteral();
                segments.emplace_back(Punctuation{c});
            } else {
                literal += c;
            }
            ++i;
            continue;
        }
        // The user lexicon is checked before the dictionary, so the user's longest word wins at
        // this position.
        if (const auto match = customLexicon_.longestMatch(chars, i)) {
            flushHanziRun();
            flushLiteral();
            emitLexiconHit(match->tokens, segments);
            i += match->length;
            continue;
        }
        bool matched = false;
        if (chars.size() - i >= 2) {
            // Tries the longest candidate first. For example, with 5 characters left and a limit
            // of 4 it tries 4, 3 and then 2, and it stops at 2, so the unsigned counter never
            // wraps.
            for (std::size_t length = std::min(chars.size() - i, phraseLimit); length >= 2; --length) {
                const auto phrase = dict_.phrases.find(mandarinTextKey(joined(chars, i, length)));
                if (phrase == dict_.phrases.end()) continue;
                flushHanziRun();
                flushLiteral();
                segments.emplace_back(Pinyin{phrase->second, static_cast<int>(length), joined(chars, i, length)});
                i += length;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        // Records where the run begins in `chars`, which is needed for the polyphone positions.
        if (run.empty()) runStart = i;
        run.push_back(c);
        ++i;
    }
    // The run is flushed before the trailing literal, because a run flush also emits any earlier
    // literal first.
    flushHanziRun();
    flushLiteral();
    return result;
}

std::string MandarinG2P::phonemize(std::string_view input) const {
    // Numbers are spelled out before punctuation and whitespace are normalised.
    const std::string normalised = normalizeText(MandarinNumberNormalizer::normalize(input));
    if (normalised.empty()) throw ZezedoVezError::inputProcessingFailed("(empty input)");
    const std::vector<std::string> chars = text::graphemeClusters(normalised);
    SegmentResult result = segment(chars);

    if (g2pw_ && !result.polyphoneTargets.empty()) {
        std::vector<std::ptrdiff_t> positions;
        for (const auto& target : result.polyphoneTargets)
            positions.push_back(static_cast<std::ptrdiff_t>(target.charPos));
        try {
            const auto readings = g2pw_->disambiguate(chars, positions);
            for (const auto& target : result.polyphoneTargets) {
                const auto found = readings.find(target.charPos);
                if (found == readings.end()) continue;
                // Only targets the model returned are replaced, and the rest keep the dictionary's
                // first reading.
                result.segments[target.segmentIdx] =
                    BopomofoOverride{MandarinPolyphoneCatalog::toneDigitForm(found->second)};
            }
        } catch (const std::exception& failure) {
            logger().warning(std::string("g2pW disambiguation failed (") + failure.what() + ") \u2014 " +
                             "falling back to dict pick");
        }
    }

    std::string out;
    bool spoken = false; // a syllable or a raw token of the lexicon or the polyphone model
    std::vector<Syllable> pending;
    std::vector<bool> pendingSuffix; // the syllable is written 儿
    const auto flushPending = [&] {
        if (pending.empty()) return;
        // Erhua runs first, so the removed 儿 syllables never take part in tone sandhi.
        MandarinErhua::merge(pending, pendingSuffix);
        MandarinToneSandhi::apply(pending);
        for (const Syllable& syllable : pending) {
            if (const auto token =
                    MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua)) {
                out += *token;
                spoken = true;
            } else {
                logger().warning("Mandarin G2P dropped untranslatable syllable '" + syllable.base +
                                 std::to_string(syllable.tone) + "'");
            }
        }
        pending.clear();
        pendingSuffix.clear();
    };
    for (const Segment& segment : result.segments) {
        if (const auto* pinyin = std::get_if<Pinyin>(&segment)) {
            const std::vector<std::string> hanzi = text::graphemeClusters(pinyin->text);
            // Suffix flags are set only when readings and characters pair one to one; otherwise
            // the pairing is unknown and no syllable is marked as a suffix.
            const bool oneEach = hanzi.size() == pinyin->readings.size();
            for (std::size_t r = 0; r < pinyin->readings.size(); ++r) {
                pending.push_back(withErhuaSpelling(MandarinPinyinNormalizer::normalize(pinyin->readings[r])));
                pendingSuffix.push_back(oneEach && MandarinErhua::isErhuaSuffix(hanzi[r]));
            }
        } else if (const auto* syllables = std::get_if<Syllables>(&segment)) {
            // Lexicon syllables join the same pending run with false suffix flags, so sandhi
            // crosses the boundary between lexicon and dictionary syllables but these syllables
            // never merge as a suffix.
            pending.insert(pending.end(), syllables->syllables.begin(), syllables->syllables.end());
            pendingSuffix.resize(pending.size(), false);
        } else {
            flushPending();
            // Overrides always count as speech, literals count only if they are Han or bopomofo,
            // and punctuation never counts.
            spoken = spoken || std::holds_alternative<BopomofoOverride>(segment) ||
                     (std::holds_alternative<Literal>(segment) && isSpokenLiteral(std::get<Literal>(segment).text));
            std::visit(
                [&](const auto& value) {
                    // Appends the text of every alternative that has a text field; only
                    // Punctuation, Literal and BopomofoOverride reach this point.
                    if constexpr (requires { value.text; }) out += value.text;
                },
                segment);
        }
    }
    flushPending();
    // Output made only of punctuation or non-speech literals is rejected like empty input.
    if (!spoken) throw ZezedoVezError::inputProcessingFailed("(empty input)");
    return out;
}

} // namespace solvane
