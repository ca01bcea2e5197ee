// Writes protobuf wire format by hand, for tests that need serialized Core ML models (and broken ones).
//   ProtobufWriter m;
//   m.varint(1, 9).message(502, program).packedVarints(1, {1, 10});
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

// Every writer method appends to data_ and returns *this, so fields chain in the order written.
// Writing the same field twice puts it in the bytes twice.
class ProtobufWriter {
public:
    ProtobufWriter& varint(std::uint32_t field, std::uint64_t value);
    // A negative value becomes its two's-complement uint64 and takes ten varint bytes; this is not
    // zigzag (sint64) encoding.
    ProtobufWriter& int64(std::uint32_t field, std::int64_t value) { return varint(field, static_cast<std::uint64_t>(value)); }
    ProtobufWriter& fixed32(std::uint32_t field, std::uint32_t value);
    ProtobufWriter& fixed64(std::uint32_t field, std::uint64_t value);
    ProtobufWriter& float32(std::uint32_t field, float value);
    ProtobufWriter& float64(std::uint32_t field, double value);
    ProtobufWriter& bytes(std::uint32_t field, std::string_view value);
    ProtobufWriter& bytes(std::uint32_t field, const std::vector<std::uint8_t>& value);
    ProtobufWriter& string(std::uint32_t field, std::string_view value) { return bytes(field, value); }
    // Appends a copy of the other writer's current bytes as a length-delimited field. Changes made
    // to `value` afterwards do not reach this writer.
    ProtobufWriter& message(std::uint32_t field, const ProtobufWriter& value) { return bytes(field, value.data()); }
    ProtobufWriter& packedVarints(std::uint32_t field, const std::vector<std::int64_t>& values);
    ProtobufWriter& packedFloats(std::uint32_t field, const std::vector<float>& values);
    // map<string, V> entry {1 key, 2 value}
    ProtobufWriter& mapEntry(std::uint32_t field, std::string_view key, const ProtobufWriter& value);
    ProtobufWriter& raw(std::string_view bytes);

    const std::string& data() const { return data_; }
    std::vector<std::uint8_t> toBytes() const { return {data_.begin(), data_.end()}; }
    bool empty() const { return data_.empty(); }

    // Static, so a length prefix or tag can be built without a writer, for example to assemble
    // bytes for raw().
    static std::string varintBytes(std::uint64_t value);

private:
    void tag(std::uint32_t field, unsigned wireType);
    std::string data_;
};

} // namespace ondrel::test
