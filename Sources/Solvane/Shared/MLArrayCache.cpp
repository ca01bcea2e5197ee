#include "Solvane/Shared/MLArrayCache.hpp"

#include "Solvane/Shared/ANEMemoryUtils.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace solvane {

std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const {
    std::size_t h = std::hash<std::size_t>{}(key.shape.size());
    for (auto d : key.shape) h = h * 1000003u ^ std::hash<std::int64_t>{}(d);
    return h * 1000003u ^ std::hash<int>{}(static_cast<int>(key.dataType));
}

MLArrayCache::MLArrayCache(int maxCacheSize) : maxCacheSize_(maxCacheSize) {}

std::shared_ptr<coreml::MLMultiArray> MLArrayCache::getArray(const std::vector<std::int64_t>& shape,
                                                             coreml::MLMultiArrayDataType dataType) {
    {
        std::lock_guard lock(lock_);
        auto it = cache_.find(CacheKey{shape, dataType});
        if (it != cache_.end() && !it->second.empty()) {
            auto array = it->second.back();
            it->second.pop_back();
            return array;
        }
    }
    // Made without the lock: workers that find the key empty at once do not wait on each other's page faults.
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

namespace {

// Every element of `array` set to zero (all bits clear is zero in each element type), a run of the innermost axis
// at a time where its elements are adjacent.
void zeroArray(coreml::MLMultiArray& array) {
    const std::int64_t n = array.count();
    if (n == 0) return;
    const std::int64_t inner = array.shape().empty() ? 1 : array.shape().back();
    const bool adjacent = array.shape().empty() || inner == 1 || array.strides().back() == 1;
    if (!adjacent || inner == 0) {
        for (std::int64_t i = 0; i < n; ++i) array.setValue(i, 0);
        return;
    }
    const auto element = static_cast<std::int64_t>(coreml::elementSize(array.dataType()));
    auto* base = static_cast<unsigned char*>(array.dataPointer());
    for (std::int64_t row = 0; row < n / inner; ++row)
        std::memset(base + array.storageOffset(row * inner) * element, 0, static_cast<std::size_t>(inner * element));
}

} // namespace

void MLArrayCache::returnArray(const std::shared_ptr<coreml::MLMultiArray>& array) {
    if (!array) return;
    const CacheKey key{array->shape(), array->dataType()};
    // With the lock held: whether the key's list has room for one more.
    const auto room = [&] {
        auto it = cache_.find(key);
        const std::size_t held = it == cache_.end() ? 0 : it->second.size();
        const std::size_t keys = std::max<std::size_t>(cache_.size(), 1);
        return maxCacheSize_ >= 0 && held < static_cast<std::size_t>(maxCacheSize_) / keys;
    };
    {
        std::lock_guard lock(lock_);
        if (!room()) return;
    }
    // Zeroed without the lock: workers returning their windows at once do not wait on each other.
    zeroArray(*array);
    std::lock_guard lock(lock_);
    if (room()) cache_[key].push_back(array);
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<std::int64_t>, coreml::MLMultiArrayDataType>>& shapes) {
    if (shapes.empty()) return;
    const std::size_t per =
        std::min<std::size_t>(5, static_cast<std::size_t>(std::max(maxCacheSize_, 0)) / shapes.size());
    for (const auto& [shape, dataType] : shapes) {
        const CacheKey key{shape, dataType};
        // The key's list ends as `per` zero-filled arrays: those it holds (every held array is zero-filled)
        // and new ones for the rest, made outside the lock so that a window asking for an array meanwhile is
        // not held up by their page faults. Every recognizer prewarms, so a list is mostly full already.
        std::vector<std::shared_ptr<coreml::MLMultiArray>> made;
        try {
            for (bool filled = false; !filled;) {
                std::size_t missing = 0;
                {
                    std::lock_guard lock(lock_);
                    const auto it = cache_.find(key);
                    const std::size_t held = it == cache_.end() ? 0 : it->second.size();
                    if (held + made.size() >= per) {
                        auto& list = cache_[key];
                        list.resize(per - made.size());
                        for (auto& array : made)
                            list.push_back(std::move(array));
                        filled = true;
                        continue;
                    }
                    missing = per - held - made.size();
                }
                for (std::size_t k = 0; k < missing; ++k)
                    made.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
            }
        } catch (const std::exception&) {
            continue; // keep the key's previous list
        }
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(lock_);
    cache_.clear();
}

std::size_t MLArrayCache::count(const CacheKey& key) const {
    std::lock_guard lock(lock_);
    auto it = cache_.find(key);
    return it == cache_.end() ? 0 : it->second.size();
}

std::size_t MLArrayCache::keyCount() const {
    std::lock_guard lock(lock_);
    return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
    static MLArrayCache cache(100);
    return cache;
}

} // namespace solvane
