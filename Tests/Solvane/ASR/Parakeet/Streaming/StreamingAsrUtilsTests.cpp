/*
 * Tests the vocabulary loader and two StreamingAsrUtils helpers. The Tokenizer tests write a JSON
 * object of id keys and piece values into a temporary tokenizer.json. They check which keys become
 * ids, which exception each kind of damaged file raises, and how id lists decode to text. The
 * remaining tests check that processRemainingAudio zero-pads leftover audio into a single chunk
 * and empties the buffer, and that resetSharedState clears the buffer, the ids and the count.
 */
#include "Solvane/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <system_error>

using namespace solvane;

namespace {

const std::string kMarker = "\xE2\x96\x81"; // U+2581

// Keeps the temporary directory, and so the file, alive only as long as the object. makeTokenizer
// returns a Tokenizer that outlives it, so what the Tokenizer needs is read during construction.
class VocabularyFile {
public:
    explicit VocabularyFile(const std::string& contents) {
        std::ofstream(dir_.path() / "tokenizer.json") << contents;
    }
    std::filesystem::path path() const { return dir_.path() / "tokenizer.json"; }

private:
    foundation::ScopedTemporaryDirectory dir_{"vocab"};
};

Tokenizer makeTokenizer(const nlohmann::json& vocab) {
    VocabularyFile file(vocab.dump());
    return Tokenizer(file.path());
}

} // namespace

// Kept keys are "0", "1", "+2", "-1" and the int64 maximum: an optional sign, then digits only.
// Spaces, letters, a decimal point, a doubled sign and the empty key are skipped, which is why "
// 3" leaves id 3 without a piece.
TEST(Tokenizer, ParsesDecimalKeysOnly) {
    const Tokenizer tokenizer = makeTokenizer({{"0", "<unk>"},
                                               {"1", kMarker + "a"},
                                               {"+2", "b"},
                                               {"-1", "neg"},
                                               {"a1", "x"},
                                               {" 3", "x"},
                                               {"4 ", "x"},
                                               {"5.0", "x"},
                                               {"+-6", "x"},
                                               {"", "x"},
                                               {"9223372036854775807", "max"}});
    EXPECT_EQ(tokenizer.vocabulary().size(), 5u);
    EXPECT_EQ(tokenizer.piece(2), "b");
    EXPECT_EQ(tokenizer.piece(-1), "neg");
    EXPECT_EQ(tokenizer.rawToken(1), kMarker + "a");
    EXPECT_EQ(tokenizer.rawToken(3), std::nullopt);
    EXPECT_EQ(tokenizer.piece(INT64_MAX), "max");
    // A number too large for an id is a damaged entry, not a key to skip.
    EXPECT_THROW(makeTokenizer({{"0", "<unk>"}, {"99999999999999999999", "x"}}), std::runtime_error);
}

// A missing file raises system_error and truncated JSON raises ParseError. Valid JSON that is not
// an object of string values raises runtime_error.
TEST(Tokenizer, RejectsUnreadableAndMisshapenFiles) {
    foundation::ScopedTemporaryDirectory dir("vocab");
    EXPECT_THROW(Tokenizer(dir.path() / "missing.json"), std::system_error);
    EXPECT_THROW(Tokenizer(VocabularyFile("{\"0\": \"a\"").path()), foundation::json::ParseError);
    EXPECT_THROW(Tokenizer(VocabularyFile("[\"a\"]").path()), std::runtime_error);
    EXPECT_THROW(Tokenizer(VocabularyFile("{\"0\": 5}").path()), std::runtime_error);
}

TEST(DecodeTokens, JoinsPiecesReplacesMarkersAndTrims) {
    const Tokenizer tokenizer = makeTokenizer({{"1", kMarker + "the"},
                                               {"2", kMarker + "cat"},
                                               {"3", kMarker},
                                               {"4", "s"},
                                               {"5", "\xE3\x80\x80"}, // ideographic space
                                               {"6", "\n"}});
    const struct {
        std::vector<int> ids;
        const char* text;
    } cases[] = {
        {{1, 2}, "the cat"},
        {{1, 99, 2}, "the cat"},  // an id without a piece is ignored
        {{}, ""},
        {{1, 3, 2, 4}, "the  cats"}, // a lone marker adds a space that is kept
        {{5, 1, 3, 5}, "the"},       // Unicode space separators trimmed
        {{6, 1, 6}, "\n the\n"},     // line breaks are not horizontal white space
    };
    for (const auto& c : cases) {
        // Both decoding entry points must give the same text for every case.
        EXPECT_EQ(StreamingAsrUtils::decodeTokens(c.ids, tokenizer), c.text);
        EXPECT_EQ(tokenizer.decode(c.ids), c.text);
    }
}

// 100 samples under a chunk of 8960 are followed by 8860 zeros and passed in one call. The buffer
// is emptied and true is returned; an empty buffer returns false without a call.
TEST(StreamingAsrUtils, ProcessRemainingAudioPadsOneChunkAndEmpties) {
    std::vector<float> buffer(100, 0.5f);
    std::vector<std::vector<float>> chunks;
    const auto record = [&](const std::vector<float>& chunk) { chunks.push_back(chunk); };
    EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(buffer, 8960, record));
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].size(), 8960u);
    EXPECT_EQ(chunks[0][99], 0.5f);
    EXPECT_EQ(std::count(chunks[0].begin(), chunks[0].end(), 0.0f), 8860);
    EXPECT_TRUE(buffer.empty());

    EXPECT_FALSE(StreamingAsrUtils::processRemainingAudio(buffer, 8960, record));
    EXPECT_EQ(chunks.size(), 1u);

    // Samples beyond one chunk are dropped.
    buffer.assign(10, 1.0f);
    EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(buffer, 4, record));
    EXPECT_EQ(chunks.back(), std::vector<float>(4, 1.0f));
    EXPECT_TRUE(buffer.empty());
}

// When the callback throws, the exception passes through and the buffer stays zero-padded to the
// chunk size, so 2 samples become 4. A negative chunk size raises invalid_argument.
TEST(StreamingAsrUtils, FailedFlushKeepsPaddedBufferAndResetClearsState) {
    std::vector<float> buffer{1.0f, 2.0f};
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(
                     buffer, 4, [](const std::vector<float>&) { throw std::runtime_error("model failed"); }),
                 std::runtime_error);
    EXPECT_EQ(buffer, (std::vector<float>{1.0f, 2.0f, 0.0f, 0.0f}));
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(buffer, -1, [](const std::vector<float>&) {}),
                 std::invalid_argument);

    std::vector<int> ids{1, 2};
    int processed = 7;
    // Empties the sample buffer and the id list and zeroes the processed count.
    StreamingAsrUtils::resetSharedState(buffer, ids, processed);
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(processed, 0);
}
