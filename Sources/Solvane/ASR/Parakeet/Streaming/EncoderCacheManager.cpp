/*
 * Builds zero-filled arrays for a streaming encoder's caches and gathers the encoder's named cache
 * outputs into one Caches value. createInitialCaches serves the first step;
 * extractCachesFromOutput serves later steps.
 */
#include "Solvane/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

#include "Solvane/Shared/MLMultiArrayExtensions.hpp"

namespace solvane::EncoderCacheManager {

std::shared_ptr<coreml::MLMultiArray> createZeroArray(const std::vector<std::int64_t>& shape,
                                                      coreml::MLMultiArrayDataType dataType) {
    auto array = coreml::MLMultiArray::make(shape, dataType);
    // Explicitly zero-filled, so a fresh cache never starts from leftover memory.
    reset(*array, 0);
    return array;
}

// Channel and time are float32 and len is int32, matching the types the encoder expects on input.
Caches createInitialCaches(const CacheConfig& config) {
    Caches c;
    c.channel = createZeroArray(config.channelShape, coreml::MLMultiArrayDataType::float32);
    c.time = createZeroArray(config.timeShape, coreml::MLMultiArrayDataType::float32);
    c.len = createZeroArray(config.lenShape, coreml::MLMultiArrayDataType::int32);
    return c;
}

// A missing output yields a null member rather than an exception, so the caller must check each
// member.
Caches extractCachesFromOutput(const coreml::MLFeatureProvider& output, const std::string& channelKey,
                               const std::string& timeKey, const std::string& lenKey) {
    return Caches{coreml::multiArrayFeature(output, channelKey), coreml::multiArrayFeature(output, timeKey),
                  coreml::multiArrayFeature(output, lenKey)};
}

} // namespace solvane::EncoderCacheManager
