// Encoder precision of the Parakeet unified models; selects the encoder file, nothing else.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace solvane {

enum class UnifiedEncoderPrecision { int8, fp16 };

// Both cases in declaration order, for code that must try or list every precision.
inline constexpr std::array<UnifiedEncoderPrecision, 2> allUnifiedEncoderPrecisions{UnifiedEncoderPrecision::int8,
                                                                                    UnifiedEncoderPrecision::fp16};

// Any value other than int8 yields "fp16"; these two spellings are exactly the ones
// UnifiedEncoderPrecisionFromRawValue accepts, so the two round-trip.
inline constexpr std::string_view rawValue(UnifiedEncoderPrecision p) {
    return p == UnifiedEncoderPrecision::int8 ? "int8" : "fp16";
}

// Matches case-sensitively and exactly; any other spelling gives nullopt rather than a default.
inline constexpr std::optional<UnifiedEncoderPrecision> UnifiedEncoderPrecisionFromRawValue(std::string_view raw) {
    if (raw == "int8") return UnifiedEncoderPrecision::int8;
    if (raw == "fp16") return UnifiedEncoderPrecision::fp16;
    return std::nullopt;
}

} // namespace solvane
