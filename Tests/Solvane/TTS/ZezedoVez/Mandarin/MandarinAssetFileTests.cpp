// The pinyin dictionary and the segmentation HMM from files built byte by byte: hostile inputs, repeated
// keys, the encoder round trip and hand-computed Viterbi paths.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/JiebaHmmState.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Support/MandarinAssets.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace solvane {
namespace {

using ondrel::test::Bytes;
using Strings = std::vector<std::string>;

// Returns the what() text of a SolvaneError, or "no error" when f returns. Other exception types,
// such as std::system_error, pass through uncaught.
template <typename F> std::string failure(F&& f) {
    try {
        f();
    } catch (const SolvaneError& error) {
        return error.what();
    }
    return "no error";
}

TEST(MandarinPinyinDict, ParsesRecordsAndKeepsTheLaterOfTwo) {
    // Empty input parses to empty maps, not to an error.
    EXPECT_TRUE(MandarinPinyinDict::parseSingles({}).empty());
    EXPECT_TRUE(MandarinPinyinDict::parsePhrases({}).empty());
    const Bytes singles = ondrel::test::pinyinSinglesBytes(
        {{0x884C, {"xíng", "háng"}}, {0x4E2D, {"zhōng"}}, {0x884C, {"hàng"}}, {0x10FFFF + 5, {}}});
    // Code point 0x884C appears twice, and the later record replaces both earlier readings. A
    // record with no readings is kept with an empty list, and the value 0x10FFFF + 5 is stored as
    // given.
    EXPECT_EQ(MandarinPinyinDict::parseSingles(singles),
              (MandarinPinyinDict::Singles{{0x884C, {"hàng"}}, {0x4E2D, {"zhōng"}}, {0x10FFFF + 5, {}}}));

    const std::string decomposed = "e\u0301中"; // stored under its NFC key
    const Bytes phrases =
        ondrel::test::pinyinPhrasesBytes({{"银行", {"yín", "háng"}}, {decomposed, {"é", "zhōng"}}});
    const auto parsed = MandarinPinyinDict::parsePhrases(phrases);
    EXPECT_EQ(parsed.at("银行"), (Strings{"yín", "háng"}));
    // NFC composes "e" followed by U+0301 into U+00E9, so lookups must use the composed form.
    EXPECT_EQ(parsed.at("\u00E9中"), (Strings{"é", "zhōng"}));

    // With no phrases the maximum is 1. The count is in characters, not bytes: "中华人民" gives 4,
    // although its UTF-8 is 12 bytes.
    EXPECT_EQ(MandarinPinyinDict({}, {}).maxPhraseCharCount, 1);
    EXPECT_EQ(MandarinPinyinDict({{"中华人民", {}}, {"银行", {}}, {"e\u0301x", {}}}, {}).maxPhraseCharCount,
              4);

    foundation::ScopedTemporaryDirectory tmp("pinyin");
    ondrel::test::writeBytes(tmp.path() / "s.bin", singles);
    ondrel::test::writeBytes(tmp.path() / "p.bin", phrases);
    // After loading from files, the longest phrase is "银行", 2 characters. A missing file surfaces
    // as std::system_error, not as a SolvaneError.
    const auto dict = MandarinPinyinDict::load(tmp.path() / "s.bin", tmp.path() / "p.bin");
    EXPECT_EQ(dict.singles.size(), 3u);
    EXPECT_EQ(dict.maxPhraseCharCount, 2);
    EXPECT_THROW(MandarinPinyinDict::load(tmp.path() / "none.bin", tmp.path() / "p.bin"), std::system_error);
}

TEST(MandarinPinyinDict, TruncatedFiles) {
    const Bytes one = ondrel::test::pinyinSinglesBytes({{0x4E2D, {"zhōng", "zhòng"}}});
    Bytes longReading = one;
    longReading.back() = 'x';
    // "zhòng" is 6 UTF-8 bytes, so its length byte is the 7th from the end. Setting it to 200
    // announces more bytes than remain in the file.
    longReading[longReading.size() - 7] = 200; // the second reading announces 200 bytes
    // 0xFF can never appear in UTF-8; the error for this still uses the "utf8 is truncated"
    // wording.
    Bytes badSingle = ondrel::test::pinyinSinglesBytes({{0x4E2D, {"zh\xFFng"}}});
    const struct {
        const char* what;
        Bytes bytes;
        std::string text;
    } singles[] = {
        {"4 bytes", Bytes(one.begin(), one.begin() + 4), "Mandarin G2P dict singles is truncated"},
        {"no length byte", Bytes(one.begin(), one.begin() + 5),
         "Mandarin G2P dict singles pinyin is truncated"},
        {"short reading", Bytes(one.begin(), one.end() - 1),
         "Mandarin G2P dict singles pinyin payload is truncated"},
        {"long length", longReading, "Mandarin G2P dict singles pinyin payload is truncated"},
        {"bad UTF-8", badSingle, "Mandarin G2P dict singles pinyin utf8 is truncated"},
        {"second record cut",
         [&] {
             // A complete record is followed by only 3 bytes, too few for another code point.
             Bytes b = one;
             b.insert(b.end(), one.begin(), one.begin() + 3);
             return b;
         }(),
         "Mandarin G2P dict singles is truncated"},
    };
    // Every cut or damaged file must raise the matching error text; the label names the case when
    // it fails.
    for (const auto& c : singles) {
        EXPECT_EQ(failure([&] { MandarinPinyinDict::parseSingles(c.bytes); }), c.text) << c.what;
    }

    const Bytes phrase = ondrel::test::pinyinPhrasesBytes({{"银行", {"yín", "háng"}}});
    // "\xE9\x93" is the first two bytes of a three-byte UTF-8 character, so the sequence is
    // incomplete.
    const Bytes badPhrase = ondrel::test::pinyinPhrasesBytes({{"\xE9\x93", {"yín"}}});
    // 0xC3 is a lead byte with no continuation byte after it.
    const Bytes badReading = ondrel::test::pinyinPhrasesBytes({{"银行", {"y\xC3"}}});
    const struct {
        const char* what;
        Bytes bytes;
        std::string text;
    } phrases[] = {
        {"2 bytes", Bytes(phrase.begin(), phrase.begin() + 2), "Mandarin G2P dict phrases is truncated"},
        {"phrase ends the file", Bytes(phrase.begin(), phrase.begin() + 8),
         "Mandarin G2P dict phrases payload is truncated"},
        {"phrase cut", Bytes(phrase.begin(), phrase.begin() + 5),
         "Mandarin G2P dict phrases payload is truncated"},
        {"bad phrase", badPhrase, "Mandarin G2P dict phrases utf8 is truncated"},
        {"no reading", Bytes(phrase.begin(), phrase.begin() + 9),
         "Mandarin G2P dict phrases pinyin is truncated"},
        {"reading cut", Bytes(phrase.begin(), phrase.end() - 1),
         "Mandarin G2P dict phrases pinyin payload is truncated"},
        {"bad reading", badReading, "Mandarin G2P dict phrases pinyin utf8 is truncated"},
        {"largest length", Bytes{0xFF, 0xFF, 'a'}, "Mandarin G2P dict phrases payload is truncated"},
    };
    // The two leading 0xFF bytes announce the largest possible phrase length, but only one byte
    // follows them.
    for (const auto& c : phrases) {
        EXPECT_EQ(failure([&] { MandarinPinyinDict::parsePhrases(c.bytes); }), c.text) << c.what;
    }
}

// Copies each float's raw 4 bytes in host byte order, the same form in which the tables here are
// encoded and read.
Bytes floats(const std::vector<float>& values) {
    Bytes out(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

TEST(MandarinJiebaHmmTables, FilesAndTheirFaults) {
    // Sizes are fixed: start holds 4 floats (16 bytes), trans holds 4×4 floats (64 bytes), and
    // emit holds 20-byte records of a 4-byte code point followed by 4 floats.
    const Bytes start = floats({-1, -2, -3, -4});
    const Bytes trans = floats(std::vector<float>(16, -0.5f));
    Bytes emit = floats({0, -1, -2, -3, -4});
    const std::uint32_t han = 0x4E2D;
    // The code point 0x4E2D overwrites the first float, turning the 5 values into one record for
    // "中" with the row {-1, -2, -3, -4}.
    std::memcpy(emit.data(), &han, 4);

    const MandarinJiebaHmmTables tables{std::span(start), std::span(trans), std::span(emit)};
    EXPECT_EQ(tables.start, (MandarinJiebaHmmTables::Row{-1, -2, -3, -4}));
    EXPECT_EQ(tables.emit.at("中"), (MandarinJiebaHmmTables::Row{-1, -2, -3, -4}));
    const auto encoded = tables.encoded();
    // Encoding reproduces the input bytes exactly, for all three tables.
    EXPECT_EQ(encoded.start, start);
    EXPECT_EQ(encoded.trans, trans);
    EXPECT_EQ(encoded.emit, emit);

    // Returns the LoadError that construction throws; if construction succeeds, a runtime_error
    // fails the test.
    const auto error = [&](const Bytes& s, const Bytes& t, const Bytes& e) {
        try {
            MandarinJiebaHmmTables(std::span(s), std::span(t), std::span(e));
        } catch (const MandarinJiebaHmmTables::LoadError& failure) {
            return failure;
        }
        throw std::runtime_error("no error");
    };
    const auto wrong = error(Bytes(start.begin(), start.end() - 1), trans, emit);
    EXPECT_EQ(wrong.kind(), MandarinJiebaHmmTables::LoadError::Kind::wrongSize);
    EXPECT_EQ(wrong.name(), "start");
    EXPECT_EQ(wrong.expected(), 16);
    EXPECT_EQ(wrong.actual(), 15);
    EXPECT_STREQ(wrong.what(), "Jieba HMM table start has size 15 bytes, expected 16");
    EXPECT_STREQ(error(start, Bytes(65), emit).what(),
                 "Jieba HMM table trans has size 65 bytes, expected 64");
    EXPECT_STREQ(error(start, trans, Bytes(21)).what(),
                 "Jieba HMM table emit (size not a multiple of 20) is truncated");
    // A surrogate and a value above U+10FFFF are both refused, with the kind truncated.
    for (const std::uint32_t bad : {0xD800u, 0x110000u}) {
        Bytes e = emit;
        std::memcpy(e.data(), &bad, 4);
        EXPECT_EQ(error(start, trans, e).kind(), MandarinJiebaHmmTables::LoadError::Kind::truncated);
    }
    Bytes surrogate = emit;
    const std::uint32_t d800 = 0xD800;
    std::memcpy(surrogate.data(), &d800, 4);
    // The message prints the code point in lower-case hexadecimal.
    EXPECT_STREQ(error(start, trans, surrogate).what(), "Jieba HMM table emit codepoint U+d800 is truncated");

    // Tables built in code must have 4 start values, 4 rows of 4 transitions, and 4 values for
    // each character; otherwise std::invalid_argument is thrown.
    EXPECT_THROW(MandarinJiebaHmmTables({1, 2, 3}, std::vector<std::vector<double>>(4, {0, 0, 0, 0}), {}),
                 std::invalid_argument);
    EXPECT_THROW(MandarinJiebaHmmTables({1, 2, 3, 4}, std::vector<std::vector<double>>(4, {0, 0, 0}), {}),
                 std::invalid_argument);
    EXPECT_THROW(
        MandarinJiebaHmmTables({1, 2, 3, 4}, std::vector<std::vector<double>>(4, {0, 0, 0, 0}), {{"a", {1}}}),
        std::invalid_argument);

    // Built in code, written, read back.
    const MandarinJiebaHmmTables built({-1, -2, -3, -4},
                                       std::vector<std::vector<double>>(4, {-0.5, -0.5, -0.5, -0.5}),
                                       {{"行", {-1, -2, -3, -4}}, {"a", {-0.25, -0.5, -1, -2}}});
    const auto files = built.encoded();
    foundation::ScopedTemporaryDirectory tmp("hmm");
    ondrel::test::writeBytes(tmp.path() / "jieba_hmm_start.bin", files.start);
    ondrel::test::writeBytes(tmp.path() / "jieba_hmm_trans.bin", files.trans);
    ondrel::test::writeBytes(tmp.path() / "jieba_hmm_emit.bin", files.emit);
    // Loading from a directory reads these three fixed file names and gives back tables equal to
    // the ones encoded.
    EXPECT_EQ(MandarinJiebaHmmTables::load(tmp.path()), built);
    // "a" (0x61) sorts before "行", so the first emit record starts with the bytes 'a', 0, 0, 0.
    EXPECT_EQ(std::memcmp(files.emit.data(), "a\0\0\0", 4), 0); // sorted by code point
}

TEST(MandarinJiebaHmm, ViterbiPaths) {
    EXPECT_EQ(JiebaHmmStateFromRawValue(3), JiebaHmmState::single);
    EXPECT_EQ(JiebaHmmStateFromRawValue(4), std::nullopt);
    // Only the allowed moves get a value (begin->middle/end, middle->middle/end, end->begin/single,
    // single->begin/single); the others are never read.
    const auto trans = [](double toEnd, double toSingle) {
        // States are indexed 0 begin, 1 middle, 2 end, 3 single; the lambda sets begin→end,
        // end→single and single→single.
        std::vector<std::vector<double>> t(4, std::vector<double>(4, 0.0));
        t[0][2] = toEnd;
        t[2][3] = toSingle;
        t[3][3] = toSingle;
        return t;
    };
    // Unknown characters emit -3.14e38 in every state, so only values far above its rounding step (about
    // 4e22) can decide: the start values, then the transition values.
    constexpr double far = -1e30;
    // With single's start value at -1e30, the first character must begin a word, so both
    // characters form one word.
    EXPECT_EQ(MandarinJiebaHmm(MandarinJiebaHmmTables({0, 0, 0, far}, trans(0, 0), {})).segment("甲乙"),
              (Strings{"甲乙"}));
    EXPECT_EQ(MandarinJiebaHmm(MandarinJiebaHmmTables({far, 0, 0, 0}, trans(0, 0), {})).segment("甲乙"),
              (Strings{"甲", "乙"}));
    // With begin→end at -1e30 the two-character word scores about -1e30, while single→single
    // scores 0, so the text splits.
    EXPECT_EQ(MandarinJiebaHmm(MandarinJiebaHmmTables({0, 0, 0, 0}, trans(far, 0), {})).segment("甲乙"),
              (Strings{"甲", "乙"}));

    // Empty tables are enough when no Viterbi choice has to be made.
    const MandarinJiebaHmm empty(MandarinJiebaHmmTables{});
    EXPECT_EQ(empty.segment(""), Strings{});
    EXPECT_EQ(empty.segment("e\u0301"), Strings{"e\u0301"}); // one character, no table consulted

    // Emissions steer: "银" begins a word, "行" ends one, "人" stands alone; the words join back to the text.
    const MandarinJiebaHmm emitted(MandarinJiebaHmmTables(
        {-1, -1, -1, -1}, trans(-1, -1),
        {{"银", {-0.1, -9, -9, -9}}, {"行", {-9, -9, -0.1, -9}}, {"人", {-9, -9, -9, -0.1}}}));
    // Worked path: 人 is single, 银 is begin, 行 is end, 人 is single, so the words are "人", "银行" and
    // "人".
    EXPECT_EQ(emitted.segment("人银行人"), (Strings{"人", "银行", "人"}));

    // Equal final scores for end and single: the last character closes a word.
    const MandarinJiebaHmm tie(
        MandarinJiebaHmmTables({-1, 0, 0, -1}, trans(-1, -1), {{"甲", {0, 0, 0, 0}}, {"乙", {0, 0, 0, 0}}}));
    EXPECT_EQ(tie.segment("甲乙"), (Strings{"甲乙"}));
}

} // namespace
} // namespace solvane
