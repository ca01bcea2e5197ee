// A Burkhard-Keller tree over vocabulary terms: their lower-cased texts with the edit distance in
// user-perceived characters, so that terms within a few edits of a word are found without comparing every
// term. Built once from a list and immutable afterwards.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace solvane {

class BKTree {
  public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::int64_t distance = 0;
    };

    // Every term becomes one node, also terms with equal texts (at distance 0 below the first).
    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // The terms within `maxDistance` edits of the lower-cased query. Children are visited in order of their
    // distance key, so the order of the results is repeatable; a negative radius finds nothing.
    std::vector<SearchResult> search(const std::string& query, std::int64_t maxDistance) const;

    bool isEmpty() const { return nodes_.empty(); }
    std::int64_t count() const { return termCount_; }

  private:
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::map<std::int64_t, std::size_t> children; // edit distance to this node -> node index
    };

    // Builds the subtree of `members` (indices into the terms; the first is its root) and returns the root's
    // index.
    std::size_t build(std::vector<std::size_t> members, const std::vector<CustomVocabularyTerm>& terms);

    std::vector<Node> nodes_; // nodes_[0] is the root
    std::int64_t termCount_ = 0;
};

} // namespace solvane
