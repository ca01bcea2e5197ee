/*
 * Decodes protobuf wire-format fields one at a time, with every read bounded by the byte span.
 * next() moves a cursor forward and returns each field's payload as a scalar or as a subspan of
 * the input, so nothing is copied until an accessor such as string() runs. The accessors and
 * message() check the wire type first. message() returns a child reader over the field's bytes,
 * with a longer context name and a depth one greater; the constructor refuses depths beyond
 * maxDepth. Every error is a ProtobufError prefixed with the context path.
 */
#include "Platform/CoreML/Compiler/ProtobufReader.hpp"

#include <bit>

namespace coreml::compiler {

namespace {

const char* wireTypeName(WireType t) {
    switch (t) {
    case WireType::varint: return "varint";
    case WireType::fixed64: return "fixed64";
    case WireType::lengthDelimited: return "length-delimited";
    case WireType::fixed32: return "fixed32";
    }
    return "?";
}

// Little-endian read of n bytes, assembled from the highest address down. Bytes 2A 00 00 00 give
// 42.
std::uint64_t loadLittleEndian(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

} // namespace

ProtobufReader::ProtobufReader(std::span<const std::uint8_t> bytes, std::string context, int depth)
    : bytes_(bytes), context_(std::move(context)), depth_(depth) {
    // Depth is checked on construction, so excessive nesting fails as soon as message() creates
    // the child reader.
    if (depth_ > maxDepth) fail("messages nested deeper than " + std::to_string(maxDepth) + " levels");
}

void ProtobufReader::fail(const std::string& reason) const {
    throw ProtobufError("malformed protobuf in " + context_ + ": " + reason);
}

// Each byte supplies 7 bits, least significant group first, and a set top bit means another byte
// follows. For example, 0x96 0x01 gives 0x16 + (1 << 7) = 150. At the tenth byte (shift 63) only
// bit 0 may be set, because any other bit would fall past 64 bits. pos ends just past the last
// byte consumed.
std::uint64_t ProtobufReader::readVarint(std::size_t& pos, std::span<const std::uint8_t> in) const {
    std::uint64_t v = 0;
    const std::size_t start = pos;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= in.size()) fail("truncated varint at byte " + std::to_string(start));
        const std::uint8_t b = in[pos++];
        if (shift == 63 && (b & 0x7E) != 0) fail("varint longer than 64 bits at byte " + std::to_string(start));
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return v;
    }
    fail("varint longer than 10 bytes at byte " + std::to_string(start));
}

bool ProtobufReader::next(ProtobufField& field) {
    if (pos_ >= bytes_.size()) return false;
    const std::size_t at = pos_;
    const std::uint64_t tag = readVarint(pos_, bytes_);
    // The low 3 bits hold the wire type and the rest the field number; tag 0x0A is field 1 with
    // wire type 2. 536870911 is 2^29 - 1, the largest field number protobuf permits.
    const std::uint64_t number = tag >> 3;
    if (number == 0 || number > 536870911u) fail("invalid field number " + std::to_string(number) + " at byte " + std::to_string(at));
    // Reset so that a scalar or span left from the previous field never carries over into this
    // one.
    field = ProtobufField{};
    field.number = static_cast<std::uint32_t>(number);
    const auto type = static_cast<unsigned>(tag & 7);
    // Computed after the tag is consumed, so the fixed-width checks count only payload bytes.
    const std::size_t left = bytes_.size() - pos_;
    switch (type) {
    case 0:
        field.wireType = WireType::varint;
        field.scalar = readVarint(pos_, bytes_);
        break;
    case 1:
        if (left < 8) fail("truncated fixed64 field " + std::to_string(number));
        field.wireType = WireType::fixed64;
        field.scalar = loadLittleEndian(bytes_.data() + pos_, 8);
        pos_ += 8;
        break;
    case 2: {
        field.wireType = WireType::lengthDelimited;
        const std::uint64_t len = readVarint(pos_, bytes_);
        // Compared with the remaining byte count rather than computing pos_ + len, which could
        // wrap for a huge claimed length.
        if (len > bytes_.size() - pos_)
            fail("field " + std::to_string(number) + " claims " + std::to_string(len) + " bytes but only " +
                 std::to_string(bytes_.size() - pos_) + " remain");
        // The payload is a view into the reader's buffer and is valid only while that buffer
        // lives.
        field.bytes = bytes_.subspan(pos_, static_cast<std::size_t>(len));
        pos_ += static_cast<std::size_t>(len);
        break;
    }
    case 5:
        if (left < 4) fail("truncated fixed32 field " + std::to_string(number));
        field.wireType = WireType::fixed32;
        field.scalar = loadLittleEndian(bytes_.data() + pos_, 4);
        pos_ += 4;
        break;
    default:
        fail("unsupported wire type " + std::to_string(type) + " for field " + std::to_string(number) + " at byte " +
             std::to_string(at));
    }
    return true;
}

void ProtobufReader::expect(const ProtobufField& field, WireType type) const {
    if (field.wireType != type)
        fail("field " + std::to_string(field.number) + " is " + wireTypeName(field.wireType) + ", expected " +
             wireTypeName(type));
}

ProtobufReader ProtobufReader::message(const ProtobufField& field, std::string_view name) const {
    expect(field, WireType::lengthDelimited);
    return ProtobufReader(field.bytes, context_ + "." + std::string(name), depth_ + 1);
}

std::uint64_t ProtobufReader::uint64(const ProtobufField& field) const {
    expect(field, WireType::varint);
    return field.scalar;
}

std::int64_t ProtobufReader::int64(const ProtobufField& field) const {
    return static_cast<std::int64_t>(uint64(field));
}

std::int32_t ProtobufReader::int32(const ProtobufField& field) const {
    expect(field, WireType::varint);
    // int32 values travel sign-extended to 64 bits; keep the low 32 bits as the protobuf runtime does.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(field.scalar));
}

bool ProtobufReader::boolean(const ProtobufField& field) const {
    expect(field, WireType::varint);
    return field.scalar != 0;
}

float ProtobufReader::float32(const ProtobufField& field) const {
    expect(field, WireType::fixed32);
    return std::bit_cast<float>(static_cast<std::uint32_t>(field.scalar));
}

double ProtobufReader::float64(const ProtobufField& field) const {
    expect(field, WireType::fixed64);
    return std::bit_cast<double>(field.scalar);
}

std::string ProtobufReader::string(const ProtobufField& field) const {
    expect(field, WireType::lengthDelimited);
    return {reinterpret_cast<const char*>(field.bytes.data()), field.bytes.size()};
}

std::span<const std::uint8_t> ProtobufReader::bytes(const ProtobufField& field) const {
    expect(field, WireType::lengthDelimited);
    return field.bytes;
}

// A repeated varint field arrives either one value per field or packed as back-to-back varints in
// one length-delimited field. Both forms append to out in order, and an empty packed field appends
// nothing.
void ProtobufReader::appendVarints(const ProtobufField& field, std::vector<std::int64_t>& out) const {
    if (field.wireType == WireType::varint) {
        out.push_back(static_cast<std::int64_t>(field.scalar));
        return;
    }
    expect(field, WireType::lengthDelimited);
    std::size_t pos = 0;
    while (pos < field.bytes.size()) out.push_back(static_cast<std::int64_t>(readVarint(pos, field.bytes)));
}

// Floats are widened to double as they are appended. A packed run must be a whole number of 4-byte
// values, so 12 bytes give three floats.
void ProtobufReader::appendFloats(const ProtobufField& field, std::vector<double>& out) const {
    if (field.wireType == WireType::fixed32) {
        out.push_back(float32(field));
        return;
    }
    expect(field, WireType::lengthDelimited);
    if (field.bytes.size() % 4 != 0) fail("packed floats of field " + std::to_string(field.number) + " are not a multiple of 4 bytes");
    out.reserve(out.size() + field.bytes.size() / 4);
    for (std::size_t i = 0; i < field.bytes.size(); i += 4)
        out.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(loadLittleEndian(field.bytes.data() + i, 4))));
}

// Same two forms as appendFloats, but with 8-byte values; a packed run of 16 bytes gives two
// doubles.
void ProtobufReader::appendDoubles(const ProtobufField& field, std::vector<double>& out) const {
    if (field.wireType == WireType::fixed64) {
        out.push_back(float64(field));
        return;
    }
    expect(field, WireType::lengthDelimited);
    if (field.bytes.size() % 8 != 0) fail("packed doubles of field " + std::to_string(field.number) + " are not a multiple of 8 bytes");
    out.reserve(out.size() + field.bytes.size() / 8);
    for (std::size_t i = 0; i < field.bytes.size(); i += 8)
        out.push_back(std::bit_cast<double>(loadLittleEndian(field.bytes.data() + i, 8)));
}

} // namespace coreml::compiler
