// The Kokoro vocabulary and voice packs read from files written byte by byte.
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
    fs::path write(const std::string& name, const std::string& content) {
        const fs::path file = tmp.path() / name;
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        return file;
    }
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
    const auto vocab = ZezedoVezVocab::load(write("vocab.json", R"({
        "a": 1, "ə": 2, "é": 3, "ab": 9, "": 9, "s": "7", "f": 1.5, "big": 4, "h": 3000000000, "n": -4,
        "x": 2147483647})"));
    EXPECT_EQ(vocab.map, (std::unordered_map<std::string, std::int32_t>{
                             {"a", 1}, {"ə", 2}, {"é", 3}, {"n", -4}, {"x", 2147483647}}));

    EXPECT_EQ(vocab.encode(""), (Ids{0, 0}));
    EXPECT_EQ(vocab.encode("?!"), (Ids{0, 0}));
    EXPECT_EQ(vocab.encode("aəqa"), (Ids{0, 1, 2, 1, 0}));
    // "e" + a combining acute is one character, found under the precomposed key.
    EXPECT_EQ(vocab.encode("e\u0301a"), (Ids{0, 3, 1, 0}));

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
    const fs::path array = write("array.json", "[1, 2]");
    EXPECT_EQ(errorOf([&] { ZezedoVezVocab::load(array); }, ZezedoVezError::Kind::vocabParseFailed),
              "ZezedoVez vocab.json at " + array.string() + " is malformed: expected top-level JSON object");
    EXPECT_THROW(ZezedoVezVocab::load(write("broken.json", "{\"a\": ")), foundation::json::ParseError);
}

TEST_F(ZezedoVezAssetFileTest, VoicePackSizesAndSlices) {
    using Kind = ZezedoVezError::Kind;
    const std::pair<std::size_t, std::string> sizes[] = {
        {5, "ZezedoVez voice pack is invalid: file size 5 is not a multiple of sizeof(Float)=4"},
        {4, "ZezedoVez voice pack is invalid: expected 130560 fp32 elements, got 1"},
        {0, "ZezedoVez voice pack is invalid: expected 130560 fp32 elements, got 0"},
        {522244, "ZezedoVez voice pack is invalid: expected 130560 fp32 elements, got 130561"},
    };
    for (const auto& [size, text] : sizes) {
        const fs::path file = write("v.bin", std::string(size, '\0'));
        EXPECT_EQ(errorOf([&] { ZezedoVezVoicePack::load(file); }, Kind::invalidVoicePack), text) << size;
    }
    const fs::path missing = tmp.path() / "none.bin";
    EXPECT_EQ(errorOf([&] { ZezedoVezVoicePack::load(missing); }, Kind::voicePackMissing),
              "ZezedoVez voice pack not found at " + missing.string() + ".");

    const auto values = ondrel::test::kokoroVoiceValues(1.0f);
    const auto pack = ZezedoVezVoicePack::load(write("af_heart.bin", ondrel::test::kokoroVoiceBytes(1.0f)));
    EXPECT_EQ(pack.storage(), values);
    const auto half = [&](std::size_t row, bool upper) {
        const auto start = values.begin() + static_cast<std::ptrdiff_t>(row * 256 + (upper ? 128 : 0));
        return std::vector<float>(start, start + 128);
    };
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
