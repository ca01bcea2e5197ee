#include "RescorerFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace solvane;
using namespace solvane::rescorer_test;

namespace {

using Access = VocabularyRescorerTestAccess;

struct Found {
    std::string term;
    float similarity;
    std::int64_t span;
};

void expectCandidates(const std::vector<VocabularyRescorer::CandidateMatch>& got,
                      const std::vector<Found>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].term.text(), want[i].term);
        EXPECT_NEAR(got[i].similarity, want[i].similarity, 1e-5f);
        EXPECT_EQ(got[i].spanLength, want[i].span);
    }
}

TEST(CandidateMatching, LinearScanGluesWordsForOneWordTermsAndPhrasesForOthers) {
    const CustomVocabularyContext vocabulary{
        {term("Kubernetes"), term("abc"), term("New York"), term("kubernetis", Ids{0}, std::nullopt, 0.9f)}};
    const auto rescorer = Access::make(vocabulary, pieceTokenizer());
    // Glued "kubernetes" is span 2; the word alone reaches the threshold exactly; glued with "cluster" (17
    // characters) it scores (1 - 7/17) x sqrt(10/17), about 0.45, and is left out.
    expectCandidates(rescorer.findCandidateTermsForWord("kuber", {"netes", "cluster"}, 0.5f, std::nullopt),
                     {{"Kubernetes", 1.0f, 2}, {"kubernetis", 0.9f, 2}, {"Kubernetes", 0.5f, 1}});
    // Three one-letter words glue to only 3 characters: never compared (it would match "abc" fully).
    expectCandidates(rescorer.findCandidateTermsForWord("a", {"b", "c"}, 0.5f, std::nullopt),
                     {{"abc", (2.0f / 3.0f) * std::sqrt(2.0f / 3.0f), 2}});
    // A multi-word term is compared with phrases only.
    expectCandidates(rescorer.findCandidateTermsForWord("new", {"york", "city"}, 0.5f, std::nullopt),
                     {{"New York", 1.0f, 2}, {"New York", 1.0f - 5.0f / 13.0f, 3}});
    EXPECT_TRUE(rescorer.findCandidateTermsForWord("new", {}, 0.5f, std::nullopt).empty());
    EXPECT_TRUE(rescorer.findCandidateTermsForWord("", {"kubernetes"}, 0.0f, std::nullopt).empty());
    // A term's own threshold holds whatever the call's: 0.9 passes, 0.8 does not.
    expectCandidates(rescorer.findCandidateTermsForWord("kubernetzs", {}, 0.5f, std::nullopt),
                     {{"Kubernetes", 0.9f, 1}, {"kubernetis", 0.9f, 1}});
    expectCandidates(rescorer.findCandidateTermsForWord("kubernezzs", {}, 0.5f, std::nullopt),
                     {{"Kubernetes", 0.8f, 1}});
}

TEST(CandidateMatching, EqualSimilaritiesKeepVocabularyOrderAndLongerSpansFirst) {
    const CustomVocabularyContext vocabulary{{term("kubx"), term("kuby"), term("abab")}};
    const auto rescorer = Access::make(vocabulary, pieceTokenizer());
    expectCandidates(rescorer.findCandidateTermsForWord("kube", {}, 0.7f, std::nullopt),
                     {{"kubx", 0.75f, 1}, {"kuby", 0.75f, 1}});
    // "ab" + "ab" glued equals the term (1.0, span 2); "abab" alone would need the same word twice.
    const CustomVocabularyContext tied{{term("abcd"), term("ab")}};
    expectCandidates(
        Access::make(tied, pieceTokenizer()).findCandidateTermsForWord("ab", {"cd"}, 0.9f, std::nullopt),
        {{"abcd", 1.0f, 2}, {"ab", 1.0f, 1}});
}

TEST(BKTreeSearch, FindsTermsWithinTheRadius) {
    const BKTree tree({term("kubernetes"), term("kubectl"), term("docker"), term("Kubernetes")});
    EXPECT_EQ(tree.count(), 4);
    const auto found = tree.search("Kubernete", 1);
    ASSERT_EQ(found.size(), 2u); // equal texts both live in the tree (the second at key 0 of the first)
    for (const auto& result : found) {
        EXPECT_EQ(result.normalizedText, "kubernetes");
        EXPECT_EQ(result.distance, 1);
    }
    EXPECT_EQ(found[0].term.text(), "kubernetes");
    EXPECT_EQ(found[1].term.text(), "Kubernetes");
    EXPECT_TRUE(tree.search("Kubernete", 0).empty());
    EXPECT_TRUE(tree.search("kubernetes", -1).empty());
    EXPECT_EQ(tree.search("kubectl", 0).size(), 1u);
    EXPECT_EQ(tree.search("xubectx", 2).front().term.text(), "kubectl");

    const BKTree empty({});
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_TRUE(empty.search("kubernetes", 3).empty());
}

TEST(BKTreeSearch, CandidateSearchRadiusFollowsTheFloor) {
    // Radius min(3, trunc((1 - min(0.55, 0.5)) x max(n, 3))): 3 for 8 characters, 1 for 2. Terms with their
    // own low threshold show what the tree reached.
    const CustomVocabularyContext vocabulary{
        {term("abcdexyz", Ids{0}, std::nullopt, 0.0f), term("abcdwxyz", Ids{0}, std::nullopt, 0.0f),
         term("abx", Ids{0}, std::nullopt, 0.0f), term("axxx", Ids{0}, std::nullopt, 0.0f)}};
    const auto tree =
        Access::make(vocabulary, pieceTokenizer(), VocabularyRescorer::Config::defaults(), true);
    expectCandidates(tree.findCandidateTermsForWord("abcdefgh", {}, 0.55f, 0.5f), {{"abcdexyz", 0.625f, 1}});
    expectCandidates(tree.findCandidateTermsForWord("ab", {}, 0.55f, 0.5f), {{"abx", 2.0f / 3.0f, 1}});
    // Without a tree every term is scanned.
    const auto scan = Access::make(vocabulary, pieceTokenizer());
    EXPECT_EQ(scan.findCandidateTermsForWord("ab", {}, 0.55f, 0.5f).size(), 4u);

    // Glued and phrased searches: every result is a candidate, whatever its number of words.
    const CustomVocabularyContext newYork{{term("New York")}};
    expectCandidates(Access::make(newYork, pieceTokenizer(), VocabularyRescorer::Config::defaults(), true)
                         .findCandidateTermsForWord("new", {"york", "city"}, 0.5f, std::nullopt),
                     {{"New York", 1.0f, 2}, {"New York", 0.875f * std::sqrt(7.0f / 8.0f), 2}});
}

} // namespace
