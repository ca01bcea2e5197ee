#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

#include "Support/LogCapture.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <fstream>

using solvane::ARPAError;
using solvane::ARPALanguageModel;
using Entry = ARPALanguageModel::Entry;
using Level = solvane::AppLogger::Level;

namespace {

constexpr float ln10 = ARPALanguageModel::log10ToNat;

ARPALanguageModel loadText(const foundation::ScopedTemporaryDirectory& dir, const std::string& content) {
    const auto file = dir.path() / "model.arpa";
    std::ofstream(file, std::ios::binary) << content;
    return ARPALanguageModel::load(file);
}

const std::string kModel = "\\data\\\n"
                           "ngram 1=3\n"
                           "ngram 2=2\n"
                           "\n"
                           "\\1-grams:\n"
                           "-1\thello\n"
                           "-2\tworld\t-0.5\n"
                           "-3 spaced -1\n"
                           "-1.5\tlone\tnot-a-number\n"
                           "\\2-grams:\n"
                           "-0.25\thello\tworld\n"
                           "-0.75\tworld\thello\t-0.1\n"
                           "-0.5\ttoo-few\n"
                           "\\3-grams:\n"
                           "-0.1\ta\tb\tc\n"
                           "\\end\\\n"
                           "-9\tafter\n";

} // namespace

TEST(ARPALanguageModel, ReadsUnigramsAndBigramsInNaturalLogs) {
    foundation::ScopedTemporaryDirectory dir;
    ondrel::test::LogCapture log;
    const auto model = loadText(dir, kModel);
    EXPECT_EQ(model.unigrams, (std::unordered_map<std::string, Entry>{{"hello", {-1 * ln10, 0}},
                                                                      {"world", {-2 * ln10, -0.5f * ln10}},
                                                                      {"lone", {-1.5f * ln10, 0}}}));
    EXPECT_EQ(model.unigrams.at("hello").logProb, -2.3025851f);
    EXPECT_EQ(model.bigrams.size(), 2u);
    EXPECT_EQ(*model.bigram("hello", "world"), (Entry{-0.25f * ln10, 0}));
    EXPECT_EQ(*model.bigram("world", "hello"), (Entry{-0.75f * ln10, -0.1f * ln10}));
    EXPECT_EQ(model.bigram("hello", "hello"), nullptr);
    EXPECT_EQ(log.lines(Level::warning),
              (std::vector<std::string>{"Skipping malformed ARPA line: -3 spaced -1"}));
    EXPECT_EQ(log.messages().front().category, "ARPALanguageModel");

    // Windows line endings and a missing final line feed read the same.
    std::string crlf;
    for (const char c : kModel) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    const auto fromCrlf = loadText(dir, crlf);
    EXPECT_EQ(fromCrlf.unigrams, model.unigrams);
    EXPECT_EQ(fromCrlf.bigrams, model.bigrams);
    const auto unterminated = loadText(dir, "\\1-grams:\n-1\ta\n-2\tb");
    EXPECT_EQ(unterminated.unigrams.at("b").logProb, -2 * ln10);
}

TEST(ARPALanguageModel, LinesAcrossTheReadBoundaryAndInvalidUtf8) {
    foundation::ScopedTemporaryDirectory dir;
    // The long line runs across the end of the first 65,536-byte read.
    // Absurd or broken counts in the header are only a sizing hint.
    std::string content = "\\data\\\nngram 2=99999999999999\nngram x=1\nngram 1=-4\n";
    content += "\\1-grams:\n-1\t" + std::string(65530 - content.size(), 'x') + "\n-2\tacross\n";
    content += "-3\tbad\xFF\n-4\tafter\n";
    ondrel::test::LogCapture log;
    const auto model = loadText(dir, content);
    EXPECT_EQ(model.unigrams.at("across").logProb, -2 * ln10);
    EXPECT_EQ(model.unigrams.size(), 3u);
    // The bad line is skipped with a warning that shows U+FFFD; reading goes on.
    EXPECT_FALSE(model.unigrams.contains("bad\xFF"));
    EXPECT_EQ(model.unigrams.at("after").logProb, -4 * ln10);
    EXPECT_EQ(log.lines(Level::warning),
              (std::vector<std::string>{"Skipping malformed ARPA line: -3\tbad\xEF\xBF\xBD"}));
    // A count is never believed beyond what the file could hold: a header alone reserves next to nothing.
    const auto header = loadText(dir, "\\data\\\nngram 1=4000000\nngram 2=4000000\n");
    EXPECT_LT(header.unigrams.bucket_count() + header.bigrams.bucket_count(), 100u);
}

TEST(ARPALanguageModel, ALineOverAMegabyteIsSkippedByItsStart) {
    foundation::ScopedTemporaryDirectory dir;
    // One in the middle of the file and one that runs to its end without a line feed.
    const std::string huge = "-1\t" + std::string(3 << 20, 'x');
    ondrel::test::LogCapture log;
    const auto model = loadText(dir, "\\1-grams:\n-2\tbefore\n" + huge + "\n-3\tafter\n" + huge);
    EXPECT_EQ(model.unigrams, (std::unordered_map<std::string, Entry>{{"before", {-2 * ln10, 0}}, {"after", {-3 * ln10, 0}}}));
    const std::string shown = "Skipping malformed ARPA line: " + huge.substr(0, 64) + "\u2026";
    EXPECT_EQ(log.lines(Level::warning), (std::vector<std::string>{shown, shown}));
}

TEST(ARPALanguageModel, ScoresWithBackOff) {
    foundation::ScopedTemporaryDirectory dir;
    const auto model = loadText(dir, kModel);
    struct Case {
        const char* word;
        std::optional<std::string> prev;
        float expected;
    } cases[] = {
        {"world", "hello", -0.25f * ln10},              // the bigram alone
        {"lone", "world", -0.5f * ln10 + -1.5f * ln10}, // back-off of "world" plus the unigram
        {"hello", std::nullopt, -1 * ln10},             // no previous word
        {"unknown", "nobody", -23.026f},                // no entry at all
        {"Hello", std::nullopt, -23.026f},              // exact strings
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(model.score(c.word, c.prev), c.expected) << c.word;

    try {
        ARPALanguageModel::load(dir.path() / "missing.arpa");
        ADD_FAILURE() << "loaded";
    } catch (const ARPAError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cannot open ARPA file: " + (dir.path() / "missing.arpa").string());
    }
}
