/*
 * Builds protobuf wire-format bytes in one growing string. Each field is a varint tag, the field
 * number shifted left three bits and ORed with the wire type, followed by its payload. Wire type 0
 * carries a varint, types 5 and 1 carry 4 or 8 little-endian bytes, and type 2 carries a varint
 * length and then the bytes. Strings, packed arrays, nested messages and map entries all go
 * through the length-delimited path. raw() appends bytes with no tag at all, so tests can also
 * build malformed messages.
 */
#include "Support/ProtobufWriter.hpp"

#include <bit>

namespace ondrel::test {

// Emits seven bits at a time, low bits first, and sets 0x80 on every byte but the last. The
// do-while writes a single 0x00 for zero. Example: 300 gives 0xAC 0x02.
std::string ProtobufWriter::varintBytes(std::uint64_t v) {
    std::string s;
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        s += static_cast<char>(b);
    } while (v);
    return s;
}

void ProtobufWriter::tag(std::uint32_t field, unsigned wireType) {
    data_ += varintBytes((static_cast<std::uint64_t>(field) << 3) | wireType);
}

ProtobufWriter& ProtobufWriter::varint(std::uint32_t field, std::uint64_t value) {
    tag(field, 0);
    data_ += varintBytes(value);
    return *this;
}

ProtobufWriter& ProtobufWriter::fixed32(std::uint32_t field, std::uint32_t value) {
    tag(field, 5);
    // Least significant byte first, as wire type 5 requires, whatever the host byte order.
    for (int i = 0; i < 4; ++i) data_ += static_cast<char>(value >> (8 * i));
    return *this;
}

ProtobufWriter& ProtobufWriter::fixed64(std::uint32_t field, std::uint64_t value) {
    tag(field, 1);
    for (int i = 0; i < 8; ++i) data_ += static_cast<char>(value >> (8 * i));
    return *this;
}

ProtobufWriter& ProtobufWriter::float32(std::uint32_t field, float value) {
    return fixed32(field, std::bit_cast<std::uint32_t>(value));
}

ProtobufWriter& ProtobufWriter::float64(std::uint32_t field, double value) {
    return fixed64(field, std::bit_cast<std::uint64_t>(value));
}

ProtobufWriter& ProtobufWriter::bytes(std::uint32_t field, std::string_view value) {
    tag(field, 2);
    data_ += varintBytes(value.size());
    data_ += value;
    return *this;
}

ProtobufWriter& ProtobufWriter::bytes(std::uint32_t field, const std::vector<std::uint8_t>& value) {
    return bytes(field, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

// Each value is cast to uint64, so a negative value such as -1 becomes 2^64-1 and takes ten varint
// bytes. All values are packed into a single length-delimited field.
ProtobufWriter& ProtobufWriter::packedVarints(std::uint32_t field, const std::vector<std::int64_t>& values) {
    std::string payload;
    for (auto v : values) payload += varintBytes(static_cast<std::uint64_t>(v));
    return bytes(field, payload);
}

ProtobufWriter& ProtobufWriter::packedFloats(std::uint32_t field, const std::vector<float>& values) {
    std::string payload;
    for (float f : values) {
        const auto u = std::bit_cast<std::uint32_t>(f);
        for (int i = 0; i < 4; ++i) payload += static_cast<char>(u >> (8 * i));
    }
    return bytes(field, payload);
}

// An entry is a nested message with the key in field 1 and the value message in field 2. It is
// written once for each key under the map's own field number.
ProtobufWriter& ProtobufWriter::mapEntry(std::uint32_t field, std::string_view key, const ProtobufWriter& value) {
    ProtobufWriter entry;
    entry.string(1, key).message(2, value);
    return message(field, entry);
}

ProtobufWriter& ProtobufWriter::raw(std::string_view bytes) {
    data_ += bytes;
    return *this;
}

} // namespace ondrel::test
