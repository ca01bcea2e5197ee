// Frames of the helper's output stream: a 5-byte header (type byte, payload length as unsigned 32-bit
// little-endian) followed by the payload. Stateless; usable from any thread.
//
//   offset 0  1 byte   WireType
//   offset 1  4 bytes  payload length in bytes (LE)
//   offset 5  payload
#pragma once

#include "OndrelAudioCore/WireType.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ondrelaudio::Framing {

inline constexpr std::size_t headerSize = 5;

// The header for a payload of `payloadCount` bytes. A count outside 0...4,294,967,295 is a
// programming error and throws std::invalid_argument.
std::vector<std::uint8_t> header(WireType type, std::int64_t payloadCount);

// Header plus the samples as little-endian IEEE-754 floats.
std::vector<std::uint8_t> encodeAudio(std::span<const float> samples);

// Header plus the JSON bytes unchanged.
std::vector<std::uint8_t> encodeStatus(std::span<const std::uint8_t> json);

} // namespace ondrelaudio::Framing
