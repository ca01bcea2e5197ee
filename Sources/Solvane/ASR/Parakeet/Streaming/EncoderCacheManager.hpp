// The three caches of a cache-aware streaming encoder: created zero-filled for the first step (channel and time
// float32, len int32), and read back from the encoder's outputs without copying.
#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace solvane::EncoderCacheManager {

struct CacheConfig {
    std::vector<std::int64_t> channelShape;
    std::vector<std::int64_t> timeShape;
    std::vector<std::int64_t> lenShape;
    bool operator==(const CacheConfig&) const = default;
};

struct Caches {
    std::shared_ptr<coreml::MLMultiArray> channel;
    std::shared_ptr<coreml::MLMultiArray> time;
    std::shared_ptr<coreml::MLMultiArray> len;
};

// A new array of the shape and type with every element 0. Throws coreml::MLModelError when the array cannot be
// made (for example a negative dimension).
std::shared_ptr<coreml::MLMultiArray> createZeroArray(const std::vector<std::int64_t>& shape,
                                                      coreml::MLMultiArrayDataType dataType);
// Channel, time (float32) and len (int32) caches, created in that order.
Caches createInitialCaches(const CacheConfig& config);
// The named outputs' arrays themselves (null when missing or not a multi-array).
Caches extractCachesFromOutput(const coreml::MLFeatureProvider& output, const std::string& channelKey,
                               const std::string& timeKey, const std::string& lenKey);

} // namespace solvane::EncoderCacheManager
