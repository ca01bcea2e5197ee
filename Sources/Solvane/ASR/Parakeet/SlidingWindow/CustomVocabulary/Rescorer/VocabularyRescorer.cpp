/*
 * Setup and text helpers for the vocabulary rescorer. create validates the configuration before
 * loading the CTC tokenizer, and the constructor validates it again. Free functions recognise and
 * strip the word-start marker of tokenizer pieces. normalizeForSimilarity gives the comparison
 * form that buildVocabularyNormalizedSet and buildNormalizedForms share, stringSimilarity scores
 * two spellings by edit distance, and preserveCapitalization carries a capital first letter over
 * to a replacement. Two stopword tables are built once and returned by reference.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Solvane/Shared/StringUtils.hpp"

#include "Platform/Foundation/Text.hpp"

#include <algorithm>

namespace solvane {

namespace {

// The word-start marker of tokenizer pieces, as its UTF-8 bytes.
constexpr std::string_view wordMarker = "\xE2\x96\x81"; // U+2581

// Counts runs of non-space bytes, and only ' ' separates runs, which matches what
// normalizeForSimilarity emits. For example, "new york" gives 2 and " a  b " gives 2.
std::int64_t wordCountOf(std::string_view form) {
    std::int64_t count = 0;
    bool inWord = false;
    for (const char c : form) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

} // namespace

// A piece starts a word if it begins with the marker or with a plain space.
bool isWordBoundary(std::string_view text) {
    return text.starts_with(wordMarker) || text.starts_with(' ');
}

// Only one prefix is removed, and the marker is checked first. For example, "▁▁x" becomes "▁x".
std::string stripWordBoundaryPrefix(std::string_view text) {
    if (text.starts_with(wordMarker)) return std::string(text.substr(wordMarker.size()));
    if (text.starts_with(' ')) return std::string(text.substr(1));
    return std::string(text);
}

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config,
                                       bool useBKTree, std::optional<BKTree> bkTree)
    : logger_("VocabularyRescorer"), spotter_(std::move(spotter)), vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)), useBKTree_(useBKTree), bkTree_(std::move(bkTree)),
      bkTreeMaxDistance_(ContextBiasingConstants::bkTreeMaxDistance), config_(std::move(config)) {
    // Validating here means every rescorer built through this constructor holds a checked
    // configuration, whether or not create was used.
    config_.validate();
}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    // A configuration that would make every weight infinite fails before any file is read.
    config.validate();
    // Without a directory, the tokenizer's default load is used.
    auto tokenizer = ctcModelDirectory ? CtcTokenizer::load(*ctcModelDirectory) : CtcTokenizer::load();
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer),
                              std::move(config), ContextBiasingConstants::useBkTree, std::nullopt);
}

std::vector<WordTiming> VocabularyRescorer::buildWordTimings(const std::vector<TokenTiming>& from) const {
    return solvane::buildWordTimings(from);
}

// Lower-cases the text and keeps letters, digits, apostrophes and hyphens. Each run of space, tab
// or LF becomes one space, and every other character is dropped without leaving a separator. For
// example, "Hello,  World!" becomes "hello world" and "A.B" becomes "ab".
std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
    const std::string lower = foundation::text::lowercased(text);
    std::string out;
    out.reserve(lower.size());
    bool afterSeparator = true;
    for (std::size_t offset = 0; offset < lower.size();) {
        const std::size_t begin = offset;
        const char32_t c = foundation::text::nextScalar(lower, offset);
        if (foundation::text::isAlphanumeric(c) || c == U'\'' || c == U'-') {
            out.append(lower, begin, offset - begin);
            afterSeparator = false;
        } else if (c == U' ' || c == U'\t' || c == U'\n') {
            // afterSeparator starts true, so leading separators add nothing, and a run of
            // separators yields a single space.
            if (!afterSeparator) out += ' ';
            afterSeparator = true;
        }
    }
    // Trimming removes the single space left when the text ends in separators.
    return foundation::text::trimmingWhitespace(out);
}

// Similarity is 1 minus the edit distance over the longer grapheme count. For example,
// "kubernetes" against "kubernetis" gives distance 1 and length 10, so 0.9.
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    const std::string first = foundation::text::lowercased(a);
    const std::string second = foundation::text::lowercased(b);
    const std::size_t longer =
        std::max(foundation::text::graphemeCount(first), foundation::text::graphemeCount(second));
    // Two empty strings count as identical, and the guard also avoids dividing by zero.
    if (longer == 0) return 1.0f;
    const int distance = StringUtils::levenshteinDistance(first, second);
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

std::string VocabularyRescorer::preserveCapitalization(std::string_view original,
                                                       std::string_view replacement) const {
    // If either side is empty, the replacement is returned unchanged.
    if (original.empty() || replacement.empty()) return std::string(replacement);
    std::size_t offset = 0;
    const char32_t first = foundation::text::nextScalar(original, offset);
    offset = 0;
    const char32_t replacementFirst = foundation::text::nextScalar(replacement, offset);
    // Only an upper-case first letter is carried over. "Cooper" with "kuper" gives "Kuper", while
    // "cooper" with "Kubernetes" stays "Kubernetes".
    if (foundation::text::isUppercase(first) && foundation::text::isLowercase(replacementFirst))
        return foundation::text::uppercasingFirstGrapheme(replacement);
    return std::string(replacement);
}

// Holds the normalised text and aliases of every term. Empty forms are skipped, and spellings that
// normalise alike collapse into one entry.
std::unordered_set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
    std::unordered_set<std::string> set;
    const auto add = [&set](const std::string& text) {
        std::string form = normalizeForSimilarity(text);
        if (!form.empty()) set.insert(std::move(form));
    };
    for (const CustomVocabularyTerm& term : vocabulary_.terms) {
        add(term.text());
        if (term.aliases())
            for (const std::string& alias : *term.aliases())
                add(alias);
    }
    return set;
}

std::vector<rescoring::NormalizedForm>
VocabularyRescorer::buildNormalizedForms(const CustomVocabularyTerm& term) const {
    // The spellings are the term's text, then the aliases of every term with the same lower-cased
    // text (this term included), then this term's own aliases again. The duplicate check below
    // drops the repeats.
    std::vector<std::string> spellings{term.text()};
    for (const CustomVocabularyTerm& other : vocabulary_.terms)
        if (other.textLowercased() == term.textLowercased() && other.aliases())
            spellings.insert(spellings.end(), other.aliases()->begin(), other.aliases()->end());
    if (term.aliases()) spellings.insert(spellings.end(), term.aliases()->begin(), term.aliases()->end());

    std::vector<NormalizedForm> forms;
    for (const std::string& spelling : spellings) {
        std::string form = normalizeForSimilarity(spelling);
        if (form.empty()) continue;
        // A linear scan keeps the first occurrence of each form, so forms stay in spelling order.
        // For example, terms "Kubernetes" (alias "k8s") and "kubernetes" (alias "cube") give
        // "kubernetes", "k8s", "cube".
        if (std::any_of(forms.begin(), forms.end(),
                        [&](const NormalizedForm& f) { return f.normalized == form; }))
            continue;
        const std::int64_t words = wordCountOf(form);
        forms.push_back({std::move(form), words});
    }
    return forms;
}

const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    // A function-local static is built once on first use; C++ makes that initialisation
    // thread-safe.
    static const std::unordered_set<std::string> set{
        "a",      "an",      "the",   "some",  "any",  "no",   "every", "each",    "all",   "and",   "or",
        "but",    "so",      "if",    "then",  "than", "as",   "in",    "on",      "at",    "to",    "for",
        "of",     "with",    "by",    "from",  "up",   "down", "out",   "about",   "into",  "over",  "after",
        "before", "between", "under", "is",    "are",  "was",  "were",  "be",      "been",  "being", "am",
        "have",   "has",     "had",   "do",    "does", "did",  "will",  "would",   "can",   "could", "go",
        "goes",   "went",    "come",  "comes", "came", "get",  "got",   "take",    "took",  "make",  "made",
        "say",    "said",    "see",   "saw",   "know", "knew", "think", "thought", "i",     "you",   "he",
        "she",    "it",      "we",    "they",  "me",   "him",  "her",   "us",      "them",  "my",    "your",
        "his",    "its",     "our",   "their", "this", "that", "these", "those",   "who",   "what",  "which",
        "where",  "when",    "how",   "why",   "just", "also", "only",  "even",    "still", "now",   "here",
        "there",  "very",    "well",  "back",  "way",  "own",  "new",   "old",     "good",  "great", "first",
        "last"};
    return set;
}

const std::unordered_set<std::string>& VocabularyRescorer::multiWordStopwords() {
    // The stopwords without the common verbs and the adverbs and adjectives that often belong to names.
    static const std::unordered_set<std::string> set{
        "a",      "an",      "the",   "some", "any",  "no",    "every", "each",  "all",   "and",   "or",
        "but",    "so",      "if",    "then", "than", "as",    "in",    "on",    "at",    "to",    "for",
        "of",     "with",    "by",    "from", "up",   "down",  "out",   "about", "into",  "over",  "after",
        "before", "between", "under", "is",   "are",  "was",   "were",  "be",    "been",  "being", "am",
        "have",   "has",     "had",   "do",   "does", "did",   "will",  "would", "can",   "could", "i",
        "you",    "he",      "she",   "it",   "we",   "they",  "me",    "him",   "her",   "us",    "them",
        "my",     "your",    "his",   "its",  "our",  "their", "this",  "that",  "these", "those", "who",
        "what",   "which",   "where", "when", "how",  "why"};
    return set;
}

} // namespace solvane
