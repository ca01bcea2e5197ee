/*
 * Builds wire frames: one type byte, the payload length in bytes as 32-bit little-endian, then the
 * payload. Audio payloads are 32-bit floats in little-endian order whatever the host byte order,
 * and status payloads are copied as given. Every builder rejects lengths that do not fit in 32
 * bits with std::invalid_argument.
 */
#include "OndrelAudioCore/Framing.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace ondrelaudio::Framing {

namespace {

// Least significant byte first: 0x12345678 is written as 78 56 34 12.
void putLE32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

std::vector<std::uint8_t> frameWithRoomFor(WireType type, std::size_t payloadCount) {
    // The length field is 32 bits, so a larger payload cannot be framed and is refused.
    if (payloadCount > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("frame payload too large");
    }
    std::vector<std::uint8_t> frame(headerSize + payloadCount);
    frame[0] = rawValue(type);
    putLE32(frame.data() + 1, static_cast<std::uint32_t>(payloadCount));
    return frame;
}

} // namespace

std::vector<std::uint8_t> header(WireType type, std::int64_t payloadCount) {
    // Both a negative count and one above 4294967295 are rejected before the cast.
    if (payloadCount < 0 || payloadCount > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
        throw std::invalid_argument("frame payload count out of range");
    }
    std::vector<std::uint8_t> bytes(headerSize);
    bytes[0] = rawValue(type);
    putLE32(bytes.data() + 1, static_cast<std::uint32_t>(payloadCount));
    return bytes;
}

std::vector<std::uint8_t> encodeAudio(std::span<const float> samples) {
    // The payload size is in bytes: 320 samples give a 1280-byte payload.
    auto frame = frameWithRoomFor(WireType::audio, samples.size() * sizeof(float));
    std::uint8_t* out = frame.data() + headerSize;
    // On a little-endian host the floats are already in wire order and are copied whole; otherwise
    // each float's bit pattern is written byte by byte.
    if constexpr (std::endian::native == std::endian::little) {
        // An empty span may have a null data pointer, so the copy is skipped.
        if (!samples.empty()) std::memcpy(out, samples.data(), samples.size() * sizeof(float));
    } else {
        for (float sample : samples) {
            putLE32(out, std::bit_cast<std::uint32_t>(sample));
            out += 4;
        }
    }
    return frame;
}

std::vector<std::uint8_t> encodeStatus(std::span<const std::uint8_t> json) {
    auto frame = frameWithRoomFor(WireType::status, json.size());
    if (!json.empty()) std::memcpy(frame.data() + headerSize, json.data(), json.size());
    return frame;
}

} // namespace ondrelaudio::Framing
