// Turns one chunk of text into the text models' input: compatibility decomposition, emoji and decorative
// symbols removed, punctuation and spacing cleaned, a closing period, language tags, and every Unicode scalar
// mapped to a model id through the unicode indexer (element n is the id of code point n), in a fixed row of
// 128 ids with its mask.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace solvane {

class Supertonic3UnicodeProcessor {
  public:
    struct Encoded {
        std::vector<std::vector<std::int64_t>> ids;        // one row of 128 ids per text; 0 past the text
        std::vector<std::vector<std::vector<float>>> mask; // per text, one row of 128 (shape [1, 128])
    };

    explicit Supertonic3UnicodeProcessor(std::vector<std::int64_t> indexer) : indexer_(std::move(indexer)) {}

    // One row per (text, language) pair; the lists have the same length. A scalar past the indexer gets -1,
    // scalars after the 128th are dropped. Throws Supertonic3Error(unsupportedLanguage) for a code that is
    // not one of the available languages (compared exactly).
    Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

    // The normalised text wrapped in "<lang>" and "</lang>".
    static std::string preprocess(std::string_view text, std::string_view lang);
    // Per length, one row of maxLen floats: 1 at the first min(length, maxLen) positions, 0 after.
    static std::vector<std::vector<std::vector<float>>> mask(const std::vector<std::int64_t>& lengths,
                                                             int maxLen);

    const std::vector<std::int64_t>& indexer() const { return indexer_; }

  private:
    std::vector<std::int64_t> indexer_;
};

} // namespace solvane
