/*
 * Binds the native normaliser's C functions once, from the process's own symbols, and routes every
 * call through them. When a function is missing or returns null, the input text comes back
 * instead. Sentence normalisation first passes the text through filterAmbiguousWords. It then uses
 * the max-span, sentence or plain function, the first of those found in that order. Each returned
 * string is copied and then freed through adopt. Rule calls go straight to the library; when their
 * function is absent they do nothing, or report false or zero.
 */
#include "Solvane/ITN/TextNormalizer.hpp"

#include "Platform/Foundation/Text.hpp"

#include <algorithm>
#include <array>
#include <dlfcn.h>
#include <vector>

namespace solvane {

namespace {

// Words the normaliser may turn into symbols ("period" into "."): when one is present the text goes on with
// its spaces tidied, so the library sees one space between words.
constexpr std::array<std::string_view, 9> ambiguousWords{"period", "dash",  "colon", "pipe",   "slash",
                                                         "dot",    "plus", "hash",  "percent"};

// Splits on single spaces and drops the empty pieces that leading, trailing or repeated spaces
// leave. For example, "  five  percent " gives {"five", "percent"}; "percent" matches once
// lowercased, so the result is "five percent". Without a match, the text comes back byte for byte
// with its spacing kept.
std::string filterAmbiguousWords(std::string_view text) {
    std::vector<std::string_view> pieces;
    // begin may equal text.size(). On that last pass no space is found, end is clamped to the
    // size, nothing is pushed, and begin moves past the end to stop the loop.
    for (std::size_t begin = 0; begin <= text.size();) {
        const std::size_t end = std::min(text.find(' ', begin), text.size());
        if (end > begin) pieces.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    bool ambiguous = false;
    for (const auto piece : pieces) {
        const std::string lower = foundation::text::lowercased(piece);
        if (std::find(ambiguousWords.begin(), ambiguousWords.end(), lower) != ambiguousWords.end()) ambiguous = true;
    }
    if (!ambiguous) return std::string(text);
    std::string joined;
    for (const auto piece : pieces) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return joined;
}

// Casts dlsym's untyped result to the wanted function pointer type; a symbol that is not found
// yields nullptr.
template <typename Fn> Fn lookUp(void* handle, const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

} // namespace

const TextNormalizer& TextNormalizer::shared() {
    static const TextNormalizer instance;
    return instance;
}

TextNormalizer::TextNormalizer() {
    // The program's own symbol space: the executable and every library loaded with global symbols. The
    // handle stays open for the life of the process.
    void* handle = dlopen(nullptr, RTLD_NOW);
    // Every early return leaves all pointers null and isNativeAvailable_ false, so each operation
    // falls back to its input.
    if (handle == nullptr) return;
    const auto normalize = lookUp<NormalizeFn>(handle, "nemo_normalize");
    const auto freeString = lookUp<FreeStringFn>(handle, "nemo_free_string");
    const auto version = lookUp<VersionFn>(handle, "nemo_version");
    // Normalise, free and version are required together; none of the three is stored unless all
    // are found.
    if (normalize == nullptr || freeString == nullptr || version == nullptr) return;
    nemoNormalize_ = normalize;
    nemoFreeString_ = freeString;
    nemoVersion_ = version;
    // The remaining functions are optional; each may stay null, and every caller checks its own
    // pointer.
    nemoNormalizeSentence_ = lookUp<NormalizeFn>(handle, "nemo_normalize_sentence");
    nemoNormalizeSentenceMaxSpan_ = lookUp<NormalizeMaxSpanFn>(handle, "nemo_normalize_sentence_with_max_span");
    nemoAddRule_ = lookUp<AddRuleFn>(handle, "nemo_add_rule");
    nemoRemoveRule_ = lookUp<RemoveRuleFn>(handle, "nemo_remove_rule");
    nemoClearRules_ = lookUp<ClearRulesFn>(handle, "nemo_clear_rules");
    nemoRuleCount_ = lookUp<RuleCountFn>(handle, "nemo_rule_count");
    isNativeAvailable_ = true;
}

// text must be non-null; both callers test the library's result before passing it in.
std::string TextNormalizer::adopt(char* text) const {
    std::string copy(text);
    nemoFreeString_(text);
    return copy;
}

std::string TextNormalizer::normalize(std::string_view text) const {
    // Plain normalisation skips the ambiguous-word pre-pass and sends the text exactly as given.
    if (!isNativeAvailable_ || nemoNormalize_ == nullptr || nemoFreeString_ == nullptr) return std::string(text);
    const std::string input(text);
    char* result = nemoNormalize_(input.c_str());
    return result != nullptr ? adopt(result) : input;
}

std::string TextNormalizer::sentencePath(std::string_view text, std::optional<std::uint32_t> maxSpanTokens) const {
    if (!isNativeAvailable_) return std::string(text);
    const std::string input = filterAmbiguousWords(text);
    // Without the free function, no library result could be released, so the pre-processed text is
    // returned and no library function is called.
    if (nemoFreeString_ == nullptr) return input;
    char* result = nullptr;
    // A span limit is honoured only when the max-span function exists; otherwise it is ignored and
    // the sentence function, then the plain one, is tried.
    if (maxSpanTokens && nemoNormalizeSentenceMaxSpan_ != nullptr)
        result = nemoNormalizeSentenceMaxSpan_(input.c_str(), *maxSpanTokens);
    else if (nemoNormalizeSentence_ != nullptr)
        result = nemoNormalizeSentence_(input.c_str());
    else if (nemoNormalize_ != nullptr)
        result = nemoNormalize_(input.c_str());
    return result != nullptr ? adopt(result) : input;
}

std::string TextNormalizer::normalizeSentence(std::string_view text) const {
    return sentencePath(text, std::nullopt);
}

std::string TextNormalizer::normalizeSentence(std::string_view text, std::uint32_t maxSpanTokens) const {
    return sentencePath(text, maxSpanTokens);
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    std::string text = sentencePath(result.text, std::nullopt);
    // A text equal to the input, as when the library is absent, returns the original result with
    // its metrics. Spaces collapsed by the pre-pass alone already count as a change.
    if (text == result.text) return result;
    ASRResult changed = result;
    changed.text = std::move(text);
    changed.performanceMetrics.reset();
    return changed;
}

void TextNormalizer::addRule(std::string_view spoken, std::string_view written) const {
    // The temporary std::strings give NUL-terminated copies of the views and live until the call
    // returns.
    if (nemoAddRule_ != nullptr) nemoAddRule_(std::string(spoken).c_str(), std::string(written).c_str());
}

bool TextNormalizer::removeRule(std::string_view spoken) const {
    // A non-zero reply means the rule was removed; an absent function reports false.
    return nemoRemoveRule_ != nullptr && nemoRemoveRule_(std::string(spoken).c_str()) != 0;
}

void TextNormalizer::clearRules() const {
    if (nemoClearRules_ != nullptr) nemoClearRules_();
}

std::int64_t TextNormalizer::ruleCount() const {
    // The library's unsigned count is widened to int64; it is 0 when the function is absent.
    return nemoRuleCount_ != nullptr ? static_cast<std::int64_t>(nemoRuleCount_()) : 0;
}

std::optional<std::string> TextNormalizer::version() const {
    if (!isNativeAvailable_ || nemoVersion_ == nullptr) return std::nullopt;
    // The version text is copied and is never passed to the free function.
    const char* text = nemoVersion_();
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

} // namespace solvane
