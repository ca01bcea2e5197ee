// The type byte that opens every frame on the helper's standard output.
#pragma once

#include <cstdint>
#include <optional>

namespace ondrelaudio {

enum class WireType : std::uint8_t {
    audio = 0x41,  // "A": 32-bit little-endian float samples, 16 kHz mono
    status = 0x53, // "S": one compact JSON object with sorted keys
};

constexpr std::uint8_t rawValue(WireType type) { return static_cast<std::uint8_t>(type); }

// The frame type for a raw byte, or nothing for a byte that names no type.
constexpr std::optional<WireType> WireTypeFromRawValue(std::uint8_t raw) {
    switch (raw) {
    case 0x41: return WireType::audio;
    case 0x53: return WireType::status;
    default: return std::nullopt;
    }
}

} // namespace ondrelaudio
