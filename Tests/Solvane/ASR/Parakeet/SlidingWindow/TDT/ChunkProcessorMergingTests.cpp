/*
 * Tests how ChunkProcessor joins token streams: the id sets it derives from a vocabulary, the
 * pairwise mergeChunks, the seam-duplicate collapse, and the fold of many streams through
 * mergeChunkStreams. The first tests use a small fixed vocabulary and hand-built cases. The last
 * two build random streams from seeded generators and check properties. One is that merging and
 * collapsing two overlapping chunks gives back the original words. The other is that the
 * many-stream fold equals a left fold of mergeChunks. Each test builds its merger from
 * processor(), whose sample source is empty, and calls only the merging members.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Solvane/Shared/ArrayAudioSampleSource.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace solvane {
namespace {

using Tokens = std::vector<TimedToken>;
using SafeIds = ChunkProcessor::SpliceSafeIds;

// Returns the merger by value over an empty sample source with a total of zero samples; each test
// holds its own copy.
ChunkProcessor processor() {
    return ChunkProcessor{std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), 0,
                          AppLogger("ChunkProcessor"), 2.0, 1280, 0};
}

// Tokens of the left chunk carry confidence 0.9, those of the right one 0.5, so a result shows its origin.
TimedToken L(std::int64_t id, std::int64_t frame) { return {id, frame, 0.9f, 1}; }
TimedToken R(std::int64_t id, std::int64_t frame) { return {id, frame, 0.5f, 1}; }

// Pieces beginning with U+2581 start a word. The cases pair up ids 0/1, 11/12, 13/14 and 15/16 as
// spellings that differ only in case, while 22 differs from 2 by more than case.
const AsrVocabulary vocabulary{
    {0, "\u2581The"}, {1, "\u2581the"}, {2, "\u2581cat"}, {3, "s"},           {4, "\u2581sat"},
    {5, "."},         {6, "\u2581on"},  {7, "\u2581mat"}, {8, "ter"},         {9, "\u2014"},
    {10, "\u20ac"},   {11, "\u2581\u00c4pfel"},           {12, "\u2581\u00e4pfel"}, {13, "\u2581Dog"},
    {14, "\u2581DOG"}, {15, "\u25817th"}, {16, "\u25817TH"}, {17, ","},        {18, "ing"},
    {19, "\u2581in"}, {20, " x"},       {21, "a."},      {22, "\u2581cats"},
};

TEST(ChunkMerge, VocabularySets) {
    const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    ASSERT_TRUE(safe);
    // Per these expectations, word-start pieces, a piece led by a plain space, and pieces of
    // punctuation or symbols are splice-safe.
    for (const std::int64_t id : {0, 1, 2, 4, 5, 9, 10, 11, 17, 19, 20})
        EXPECT_TRUE(safe->contains(id)) << vocabulary.at(id);
    // Word continuations such as s, ter and ing are not splice-safe, and neither is a., a letter
    // followed by a period.
    for (const std::int64_t id : {3, 8, 18, 21})
        EXPECT_FALSE(safe->contains(id)) << vocabulary.at(id);
    EXPECT_FALSE(ChunkProcessor::isSpliceSafePiece(""));

    const auto variants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);
    ASSERT_TRUE(variants);
    // Only ids that have a case twin appear, each mapped to its lower-case twin. Ids without a
    // twin, such as 2 or 4, are absent.
    const ChunkProcessor::CaseVariantIds expected{{0, 1}, {1, 1}, {11, 12}, {12, 12}, {13, 13},
                                                  {14, 13}, {15, 15}, {16, 15}};
    EXPECT_EQ(*variants, expected) << "a group without a lower-case member maps to its smallest id";

    EXPECT_FALSE(ChunkProcessor::spliceSafeTokenIds({}));
    EXPECT_FALSE(ChunkProcessor::caseVariantCanonicalIds({}));
    // A vocabulary with no case twins also yields nullopt rather than an empty map.
    EXPECT_FALSE(ChunkProcessor::caseVariantCanonicalIds({{0, "\u2581the"}, {1, "\u2581cat"}}));
    // A vocabulary of continuations only yields a present but empty set; the merge cases treat
    // this differently from nullopt.
    EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds({{3, "s"}}), SafeIds{});
}

// One row of the merge table. safe is passed as given, so nullopt, an empty set and a filled set
// can each be tested. withVariants chooses between the vocabulary's case map and nullopt.
struct MergeCase {
    const char* name;
    Tokens left;
    Tokens right;
    std::optional<SafeIds> safe;
    bool withVariants;
    Tokens expected;
};

TEST(ChunkMerge, MergeStrategies) {
    const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    // The cases at 12 and 13 frames apart fix the match tolerance. At 13 frames the right copy of
    // token 31 survives next to the left one. The last three cases differ only in safe: nullopt,
    // an empty set and {35} give different results from the same streams.
    const MergeCase cases[] = {
        {"empty left", {}, {R(2, 5)}, safe, true, {R(2, 5)}},
        {"empty right", {L(2, 5)}, {}, safe, true, {L(2, 5)}},
        // Frame 5 ends where frame 6 starts, though 5 × 0.08 + 0.08 exceeds 6 × 0.08 in double precision.
        {"touching streams are joined", {L(2, 3), L(4, 5)}, {R(2, 6)}, safe, true, {L(2, 3), L(4, 5), R(2, 6)}},
        // Only one left token lies in the overlap: both streams are cut at the midpoint (9.72 s).
        {"one-token overlap",
         {L(2, 0), L(4, 122)},
         {R(4, 120), R(6, 130)},
         std::nullopt,
         true,
         {L(2, 0), R(6, 130)}},
        {"identical overlaps",
         {L(0, 100), L(2, 110), L(4, 120), L(6, 130), L(7, 140)},
         {R(4, 120), R(6, 130), R(7, 140), R(2, 150)},
         safe,
         true,
         {L(0, 100), L(2, 110), L(4, 120), L(6, 130), L(7, 140), R(2, 150)}},
        // Runs of two against six left tokens: the subsequence decides; the longer right gap wins.
        {"short run falls back to the subsequence",
         {L(30, 100), L(31, 110), L(32, 120), L(33, 130), L(34, 140), L(35, 150)},
         {R(30, 100), R(40, 104), R(41, 108), R(32, 120), R(33, 130), R(42, 140), R(35, 150), R(36, 160)},
         std::nullopt,
         false,
         {L(30, 100), R(40, 104), R(41, 108), L(32, 120), L(33, 130), L(34, 140), L(35, 150), R(36, 160)}},
        // With the map The and the pair up and the right stream follows; without it the streams share
        // nothing and are cut at the midpoint (9.48 s).
        {"case variants match",
         {L(0, 110), L(30, 112), L(31, 125)},
         {R(1, 111), R(32, 121), R(33, 130)},
         std::nullopt,
         true,
         {L(0, 110), R(32, 121), R(33, 130)}},
        {"case variants without the map",
         {L(0, 110), L(30, 112), L(31, 125)},
         {R(1, 111), R(32, 121), R(33, 130)},
         std::nullopt,
         false,
         {L(0, 110), L(30, 112), R(32, 121), R(33, 130)}},
        {"pieces differing in more than case",
         {L(4, 100), L(2, 110), L(30, 112), L(31, 125)},
         {R(22, 111), R(19, 130)},
         std::nullopt,
         true,
         {L(4, 100), L(2, 110), L(30, 112), R(19, 130)}},
        {"12 frames apart match",
         {L(30, 100), L(31, 110), L(32, 130)},
         {R(30, 112), R(31, 122), R(33, 140)},
         std::nullopt,
         false,
         {L(30, 100), L(31, 110), R(33, 140)}},
        {"13 frames apart do not",
         {L(30, 100), L(31, 110), L(32, 130)},
         {R(30, 113), R(31, 123), R(33, 140)},
         std::nullopt,
         false,
         {L(30, 100), L(31, 110), R(31, 123), R(33, 140)}},
        // "mat|s" on the left, "mat|ter" on the right: the seam word comes whole from the right.
        {"seam word taken from the right",
         {L(4, 96), L(7, 100), L(8, 104), L(3, 106), L(6, 110)},
         {R(7, 100), R(8, 104), R(18, 106), R(19, 110)},
         safe,
         true,
         {L(4, 96), R(7, 100), R(8, 104), R(18, 106), R(19, 110)}},
        // The right chunk starts inside the word: the left finishes it, the right resumes at its next word.
        {"seam word finished from the left",
         {L(4, 96), L(7, 100), L(8, 104), L(18, 106), L(6, 110)},
         {R(8, 104), R(3, 106), R(19, 112)},
         safe,
         true,
         {L(4, 96), L(7, 100), L(8, 104), L(18, 106), R(19, 112)}},
        // No shared token: midpoint 9.04 s falls at left position 2 and right position 1.
        {"midpoint without a safe set",
         {L(30, 100), L(31, 110), L(32, 120)},
         {R(33, 105), R(34, 115), R(35, 125)},
         std::nullopt,
         false,
         {L(30, 100), L(31, 110), R(34, 115), R(35, 125)}},
        {"midpoint with an empty safe set keeps the left tail",
         {L(30, 100), L(31, 110), L(32, 120)},
         {R(33, 105), R(34, 115), R(35, 125)},
         SafeIds{},
         false,
         {L(30, 100), L(31, 110), L(32, 120), R(34, 115), R(35, 125)}},
        {"midpoint moves the right cut to a safe token",
         {L(30, 100), L(31, 110), L(32, 120)},
         {R(33, 105), R(34, 115), R(35, 125)},
         SafeIds{35},
         false,
         {L(30, 100), L(31, 110), L(32, 120), R(35, 125)}},
    };
    const auto variants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);
    const auto merger = processor();
    for (const auto& c : cases) {
        // The case map is passed only when the row asks for it; otherwise the merge runs with
        // nullopt.
        const Tokens merged = merger.mergeChunks(c.left, c.right, c.safe, c.withVariants ? variants : std::nullopt);
        EXPECT_EQ(merged, c.expected) << c.name;
    }
}

TEST(ChunkMerge, SeamDuplicatesDifferingInCase) {
    struct Case {
        const char* name;
        Tokens tokens;
        Tokens expected;
    };
    // Read together, the rows show the following. Adjacent pieces that differ only in case and lie
    // at most 25 frames apart collapse to the lower-case one, or to the first when neither is
    // lower case. A comma between them still collapses them, but a period does not. Identical
    // spellings, and pieces starting with a digit, are left alone.
    const Case cases[] = {
        {"The, the", {L(0, 100), L(1, 110)}, {L(1, 110)}},
        {"the, The", {L(1, 100), L(0, 110)}, {L(1, 100)}},
        {"the, the", {L(1, 100), L(1, 110)}, {L(1, 100), L(1, 110)}},
        {"the, (comma) then The", {L(1, 100), L(17, 101), L(0, 110)}, {L(1, 100), L(17, 101)}},
        {"the. The", {L(1, 100), L(5, 101), L(0, 110)}, {L(1, 100), L(5, 101), L(0, 110)}},
        {"25 frames apart", {L(0, 100), L(1, 125)}, {L(1, 125)}},
        {"26 frames apart", {L(0, 100), L(1, 126)}, {L(0, 100), L(1, 126)}},
        {"digits first", {L(15, 100), L(16, 110)}, {L(15, 100), L(16, 110)}},
        {"non-ASCII", {L(11, 100), L(12, 110)}, {L(12, 110)}},
        {"neither lower case", {L(13, 100), L(14, 110), L(2, 120)}, {L(13, 100), L(2, 120)}},
    };
    const auto merger = processor();
    for (const auto& c : cases)
        EXPECT_EQ(merger.collapseSeamWordDuplicates(c.tokens, vocabulary), c.expected) << c.name;
    const Tokens pair{L(0, 100), L(1, 110)};
    // With an empty vocabulary no piece can be looked up, and the tokens come back unchanged.
    EXPECT_EQ(merger.collapseSeamWordDuplicates(pair, {}), pair);
}

// One token stream cut into two chunks that overlap by two seconds; the right chunk sees the overlap a frame
// off here and there and writes some words with a capital. Merged and collapsed, the words are the original
// ones: none repeated at the seam, none lost.
TEST(ChunkMerge, TwoChunksOfOneStreamMergeBack) {
    // Forty words, each with an upper-case twin at 100 + w and a continuation piece at 200 + w.
    AsrVocabulary words;
    for (int w = 0; w < 40; ++w) {
        words[w] = "\u2581w" + std::to_string(w);
        words[100 + w] = "\u2581W" + std::to_string(w);
        words[200 + w] = "s" + std::to_string(w);
    }
    const auto safe = ChunkProcessor::spliceSafeTokenIds(words);
    const auto variants = ChunkProcessor::caseVariantCanonicalIds(words);
    const auto merger = processor();

    // Rebuilds lower-cased word texts so that case twins compare equal. substr(3) drops the
    // marker, which is three bytes in UTF-8. A continuation that comes before any word start is
    // dropped.
    const auto wordTexts = [&](const Tokens& tokens) {
        std::vector<std::string> texts;
        for (const auto& token : tokens) {
            std::string piece = words.at(token.token);
            if (piece.starts_with("\u2581")) {
                texts.emplace_back();
                piece = piece.substr(3);
            }
            std::transform(piece.begin(), piece.end(), piece.begin(), ::tolower);
            if (!texts.empty()) texts.back() += piece;
        }
        return texts;
    };

    for (unsigned seed = 1; seed <= 300; ++seed) {
        std::mt19937 random(seed);
        Tokens stream;
        std::vector<int> recent;
        // Words lie 3 to 5 frames apart and none recurs among the 12 before it. Twelve words span
        // at least 36 frames, more than the 25-frame overlap, so each word id occurs at most once
        // per stream inside the overlap.
        for (std::int64_t frame = 0; frame < 400;) {
            int word;
            do
                word = static_cast<int>(random() % 40);
            while (std::find(recent.begin(), recent.end(), word) != recent.end());
            recent.push_back(word);
            if (recent.size() > 12) recent.erase(recent.begin());
            stream.push_back({word, frame, 0.9f, 1});
            frame += 3 + static_cast<std::int64_t>(random() % 3);
            // About half the words gain a continuation piece, which is itself 3 to 5 frames after
            // its word.
            if (random() % 2) {
                stream.push_back({200 + word, frame, 0.9f, 1});
                frame += 3 + static_cast<std::int64_t>(random() % 3);
            }
        }
        // The overlap is 25 frames long and starts at frame 162 to 181. The left chunk ends where
        // the overlap ends, and the right chunk begins where it begins.
        const std::int64_t seamStart = 162 + static_cast<std::int64_t>(random() % 20);
        const std::int64_t seamEnd = seamStart + 25;
        Tokens left, right;
        for (const auto& token : stream) {
            if (token.timestamp < seamEnd) left.push_back(token);
            if (token.timestamp < seamStart) continue;
            TimedToken copy = token;
            copy.confidence = 0.5f;
            // Only the right chunk's view of the overlap is disturbed: its frames move by -1, 0 or
            // +1, and one word in three becomes its upper-case twin.
            if (token.timestamp < seamEnd) {
                copy.timestamp += static_cast<std::int64_t>(random() % 3) - 1;
                if (copy.token < 40 && random() % 3 == 0) copy.token += 100;
            }
            right.push_back(copy);
        }

        Tokens merged = merger.mergeChunks(left, right, safe, variants);
        // The collapse compares neighbouring tokens, so the merge result is put in frame order
        // first. The sort is stable, so tokens on the same frame keep their merge order.
        std::stable_sort(merged.begin(), merged.end(),
                         [](const TimedToken& a, const TimedToken& b) { return a.timestamp < b.timestamp; });
        const Tokens collapsed = merger.collapseSeamWordDuplicates(merged, words);
        // Word texts are compared lower-cased, so a capital twin that wins at the seam still
        // counts as its word.
        ASSERT_EQ(wordTexts(collapsed), wordTexts(stream)) << "seed " << seed;
        for (const auto& token : stream) {
            // Outside the overlap the check is stricter: each original token must appear exactly
            // once, with its id and frame intact.
            if (token.timestamp >= seamStart && token.timestamp < seamEnd) continue;
            EXPECT_EQ(std::count_if(collapsed.begin(), collapsed.end(),
                                    [&](const TimedToken& t) {
                                        return t.token == token.token && t.timestamp == token.timestamp;
                                    }),
                      1)
                << "seed " << seed << " token at " << token.timestamp;
        }
    }
}

// The in-place fold of many chunk streams gives exactly what folding mergeChunks over the whole stream
// gives, also when a chunk is empty, streams repeat their overlap a frame off, words change case, or (with
// no splice-safe set) any token may start a splice.
TEST(ChunkMerge, FoldOverManyChunksEqualsPlainFold) {
    AsrVocabulary words;
    for (int w = 0; w < 30; ++w) {
        words[w] = "\u2581w" + std::to_string(w);
        words[100 + w] = "\u2581W" + std::to_string(w);
        words[200 + w] = "s" + std::to_string(w);
    }
    const auto safe = ChunkProcessor::spliceSafeTokenIds(words);
    const auto variants = ChunkProcessor::caseVariantCanonicalIds(words);
    const auto merger = processor();
    for (unsigned seed = 1; seed <= 120; ++seed) {
        std::mt19937 random(seed);
        Tokens stream;
        // Tokens lie 1 to 5 frames apart, up to frame 1500, and one in three is a continuation
        // piece.
        for (std::int64_t frame = 0; frame < 1500; frame += 1 + static_cast<std::int64_t>(random() % 5)) {
            const auto word = static_cast<std::int64_t>(random() % 30);
            stream.push_back({random() % 3 ? word : 200 + word, frame, 0.9f, 1});
        }
        std::vector<Tokens> chunks;
        // Chunks start every 162 frames and span 187, so neighbours overlap by 25 frames. The
        // starts 0, 162, ..., 1458 give ten chunks.
        for (std::int64_t start = 0; start < 1500; start += 162) {
            Tokens chunk;
            // About one chunk in eleven is left empty, taking its place in the order without
            // tokens.
            if (random() % 11 == 0) {
                chunks.push_back(chunk);
                continue;
            }
            for (const auto& token : stream) {
                if (token.timestamp < start || token.timestamp >= start + 187) continue;
                TimedToken copy = token;
                // Every chunk except the first jitters and re-cases the first 25 frames it shares
                // with the chunk before it.
                if (start > 0 && token.timestamp < start + 25) {
                    copy.timestamp += static_cast<std::int64_t>(random() % 3) - 1;
                    if (copy.token < 30 && random() % 3 == 0) copy.token += 100;
                }
                chunk.push_back(copy);
            }
            chunks.push_back(std::move(chunk));
        }
        // Both folds run with the splice-safe set and without it. With nullopt, the cut may fall
        // after any token.
        for (const bool withSafe : {true, false}) {
            const auto safeIds = withSafe ? safe : std::nullopt;
            Tokens plain;
            // The reference starts from an empty stream. By the empty-left case, merging the first
            // chunk into it returns that chunk.
            for (const auto& chunk : chunks)
                plain = merger.mergeChunks(plain, chunk, safeIds, variants);
            // The comparison is on whole tokens, so ids, frames, confidences and order must all
            // agree with the plain fold.
            ASSERT_EQ(merger.mergeChunkStreams(chunks, safeIds, variants), plain)
                << "seed " << seed << (withSafe ? "" : " without safe ids");
        }
    }
}

} // namespace
} // namespace solvane
