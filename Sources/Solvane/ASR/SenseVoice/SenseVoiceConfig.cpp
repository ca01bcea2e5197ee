/*
 * Picks the encoder bucket for a frame count and maps encoder precisions to and from their raw
 * strings.
 */
#include "Solvane/ASR/SenseVoice/SenseVoiceConfig.hpp"

namespace solvane {

// Relies on buckets being ascending: 300 frames give 512, and 2000 give the last bucket, 1800.
std::int64_t SenseVoiceConfig::pickBucket(std::int64_t forFrames) {
    for (const std::int64_t bucket : buckets)
        if (bucket >= forFrames) return bucket;
    return buckets.back();
}

std::string_view rawValue(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
    case SenseVoiceEncoderPrecision::fp16:
        return "fp16";
    case SenseVoiceEncoderPrecision::int8:
        return "int8";
    case SenseVoiceEncoderPrecision::fp32:
        return "fp32";
    }
    // Reached only for a value outside the three enumerators, which then reads as "fp16".
    return "fp16";
}

std::optional<SenseVoiceEncoderPrecision> SenseVoiceEncoderPrecisionFromRawValue(std::string_view raw) {
    for (const auto precision : allSenseVoiceEncoderPrecisions)
        if (rawValue(precision) == raw) return precision;
    return std::nullopt;
}

} // namespace solvane
