// A loaded custom vocabulary: the cleaned terms in file order and the thresholds the boosting stages read.
// Loads both file forms, the JSON document and the plain list of "term: alias, alias" lines.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcModelVariant.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace solvane {

// A vocabulary file in neither documented form. what() is "<file>: <what is wrong, in words>".
class VocabularyFileError : public std::runtime_error {
  public:
    VocabularyFileError(const std::filesystem::path& file, const std::string& reason)
        : std::runtime_error(file.string() + ": " + reason) {}
};

struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = ContextBiasingConstants::defaultAlpha;
    float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;
    float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
    float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
    std::int64_t minTermLength = ContextBiasingConstants::defaultMinTermLength;

    // Either form: a file whose first byte other than space, tab, CR and LF (after one UTF-8 byte-order mark)
    // is "{" is JSON, anything else (an empty file too) the text form. A file that is JSON of another shape
    // (an array, a string), or a JSON object that is not the vocabulary's, is in neither form: it throws
    // VocabularyFileError saying what is wrong, and so does JSON that does not parse. Read errors as `load`.
    static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& file);
    // The JSON form. Each term's clean-up warnings and each skipped term are logged ("CustomVocabulary").
    // Throws std::system_error when the file cannot be read, foundation::json::ParseError when it is not
    // JSON, and nlohmann::json exceptions when it does not have the vocabulary's shape.
    static CustomVocabularyContext load(const std::filesystem::path& file);
    // The text form: weight 10 for every term, default thresholds, nothing logged. Throws std::system_error
    // when the file cannot be read or is not UTF-8.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);

    // The CTC models of the variant (fetched into their default folder when missing, then loaded), the
    // vocabulary file of either form, and every term's `ctcTokenIds` from the tokenizer beside the models
    // (with the word-boundary marker); supplied `tokenIds` are dropped, aliases kept. A term of more tokens
    // than `maxTermTokens` throws VocabularyFileError naming it; other errors pass unchanged.
    struct WithCtcTokens;
    // The CTC frames of the longest window (15 s of 1,280-sample frames): no term longer is ever emitted.
    static constexpr std::int64_t maxTermTokens = 188;
    static WithCtcTokens loadWithCtcTokens(const std::string& path, CtcModelVariant ctcVariant);

    bool operator==(const CustomVocabularyContext&) const = default;

  private:
    struct Sanitized {
        std::string sanitized;
        std::vector<std::string> warnings;
    };
    static Sanitized sanitizeVocabularyTerm(const std::string& term);
    static std::optional<std::vector<std::string>> sanitizedAliases(const std::vector<std::string>& aliases);
};

} // namespace solvane
