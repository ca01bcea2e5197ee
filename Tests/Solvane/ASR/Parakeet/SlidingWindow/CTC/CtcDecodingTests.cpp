#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using namespace solvane;
using Frames = std::vector<std::vector<float>>;

namespace {

constexpr float kNegInf = -INFINITY;

// A frame of `classes` entries whose arg-max is `id`.
std::vector<float> peak(std::size_t id, std::size_t classes = 9) {
    std::vector<float> frame(classes, std::log(0.01f));
    frame[id] = std::log(0.9f);
    return frame;
}

std::vector<float> probs(std::initializer_list<float> values) {
    std::vector<float> out;
    for (const float p : values)
        out.push_back(std::log(p));
    return out;
}

std::shared_ptr<coreml::MLMultiArray> transposed(const Frames& frames) {
    // Storage holds class-major rows, so the array [1, T, V] reads them through strides [T*V, 1, T].
    const auto t = static_cast<std::int64_t>(frames.size());
    const auto v = static_cast<std::int64_t>(frames.front().size());
    auto* storage = new float[static_cast<std::size_t>(t * v)];
    for (std::int64_t i = 0; i < t; ++i)
        for (std::int64_t j = 0; j < v; ++j)
            storage[j * t + i] = frames[i][j];
    return coreml::MLMultiArray::make(storage, {1, t, v}, coreml::MLMultiArrayDataType::float32,
                                      {t * v, 1, t}, [](void* p) { delete[] static_cast<float*>(p); });
}

const CtcVocabulary kNumbers{{5, "\u2581five"}, {7, "\u2581seven"}, {1, "\u2581one"}, {2, "\u2581two"}};

} // namespace

TEST(CtcDecoding, TokenIdsToText) {
    const CtcVocabulary vocabulary{{0, "\u2581he"}, {1, "llo"}, {2, "\u2581world"}, {3, "\u2581"}};
    EXPECT_EQ(decodeCtcTokenIds(std::vector<std::int64_t>{0, 1, 42, 2, 3}, vocabulary), "hello world");
    EXPECT_EQ(decodeCtcTokenIds(std::vector<std::int64_t>{}, vocabulary), "");
    EXPECT_FLOAT_EQ(logAddExp(std::log(0.2f), std::log(0.6f)), std::log(0.8f));
    EXPECT_EQ(logAddExp(kNegInf, -3.0f), -3.0f);
    EXPECT_EQ(logAddExp(-3.0f, kNegInf), -3.0f);
}

TEST(CtcDecoding, GreedyTable) {
    constexpr std::int64_t blank = 8;
    struct Case {
        const char* name;
        Frames frames;
        std::string expected;
    } cases[] = {
        {"repeats collapse, a blank separates",
         {peak(5), peak(5), peak(blank), peak(5), peak(7), peak(7)},
         "five five seven"},
        {"an empty frame does not separate", {peak(5), {}, peak(5)}, "five"},
        {"a tie takes the lower id", {{0.0f, 0.5f, 0.5f}}, "one"},
        {"no frames", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ctcGreedyDecode(c.frames, kNumbers, blank), c.expected);
    }

    // The array form reads through the strides and gives the list form's text.
    const Frames frames{peak(5), peak(blank), peak(5), peak(7), peak(1)};
    EXPECT_EQ(ctcGreedyDecode(*transposed(frames), kNumbers, blank), "five five seven one");
    auto flat =
        coreml::makeArray({5, 9}, coreml::MLMultiArrayDataType::float32, std::vector<float>(45, 0.0f));
    EXPECT_EQ(ctcGreedyDecode(*flat, kNumbers, blank), ""); // rank 2
}

TEST(CtcDecoding, BeamSearchEdgesGiveEmptyText) {
    const Frames frames{probs({0.6f, 0.3f, 0.1f})};
    const CtcVocabulary vocabulary{{0, "\u2581a"}, {1, "\u2581b"}};
    EXPECT_EQ(ctcBeamSearch(Frames{}, vocabulary, nullptr, 4, 1, 0, 2, 3), "");
    EXPECT_EQ(ctcBeamSearch(Frames{{}, probs({0.9f, 0.1f})}, vocabulary, nullptr, 4, 1, 0, 2, 3), "");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 0, 1, 0, 2, 3), "");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 4, 1, 0, 2, 0), "");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, -1, 1, 0, 2, 3), "");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 4, 1, 0, 2, -5), "");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 4, 1, 0, 2, 3), "a");
}

TEST(CtcDecoding, BeamSearchSumsAlignmentsWhereGreedyDoesNot) {
    // Each frame: "a" 0.399, "b" 0.001, blank 0.6. Greedy sees three blanks; all alignments of "a" together
    // weigh 1 - 0.6^3 - (those with "b") = about 0.78 against 0.216 for the empty text.
    const Frames frames(3, probs({0.399f, 0.001f, 0.6f}));
    const CtcVocabulary vocabulary{{0, "\u2581a"}, {1, "\u2581b"}};
    EXPECT_EQ(ctcGreedyDecode(frames, vocabulary, 2), "");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 4, 1, 0, 2, 2), "a");
    EXPECT_EQ(ctcBeamSearch(*transposed(frames), vocabulary, nullptr, 4, 1, 0, 2, 2), "a");
    // A blank id outside the frames makes every id a candidate and the blank impossible.
    const CtcVocabulary withC{{0, "\u2581a"}, {1, "\u2581b"}, {2, "\u2581c"}};
    EXPECT_EQ(ctcBeamSearch(Frames{probs({0.3f, 0.1f, 0.6f})}, withC, nullptr, 4, 1, 0, 2, 3), "");
    EXPECT_EQ(ctcBeamSearch(Frames{probs({0.3f, 0.1f, 0.6f})}, withC, nullptr, 4, 1, 0, 99, 3), "c");
    // Entries beyond a short frame count as impossible: only "a" can end at the second frame.
    EXPECT_EQ(
        ctcBeamSearch(Frames{probs({0.2f, 0.7f, 0.1f}), probs({0.5f})}, vocabulary, nullptr, 4, 1, 0, 2, 2),
        "b a");
}

TEST(CtcDecoding, LanguageModelFlipsTheWinner) {
    foundation::ScopedTemporaryDirectory dir;
    const auto file = dir.path() / "two.arpa";
    std::ofstream(file) << "\\data\\\nngram 1=2\n\n\\1-grams:\n-3\thi\n-0.1\thigh\n\\end\\\n";
    const auto model = ARPALanguageModel::load(file);

    const CtcVocabulary vocabulary{{0, "\u2581hi"}, {1, "\u2581high"}};
    const Frames frames{probs({0.55f, 0.44f, 0.01f})};
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 4, 1.0f, 0.0f, 2, 2), "hi");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &model, 4, 1.0f, 0.0f, 2, 2), "high");
    // Without a model the weight and the bonus change nothing.
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 4, -100.0f, 1000.0f, 2, 2), "hi");

    // A word is scored when the next word starts: after "hi", "high" costs more than "hi" again by the
    // bigram.
    std::ofstream(file) << "\\1-grams:\n-1\thi\n-1\thigh\n\\2-grams:\n-0.01\thi\thigh\n-4\thi\thi\n";
    const auto bigram = ARPALanguageModel::load(file);
    const Frames two{probs({0.9f, 0.05f, 0.05f}), probs({0.05f, 0.05f, 0.9f}), probs({0.6f, 0.35f, 0.05f})};
    EXPECT_EQ(ctcBeamSearch(two, vocabulary, nullptr, 8, 1.0f, 0.0f, 2, 2), "hi hi");
    EXPECT_EQ(ctcBeamSearch(two, vocabulary, &bigram, 8, 1.0f, 0.0f, 2, 2), "hi high");
}
