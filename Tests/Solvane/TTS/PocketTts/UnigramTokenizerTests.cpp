#include "Solvane/TTS/PocketTTS/Tokenizer/UnigramTokenizer.hpp"
#include "Support/PocketTtsFixtures.hpp"

#include <gtest/gtest.h>

using namespace solvane;
using ondrel::test::ProtobufWriter;
using ondrel::test::sentencePieceMessage;
using ondrel::test::tokenizerModelBytes;
using Kind = SentencePieceProto::ParseError::Kind;
using namespace std::string_literals;

namespace {

const std::string marker = "\xE2\x96\x81";

SentencePieceTokenizer tokenizer(const ondrel::test::TokenizerPieces& pieces) {
    return SentencePieceTokenizer(tokenizerModelBytes(pieces));
}

std::vector<std::uint8_t> bytes(const std::string& data) { return {data.begin(), data.end()}; }

std::optional<Kind> parseFailure(const std::string& data) {
    try {
        (void)SentencePieceProto::parse(bytes(data));
    } catch (const SentencePieceProto::ParseError& error) {
        return error.kind();
    }
    return std::nullopt;
}

} // namespace

TEST(SentencePieceProto, ReadsStringsAndScoresSkippingOtherFields) {
    ProtobufWriter piece;
    piece.float32(2, 1.0f).fixed64(9, 7).string(1, "first").bytes(8, "x").string(1, "\xC3\xA9t\xC3\xA9").float32(
        2, -2.5f);
    ProtobufWriter model;
    model.varint(4, 300).message(1, piece).message(1, ProtobufWriter{}).fixed32(6, 1);
    const auto pieces = SentencePieceProto::parse(model.toBytes());
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], (SentencePieceProto::Piece{"\xC3\xA9t\xC3\xA9", -2.5f})); // later fields replace
    EXPECT_EQ(pieces[1], (SentencePieceProto::Piece{"", 0.0f}));
    EXPECT_TRUE(SentencePieceProto::parse({}).empty());
}

TEST(SentencePieceProto, MalformedFilesFailWithTheirKind) {
    const std::string whole = sentencePieceMessage("hello", 1.0f).data();
    const std::string piece = ProtobufWriter{}.message(1, sentencePieceMessage("hello", 1.0f)).data();
    const std::string ninePlus = std::string(9, '\xFF');
    const std::pair<std::string, Kind> cases[] = {
        {piece.substr(0, piece.size() - 3), Kind::unexpectedEnd},          // cut inside the piece
        {piece.substr(0, 1), Kind::unexpectedEnd},                         // key without its length
        {"\x0B", Kind::invalidData},                                       // wire type 3
        {"\x0C", Kind::invalidData},                                       // wire type 4
        {"\x0F", Kind::invalidData},                                       // wire type 7
        {"\x0A\x02\x1B\x00"s, Kind::invalidData},                           // wire type 3 inside a piece
        {"\x0D\x00\x00"s, Kind::unexpectedEnd},                             // 32-bit field cut
        {"\x09" + std::string(7, '\0'), Kind::unexpectedEnd},              // 64-bit field cut
        {"\x0A\x03\x0A\x01", Kind::unexpectedEnd},                         // piece string runs past the piece
        {"\x0A\x04\x0A\x02\xC3\x28", Kind::invalidUtf8},                   // broken two-byte sequence
        {"\x0A\x04\x0A\x02\xC0\xAF", Kind::invalidUtf8},                   // overlong "/"
        {"\x0A\x05\x0A\x03\xED\xA0\x80", Kind::invalidUtf8},               // surrogate
        {"\x08" + ninePlus + "\x81", Kind::invalidData},                   // tenth varint byte continues
        {"\x12" + ninePlus + "\x01", Kind::unexpectedEnd},                 // length 2^64 - 1: no wrap-around
        {"\x12" + std::string(9, '\x80') + "\x01" + "abc", Kind::unexpectedEnd}, // length 2^63
        {"\x08\x80", Kind::unexpectedEnd},                                 // varint cut
    };
    for (const auto& [data, kind] : cases) EXPECT_EQ(parseFailure(data), kind) << testing::PrintToString(data);
    EXPECT_EQ(parseFailure("\x08" + ninePlus + "\x01"), std::nullopt); // ten bytes, the last holding bit 63
    EXPECT_EQ(parseFailure(whole.substr(0, 0)), std::nullopt);
}

TEST(SentencePieceTokenizer, MarksWordsAndSegments) {
    // ids:          0        1           2            3           4       5            6
    const auto t = tokenizer({{marker, -1}, {"hi", -2}, {"yo", -2}, {"\t", -3}, {"h", -5}, {"i", -5}, {marker + "\xC3\xA9t\xC3\xA9", -1}});
    EXPECT_EQ(t.maxPieceLength(), 4);
    const std::pair<std::string, std::vector<int>> cases[] = {
        {"hi yo", {0, 1, 0, 2}},
        {" ", {0, 0}},
        {"", {}},
        {"hi\tyo", {0, 1, 3, 2}},           // only U+0020 is a word boundary
        {"\xC3\xA9t\xC3\xA9 hi", {6, 0, 1}}, // a piece of multi-byte scalars
        {"hi?", {0, 4, 5}},                  // "?" is no piece: every scalar on its own, "?" dropped
    };
    for (const auto& [text, ids] : cases) EXPECT_EQ(t.encode(text), ids) << text;
}

TEST(SentencePieceTokenizer, EqualScoresPickTheLongestLastPieceInAnyOrder) {
    // In 32-bit sums -0.1 + -0.2 equals the score of "ab" exactly; a wider sum would prefer "a", "b".
    const float ab = -0.1f + -0.2f;
    const auto forward = tokenizer({{marker, 0}, {"a", -0.1f}, {"b", -0.2f}, {"ab", ab}});
    EXPECT_EQ(forward.encode("ab"), (std::vector<int>{0, 3}));
    const auto backward = tokenizer({{"ab", ab}, {"b", -0.2f}, {"a", -0.1f}, {marker, 0}});
    EXPECT_EQ(backward.encode("ab"), (std::vector<int>{3, 0}));
    // A strictly better split still wins.
    EXPECT_EQ(tokenizer({{marker, 0}, {"a", -0.1f}, {"b", -0.2f}, {"ab", -1}}).encode("ab"),
              (std::vector<int>{0, 1, 2}));
}

TEST(SentencePieceTokenizer, RepeatsEmptyVocabulariesAndMalformedText) {
    const auto t = tokenizer({{marker, 0}, {"a", -1}, {"a", -1}, {"", 5}});
    EXPECT_EQ(t.pieceToId("a"), 2);
    EXPECT_EQ(t.encode("a"), (std::vector<int>{0, 2}));
    EXPECT_EQ(t.encode("a\xFF"), (std::vector<int>{0, 2})); // the malformed byte is no piece and is dropped
    const SentencePieceTokenizer empty(std::vector<std::uint8_t>{});
    EXPECT_EQ(empty.maxPieceLength(), 0);
    EXPECT_TRUE(empty.encode("hello world").empty());
}
