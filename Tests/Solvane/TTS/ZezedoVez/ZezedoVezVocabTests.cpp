// The Kokoro vocabulary and voice packs read from files written byte by byte.
#include "Platform/Foundation/BoundedFile.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezVocab.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezVoicePack.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"
#include "Support/ZezedoVezAssets.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::int32_t>;

class ZezedoVezAssetFileTest : public ::testing::Test {
  protected:
    // Written in binary mode with truncation, so rewriting a name replaces its content; the
    // voice-pack loop relies on this.
    fs::path write(const std::string& name, const std::string& content) {
        const fs::path file = tmp.path() / name;
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        return file;
    }
    // Checks the error's kind and returns its message; "no error" means nothing was thrown, which
    // makes the caller's string comparison fail.
    template <typename F> static std::string errorOf(F&& f, ZezedoVezError::Kind kind) {
        try {
            f();
        } catch (const ZezedoVezError& error) {
            EXPECT_EQ(error.kind(), kind);
            return error.what();
        }
        return "no error";
    }
    foundation::ScopedTemporaryDirectory tmp{"kokoro-assets"};
};

TEST_F(ZezedoVezAssetFileTest, VocabularyMembersAndEncoding) {
    // Only single-character keys with integer values in int32 range are kept. "ab", the empty key,
    // the string "7", 1.5, "big" and 3000000000 are dropped, while -4 and int32 max stay.
    const auto vocab = ZezedoVezVocab::load(write("vocab.json", R"({
        "a": 1, "ə": 2, "é": 3, "ab": 9, "": 9, "s": "7", "f": 1.5, "big": 4, "h": 3000000000, "n": -4,
        "x": 2147483647})"));
    EXPECT_EQ(vocab.map, (std::unordered_map<std::string, std::int32_t>{
                             {"a", 1}, {"ə", 2}, {"é", 3}, {"n", -4}, {"x", 2147483647}}));

    // Empty text gives just the two boundary ids. "?!" gives the same without an error, and in
    // "aəqa" the unknown q is dropped.
    EXPECT_EQ(vocab.encode(""), (Ids{0, 0}));
    EXPECT_EQ(vocab.encode("?!"), (Ids{0, 0}));
    EXPECT_EQ(vocab.encode("aəqa"), (Ids{0, 1, 2, 1, 0}));
    // "e" + a combining acute is one character, found under the precomposed key.
    EXPECT_EQ(vocab.encode("e\u0301a"), (Ids{0, 3, 1, 0}));

    // The limit counts characters, not bytes: 510 plain letters and 510 e-plus-combining-acute
    // pairs both give 512 ids, and 511 letters are refused.
    EXPECT_EQ(vocab.encode(std::string(510, 'a')).size(), 512u);
    std::string decomposed;
    for (int i = 0; i < 510; ++i)
        decomposed += "e\u0301";
    EXPECT_EQ(vocab.encode(decomposed).size(), 512u);
    EXPECT_EQ(
        errorOf([&] { vocab.encode(std::string(511, 'a')); }, ZezedoVezError::Kind::phonemeSequenceTooLong),
        "ZezedoVez phoneme sequence has 511 characters (max 510).");
}

TEST_F(ZezedoVezAssetFileTest, VocabularyFileErrors) {
    const fs::path missing = tmp.path() / "none.json";
    EXPECT_EQ(errorOf([&] { ZezedoVezVocab::load(missing); }, ZezedoVezError::Kind::vocabMissing),
              "ZezedoVez vocab.json not found at " + missing.string() + ".");
    // A top-level array is a vocabulary error; text that is not JSON at all ends in the JSON
    // parser's own ParseError instead.
    const fs::path array = write("array.json", "[1, 2]");
    EXPECT_EQ(errorOf([&] { ZezedoVezVocab::load(array); }, ZezedoVezError::Kind::vocabParseFailed),
              "ZezedoVez vocab.json at " + array.string() + " is malformed: expected top-level JSON object");
    EXPECT_THROW(ZezedoVezVocab::load(write("broken.json", "{\"a\": ")), foundation::json::ParseError);

    // A vocabulary without most of the text's phonemes is not the model's: refused naming the file, where
    // dropping them would speak a fraction of the text.
    const fs::path partial = write("partial.json", R"({"a": 1, "h": 2, "?": 3})");
    // "ha?" is fully known, giving 5 ids. "haəl" loses two of four letters and still encodes,
    // giving 4 ids, but "həlO" loses three of four and is refused.
    const auto vocab = ZezedoVezVocab::load(partial);
    EXPECT_EQ(vocab.encode("ha?").size(), 5u);
    EXPECT_EQ(vocab.encode("haəl").size(), 4u); // two of four letters unknown: kept
    EXPECT_EQ(errorOf([&] { vocab.encode("həlO"); }, ZezedoVezError::Kind::vocabParseFailed),
              "ZezedoVez vocab.json at " + partial.string() +
                  " is malformed: no id for 3 of the 4 phoneme letters of the text");
}

TEST_F(ZezedoVezAssetFileTest, VoicePackSizesAndSlices) {
    using Kind = ZezedoVezError::Kind;
    const fs::path file = tmp.path() / "v.bin";
    const std::string invalid = "ZezedoVez voice pack is invalid: " + file.string() + " holds ";
    // Pack sizes of 5, 4 and 0 bytes are refused, naming the file and its size. The required
    // 522240 bytes are 130560 fp32 values of 4 bytes each.
    for (const std::size_t size : {5, 4, 0}) {
        write("v.bin", std::string(size, '\0'));
        EXPECT_EQ(errorOf([&] { ZezedoVezVoicePack::load(file); }, Kind::invalidVoicePack),
                  invalid + std::to_string(size) + " bytes, not the 522240 of 130560 fp32 elements")
            << size;
    }
    // Larger than a pack is refused before it is read.
    write("v.bin", std::string(522244, '\0'));
    // Four bytes over the pack size fails in the bounded file read, not as an invalidVoicePack
    // error.
    EXPECT_THROW(ZezedoVezVoicePack::load(file), foundation::FileReadError);
    const fs::path missing = tmp.path() / "none.bin";
    EXPECT_EQ(errorOf([&] { ZezedoVezVoicePack::load(missing); }, Kind::voicePackMissing),
              "ZezedoVez voice pack not found at " + missing.string() + ".");

    const auto values = ondrel::test::kokoroVoiceValues(1.0f);
    const auto pack = ZezedoVezVoicePack::load(write("af_heart.bin", ondrel::test::kokoroVoiceBytes(1.0f)));
    EXPECT_EQ(pack.storage(), values);
    // Row r of the pack holds 256 floats at r × 256. The upper 128 are style_s and the lower 128
    // are style_timbre.
    const auto half = [&](std::size_t row, bool upper) {
        const auto start = values.begin() + static_cast<std::ptrdiff_t>(row * 256 + (upper ? 128 : 0));
        return std::vector<float>(start, start + 128);
    };
    // The character count picks a row, clamped to 0 to 509: 0 and 1 → row 0, 2 → 1, 510 → 509, 900
    // → 509, -3 → 0.
    const std::pair<long long, std::size_t> rows[] = {{0, 0},     {1, 0},     {2, 1},
                                                      {510, 509}, {900, 509}, {-3, 0}};
    for (const auto& [characters, row] : rows) {
        const auto slice = pack.slice(characters);
        EXPECT_EQ(slice.styleS, half(row, true)) << characters;
        EXPECT_EQ(slice.styleTimbre, half(row, false)) << characters;
    }
}

} // namespace
} // namespace solvane
