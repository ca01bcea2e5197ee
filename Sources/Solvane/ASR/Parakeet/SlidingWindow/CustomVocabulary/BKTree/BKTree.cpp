/*
 * Builds the tree in one recursive pass and searches it without recursion. The constructor hands
 * build the indices of all terms. build makes the first member a node, sorts the rest into buckets
 * by their distance to it, and builds one child subtree per bucket. Nodes are appended to the flat
 * nodes_ vector, and children refer to them by index. search walks that vector with an explicit
 * stack, pruning children by distance.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"

#include "Solvane/Shared/StringUtils.hpp"

#include "Platform/Foundation/Text.hpp"

#include <algorithm>

namespace solvane {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms)
    : termCount_(static_cast<std::int64_t>(terms.size())) {
    // An empty list leaves nodes_ empty, so search returns without comparing anything.
    if (terms.empty()) return;
    nodes_.reserve(terms.size());
    std::vector<std::size_t> all(terms.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    build(std::move(all), terms);
}

std::size_t BKTree::build(std::vector<std::size_t> members, const std::vector<CustomVocabularyTerm>& terms) {
    // The index is taken before recursing, so each subtree's root precedes its descendants and the
    // first call yields index 0.
    const std::size_t index = nodes_.size();
    nodes_.push_back({terms[members.front()], terms[members.front()].textLowercased(), {}});
    // Later members go, in order, into the bucket of their distance to this node.
    std::map<std::int64_t, std::vector<std::size_t>> buckets;
    for (std::size_t i = 1; i < members.size(); ++i) {
        const std::int64_t distance = StringUtils::levenshteinDistance(nodes_[index].normalizedText,
                                                                       terms[members[i]].textLowercased());
        buckets[distance].push_back(members[i]);
    }
    for (auto& [distance, bucket] : buckets) {
        const std::size_t child = build(std::move(bucket), terms);
        nodes_[index].children.emplace(distance, child);
    }
    return index;
}

std::vector<BKTree::SearchResult> BKTree::search(const std::string& query, std::int64_t maxDistance) const {
    std::vector<SearchResult> results;
    if (nodes_.empty()) return results;
    const std::string lowered = foundation::text::lowercased(query);
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
        const Node& node = nodes_[stack.back()];
        stack.pop_back();
        const std::int64_t distance = StringUtils::levenshteinDistance(lowered, node.normalizedText);
        if (distance <= maxDistance) results.push_back({node.term, node.normalizedText, distance});
        // Triangle inequality: only subtrees whose key lies within the radius of this distance can hold a
        // match.
        const std::int64_t low = std::max<std::int64_t>(0, distance - maxDistance);
        const std::int64_t high = distance + maxDistance;
        if (low > high) continue;
        for (auto it = node.children.lower_bound(low); it != node.children.end() && it->first <= high; ++it)
            stack.push_back(it->second);
    }
    return results;
}

} // namespace solvane
