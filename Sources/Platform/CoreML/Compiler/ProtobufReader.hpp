// A reader of the protobuf wire format over a byte span: enough to decode the Core ML model protobuf
// without generated code. Layout of one field:
//   tag     varint (field number << 3 | wire type)
//   payload wire type 0: varint (int32/int64/uint64/bool/enum; negative values are 10-byte two's complement)
//           wire type 1: 8 bytes little-endian (double, fixed64)
//           wire type 2: varint length, then that many bytes (string, bytes, message, packed repeated, map entry)
//           wire type 5: 4 bytes little-endian (float, fixed32)
// Groups (wire types 3 and 4) are refused. Every length is checked against the bytes that remain, and the
// nesting of sub-messages is bounded, so hostile input fails with ProtobufError rather than reading past the end
// or recursing without limit. Unknown fields are the caller's to skip: next() has already consumed them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace coreml::compiler {

class ProtobufError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class WireType : std::uint8_t { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

class ProtobufReader;

struct ProtobufField {
    std::uint32_t number = 0;
    WireType wireType = WireType::varint;
    std::uint64_t scalar = 0;             // varint, fixed32 or fixed64 payload
    std::span<const std::uint8_t> bytes;  // length-delimited payload
};

class ProtobufReader {
public:
    static constexpr int maxDepth = 64;

    // `context` names the message for error texts ("Model.description").
    explicit ProtobufReader(std::span<const std::uint8_t> bytes, std::string context = "message", int depth = 0);

    // Reads the next field; false at the end of the message.
    bool next(ProtobufField& field);

    // The sub-message held by `field` (wire type 2), named `name` in errors.
    ProtobufReader message(const ProtobufField& field, std::string_view name) const;

    // Typed views of the current field; each checks the wire type.
    std::uint64_t uint64(const ProtobufField& field) const;
    std::int64_t int64(const ProtobufField& field) const;
    std::int32_t int32(const ProtobufField& field) const;
    bool boolean(const ProtobufField& field) const;
    float float32(const ProtobufField& field) const;
    double float64(const ProtobufField& field) const;
    std::string string(const ProtobufField& field) const;
    std::span<const std::uint8_t> bytes(const ProtobufField& field) const;

    // Repeated scalars, packed (wire type 2) or not (one element per field): appended to `out`.
    void appendVarints(const ProtobufField& field, std::vector<std::int64_t>& out) const;
    void appendFloats(const ProtobufField& field, std::vector<double>& out) const;  // fixed32 floats
    void appendDoubles(const ProtobufField& field, std::vector<double>& out) const; // fixed64 doubles

    const std::string& context() const { return context_; }
    [[noreturn]] void fail(const std::string& reason) const;

private:
    std::uint64_t readVarint(std::size_t& pos, std::span<const std::uint8_t> in) const;
    void expect(const ProtobufField& field, WireType type) const;

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::string context_;
    int depth_ = 0;
};

} // namespace coreml::compiler
