/*
 * Implements the language guard's rules on UTF-8 text through the platform's Unicode helpers:
 * scalar-range tests for scripts, grapheme-cluster splitting into words, and NFC lookups in three
 * function-word sets built once from the word lists. openingRepairReason classifies an opening,
 * hasEnoughOpeningAudio says when that verdict may be acted on, and shouldKeepEnglishRepair weighs
 * an English re-reading against the multilingual text. isUnsupportedLanguageTag checks a tag's
 * root against the allowed roots.
 */
#include "OndrelNemotronCore/LanguageGuard.hpp"

#include "Platform/Foundation/Text.hpp"

#include <unordered_set>

namespace ondrel_nemotron {

// Any value other than englishInDevanagari maps to "unsupportedScript"; the two names round-trip
// through OpeningRepairReasonFromRawValue, which gives nullopt for any other string.
std::string_view rawValue(OpeningRepairReason reason) {
    return reason == OpeningRepairReason::englishInDevanagari ? "englishInDevanagari" : "unsupportedScript";
}

std::optional<OpeningRepairReason> OpeningRepairReasonFromRawValue(std::string_view raw) {
    if (raw == "englishInDevanagari") return OpeningRepairReason::englishInDevanagari;
    if (raw == "unsupportedScript") return OpeningRepairReason::unsupportedScript;
    return std::nullopt;
}

namespace LanguageGuard {

namespace {

using WordSet = std::unordered_set<std::string>;

namespace text = foundation::text;

// U+0900 to U+097F, the Devanagari block only; Devanagari Extended is not counted.
bool isDevanagariScalar(char32_t c) {
    return c >= 0x0900 && c <= 0x097F;
}

// U+0080 to U+00BF is left out of the supported ranges, so those scalars fall through to the
// letter, mark and inverted-mark test in containsUnsupportedScript.
bool isSupportedScalar(char32_t c) {
    return c <= 0x007F || (c >= 0x00C0 && c <= 0x024F) || isDevanagariScalar(c) ||
           (c >= 0x1E00 && c <= 0x1EFF);
}

WordSet makeSet(const std::vector<std::string_view>& list) {
    WordSet set;
    for (auto word : list)
        set.emplace(word);
    return set;
}

// Membership by canonical equivalence: the lists are NFC, so the piece is compared in NFC.
bool contains(const WordSet& set, std::string_view word) {
    return set.count(text::nfc(word)) != 0;
}

// Each set is built once on first use; C++ runs a static local's initialiser only once, even with
// concurrent callers.
const WordSet& hindiFunctionWords() {
    static const WordSet set = makeSet(hindiFunctionWordList());
    return set;
}
const WordSet& englishFunctionWordsInDevanagari() {
    static const WordSet set = makeSet(englishFunctionWordInDevanagariList());
    return set;
}
const WordSet& englishFunctionWords() {
    static const WordSet set = makeSet(englishFunctionWordList());
    return set;
}

bool isPunctuationOrSymbol(char32_t c) {
    return text::isPunctuation(c) || text::isSymbol(c);
}

// Full lower-casing, then punctuation (P) and symbols (S) trimmed from both ends.
std::string lowerAndTrimPunctuation(std::string_view piece) {
    return text::trimming(text::lowercased(piece), isPunctuationOrSymbol);
}

// Separators of every kind (Z) and the line breaks: the White_Space property without the tab.
bool isTagSpace(char32_t c) {
    return c != U'\t' && text::isWhitespace(c);
}

} // namespace

bool hasLatin(std::string_view text) {
    // Only ASCII letters count; accented Latin such as é does not.
    return text::containsScalar(text,
                                [](char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

bool hasDevanagari(std::string_view text) {
    return text::containsScalar(text, isDevanagariScalar);
}

bool containsUnsupportedScript(std::string_view text) {
    return text::containsScalar(text, [](char32_t c) {
        if (isSupportedScalar(c)) return false;
        // Outside the supported ranges only letters, marks and the inverted exclamation and
        // question marks count, so emoji or foreign punctuation alone never flag a text.
        return text::isLetter(c) || text::isMark(c) || c == 0x00A1 || c == 0x00BF;
    });
}

std::vector<std::string> devanagariWords(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    // Clusters are joined while they hold Devanagari, and any other cluster ends the piece: "नहीं,
    // ok है" gives the two pieces "नहीं" and "है".
    for (const auto& cluster : text::graphemeClusters(text)) {
        if (hasDevanagari(cluster)) {
            current += cluster;
        } else if (!current.empty()) {
            pieces.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    for (const auto& cluster : text::graphemeClusters(text)) {
        std::size_t offset = 0;
        // A cluster counts as a break when its first scalar is whitespace, and runs of spaces
        // yield no empty pieces.
        if (text::isWhitespace(text::nextScalar(cluster, offset))) {
            if (!current.empty()) pieces.push_back(std::move(current));
            current.clear();
        } else {
            current += cluster;
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

std::optional<OpeningRepairReason> openingRepairReason(std::string_view text) {
    // An unsupported script wins at once, before any word counting.
    if (containsUnsupportedScript(text)) return OpeningRepairReason::unsupportedScript;
    const auto pieces = devanagariWords(text);
    // With fewer than four Devanagari pieces there is too little text to judge.
    if (pieces.size() < 4) return std::nullopt;
    std::size_t hindi = 0, english = 0;
    for (const auto& piece : pieces) {
        if (contains(hindiFunctionWords(), piece)) ++hindi;
        if (contains(englishFunctionWordsInDevanagari(), piece)) ++english;
    }
    // Hindi 0 and English 2 gives englishInDevanagari, as does Hindi 1 and English 3; Hindi 2 and
    // English 5 gives none. A piece found in both lists counts for both.
    if ((hindi == 0 && english > 1) || (english > 2 && hindi < 2))
        return OpeningRepairReason::englishInDevanagari;
    return std::nullopt;
}

bool hasEnoughOpeningAudio(OpeningRepairReason reason, std::int64_t frameCount, double sampleRate) {
    // englishInDevanagari may act at once, whatever the frame count.
    if (reason == OpeningRepairReason::englishInDevanagari) return true;
    // The negated comparison also rejects NaN.
    if (!(sampleRate > 0)) return false;
    // The threshold truncates: 16000 Hz × 2.0 s gives 32000 frames.
    const auto threshold = static_cast<std::int64_t>(sampleRate * unsupportedScriptDecisionSeconds);
    return frameCount >= threshold;
}

bool shouldKeepEnglishRepair(std::string_view primary, std::string_view candidate,
                             OpeningRepairReason reason) {
    // For englishInDevanagari the primary text must still be Devanagari with no ASCII letters, or
    // the repair is refused.
    if (reason == OpeningRepairReason::englishInDevanagari && (!hasDevanagari(primary) || hasLatin(primary)))
        return false;
    if (candidate.empty() || hasDevanagari(candidate) || containsUnsupportedScript(candidate)) return false;
    const std::size_t primaryWords = words(primary).size();
    std::vector<std::string> mapped;
    for (const auto& piece : words(candidate))
        mapped.push_back(lowerAndTrimPunctuation(piece));
    const std::size_t candidateWords = mapped.size();
    if (candidateWords <= 2) return false;
    // The candidate needs at least three words and at least half the primary's count: 3 candidate
    // words against 7 primary words is refused (6 < 7), while against 6 it goes on to the word
    // check.
    if (primaryWords != 0 && 2 * candidateWords < primaryWords) return false;
    for (const auto& word : mapped)
        if (contains(englishFunctionWords(), word)) return true;
    return false;
}

bool isUnsupportedLanguageTag(const std::optional<std::string>& tag,
                              const std::set<std::string>& allowedLanguageRoots) {
    // A missing tag counts as supported, and so does one that is empty after trimming.
    if (!tag) return false;
    // Whitespace except tabs is trimmed before lower-casing: " HI-in " gives the root "hi".
    const std::string lowered = text::lowercased(text::trimming(*tag, isTagSpace));
    if (lowered.empty()) return false;
    const std::size_t rootStart = lowered.find_first_not_of('-');
    if (rootStart == std::string::npos) return false; // hyphens alone: no root
    // Leading hyphens are skipped, so "-en-US" has the root "en". With no later hyphen, npos minus
    // rootStart makes substr take the rest of the string.
    const std::string root = lowered.substr(rootStart, lowered.find('-', rootStart) - rootStart);
    return allowedLanguageRoots.count(root) == 0;
}

} // namespace LanguageGuard

} // namespace ondrel_nemotron
