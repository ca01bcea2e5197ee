// Recycles multi-arrays by shape and element type so repeated inferences do not allocate new input buffers.
// Each key holds a stack (last returned, first taken). One lock serialises the changes to the lists (new
// arrays are made and returned arrays zeroed outside it); an array taken from the cache belongs to the taker
// until it is returned.
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace solvane {

class MLArrayCache {
public:
    struct CacheKey {
        std::vector<std::int64_t> shape;
        coreml::MLMultiArrayDataType dataType = coreml::MLMultiArrayDataType::float32;
        bool operator==(const CacheKey&) const = default;
    };
    struct CacheKeyHash {
        std::size_t operator()(const CacheKey& key) const;
    };

    explicit MLArrayCache(int maxCacheSize);

    // A recycled (all-zero) array of the key, else a new zero-filled aligned array (the cache is not changed
    // then). Throws ANEMemoryUtils::ANEMemoryError when a new array cannot be made.
    std::shared_ptr<coreml::MLMultiArray> getArray(const std::vector<std::int64_t>& shape, coreml::MLMultiArrayDataType dataType);
    // Zeroes and keeps the array while its key holds fewer than maxCacheSize / keys arrays; else drops it.
    void returnArray(const std::shared_ptr<coreml::MLMultiArray>& array);
    // Gives each key's list exactly min(5, maxCacheSize / count) zero-filled arrays: the ones it holds, new
    // ones for the rest. A key whose new arrays cannot be made keeps its list.
    void prewarm(const std::vector<std::pair<std::vector<std::int64_t>, coreml::MLMultiArrayDataType>>& shapes);
    void clear();

    int maxCacheSize() const { return maxCacheSize_; }
    // Arrays held for a key, and the number of keys (an emptied list keeps its key).
    std::size_t count(const CacheKey& key) const;
    std::size_t keyCount() const;

private:
    mutable std::mutex lock_;
    std::unordered_map<CacheKey, std::vector<std::shared_ptr<coreml::MLMultiArray>>, CacheKeyHash> cache_;
    int maxCacheSize_;
};

// The process-wide cache (capacity 100), created on first use.
MLArrayCache& sharedMLArrayCache();

} // namespace solvane
