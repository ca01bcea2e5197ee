/*
 * Walks the protocol-buffer wire format by hand. The outer parse reads top-level keys and hands
 * each length-delimited field 1 to the inner parse as one piece message. The inner parse keeps
 * field 1 as the UTF-8-checked string and a fixed-32 field 2 as the float score. All other fields
 * are skipped by wire type: 0 is a varint, 1 is 8 bytes, 5 is 4 bytes, and 2 is length-prefixed.
 * Any other wire type throws invalidData. Every read is bounded by the end of the enclosing
 * message.
 */
#include "Solvane/TTS/PocketTTS/Tokenizer/UnigramModelProto.hpp"

#include "Platform/Foundation/Text.hpp"

#include <bit>
#include <cstring>
#include <string_view>

namespace solvane {

namespace {

// Gives the text that ParseError passes on as its what().
constexpr const char* kindName(SentencePieceProto::ParseError::Kind kind) {
    switch (kind) {
    case SentencePieceProto::ParseError::Kind::invalidData: return "invalidData";
    case SentencePieceProto::ParseError::Kind::unexpectedEnd: return "unexpectedEnd";
    case SentencePieceProto::ParseError::Kind::invalidUtf8: return "invalidUtf8";
    }
    return "invalidData";
}

using Kind = SentencePieceProto::ParseError::Kind;

// Moves `offset` past `length` bytes; the comparison is against the bytes left, so it cannot wrap.
void skip(std::size_t& offset, std::uint64_t length, std::size_t end) {
    // Callers keep offset at or below end, so the subtraction cannot underflow.
    if (length > end - offset) throw SentencePieceProto::ParseError(Kind::unexpectedEnd);
    offset += static_cast<std::size_t>(length);
}

} // namespace

SentencePieceProto::ParseError::ParseError(Kind kind) : SolvaneError(kindName(kind)), kind_(kind) {}

// The value is little-endian in 7-bit groups, lowest group first. For example, bytes 0x96 0x01
// give 0x16 | (1 << 7) = 150.
std::uint64_t SentencePieceProto::readVarint(const std::uint8_t* bytes, std::size_t count, std::size_t& offset) {
    std::uint64_t value = 0;
    for (int index = 0; index < 10; ++index) {
        if (offset >= count) throw ParseError(Kind::unexpectedEnd);
        const std::uint8_t byte = bytes[offset++];
        if (index == 9) {
            // The tenth byte holds only bit 63; a continuation bit here means more than 64 bits.
            if (byte & 0x80) throw ParseError(Kind::invalidData);
            // Only bit 0 of the tenth byte is kept; its other bits are dropped.
            return value | (static_cast<std::uint64_t>(byte & 1) << 63);
        }
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
        if (!(byte & 0x80)) return value;
    }
    return value;
}

SentencePieceProto::Piece SentencePieceProto::parse(const std::uint8_t* bytes, std::size_t start, std::size_t end) {
    Piece piece;
    std::size_t offset = start;
    while (offset < end) {
        // Passing end as the limit keeps a piece's reads from running into the bytes that follow
        // it.
        const std::uint64_t key = readVarint(bytes, end, offset);
        // The low three bits of the key are the wire type and the rest is the field number. For
        // example, key 0x15 is field 2 with wire type 5.
        const auto wireType = static_cast<unsigned>(key & 7);
        const std::uint64_t field = key >> 3;
        switch (wireType) {
        case 0: (void)readVarint(bytes, end, offset); break;
        case 1: skip(offset, 8, end); break;
        case 5:
            if (field == 2) {
                const std::size_t at = offset;
                skip(offset, 4, end);
                std::uint32_t bits = 0;
                // memcpy avoids an unaligned read. The wire float is little-endian, so big-endian
                // hosts swap the bytes.
                std::memcpy(&bits, bytes + at, 4);
                if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
                // If the score field repeats, the last value wins; the same holds for the piece
                // string below.
                piece.score = std::bit_cast<float>(bits);
            } else {
                skip(offset, 4, end);
            }
            break;
        case 2: {
            const std::uint64_t length = readVarint(bytes, end, offset);
            const std::size_t at = offset;
            // The length is checked against the bytes left before the string view is built over
            // them.
            skip(offset, length, end);
            if (field == 1) {
                std::string_view text(reinterpret_cast<const char*>(bytes + at), offset - at);
                if (!foundation::text::isValidUtf8(text)) throw ParseError(Kind::invalidUtf8);
                piece.piece.assign(text);
            }
            break;
        }
        default: throw ParseError(Kind::invalidData);
        }
    }
    return piece;
}

std::vector<SentencePieceProto::Piece> SentencePieceProto::parse(std::span<const std::uint8_t> data) {
    std::vector<Piece> pieces;
    const std::uint8_t* bytes = data.data();
    const std::size_t end = data.size();
    std::size_t offset = 0;
    while (offset < end) {
        const std::uint64_t key = readVarint(bytes, end, offset);
        const auto wireType = static_cast<unsigned>(key & 7);
        const std::uint64_t field = key >> 3;
        switch (wireType) {
        case 0: (void)readVarint(bytes, end, offset); break;
        case 1: skip(offset, 8, end); break;
        case 5: skip(offset, 4, end); break;
        case 2: {
            const std::uint64_t length = readVarint(bytes, end, offset);
            const std::size_t at = offset;
            skip(offset, length, end);
            // The inner parse sees only [at, offset). Pieces are appended in file order, which is
            // their id order.
            if (field == 1) pieces.push_back(parse(bytes, at, offset));
            break;
        }
        default: throw ParseError(Kind::invalidData);
        }
    }
    // Empty input skips the loop and yields no pieces.
    return pieces;
}

} // namespace solvane
