// Constants of the SenseVoice Small recognizer (feature width, encoder buckets, query ids, blank) and the
// encoder precisions its model folder may hold.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace solvane {

namespace SenseVoiceConfig {
inline constexpr std::int64_t featureDim = 560;
inline constexpr std::array<std::int64_t, 5> buckets{128, 256, 512, 1024, 1800};
inline constexpr std::int64_t maxFrames = 1800;
inline constexpr std::int64_t numQueryTokens = 4;
inline constexpr std::int64_t blankId = 0;
inline constexpr std::int32_t defaultLanguage = 0;
inline constexpr std::int32_t defaultTextNorm = 15;
inline constexpr int sampleRate = 16000;
inline constexpr float waveformScale = 32768.0f;

// The first bucket that holds `frames`; 1800 for anything longer.
std::int64_t pickBucket(std::int64_t forFrames);
} // namespace SenseVoiceConfig

enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };

inline constexpr std::array<SenseVoiceEncoderPrecision, 3> allSenseVoiceEncoderPrecisions{
    SenseVoiceEncoderPrecision::fp16, SenseVoiceEncoderPrecision::int8, SenseVoiceEncoderPrecision::fp32};

std::string_view rawValue(SenseVoiceEncoderPrecision precision);
// Exactly "fp16", "int8" or "fp32" (case-sensitive).
std::optional<SenseVoiceEncoderPrecision> SenseVoiceEncoderPrecisionFromRawValue(std::string_view raw);

} // namespace solvane
