/*
 * Maps a frame count to an encoder input bucket, and precisions to and from their text names.
 */
#include "Solvane/ASR/Paraformer/ParaformerConfig.hpp"

namespace solvane {

// Buckets ascend, so 300 frames gives 512; anything over 1800 still gives 1800.
std::int64_t ParaformerConfig::pickEncoderBucket(std::int64_t forFrames) {
    for (const std::int64_t bucket : encoderBuckets)
        if (bucket >= forFrames) return bucket;
    return encoderBuckets.back();
}

std::string_view rawValue(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? "int8" : "fp16";
}

std::optional<ParaformerPrecision> ParaformerPrecisionFromRawValue(std::string_view raw) {
    for (const auto precision : allParaformerPrecisions)
        if (rawValue(precision) == raw) return precision;
    return std::nullopt;
}

} // namespace solvane
