// Constants of the Paraformer large recognizer (feature and encoder widths, encoder buckets, decoder slots,
// special ids, integrate-and-fire thresholds) and the precisions its model folder may hold.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace solvane {

namespace ParaformerConfig {
inline constexpr std::int64_t featureDim = 560;
inline constexpr std::int64_t encoderDim = 512;
inline constexpr std::array<std::int64_t, 5> encoderBuckets{128, 256, 512, 1024, 1800};
inline constexpr std::int64_t decoderEncFrames = 512;
inline constexpr std::int64_t decoderMaxTokens = 128;
inline constexpr std::int64_t blankId = 0;
inline constexpr std::int64_t sosId = 1;
inline constexpr std::int64_t eosId = 2;
inline constexpr float cifThreshold = 1.0f;
inline constexpr float cifTailThreshold = 0.45f;
inline constexpr int sampleRate = 16000;
inline constexpr float waveformScale = 32768.0f;

// The first bucket that holds `frames`; 1800 for anything longer.
std::int64_t pickEncoderBucket(std::int64_t forFrames);
} // namespace ParaformerConfig

enum class ParaformerPrecision { fp16, int8 };

inline constexpr std::array<ParaformerPrecision, 2> allParaformerPrecisions{ParaformerPrecision::fp16,
                                                                            ParaformerPrecision::int8};

std::string_view rawValue(ParaformerPrecision precision);
// Exactly "fp16" or "int8" (case-sensitive).
std::optional<ParaformerPrecision> ParaformerPrecisionFromRawValue(std::string_view raw);

} // namespace solvane
