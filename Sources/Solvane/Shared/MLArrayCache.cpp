#include "Solvane/Shared/MLArrayCache.hpp"

#include "Solvane/Shared/ANEMemoryUtils.hpp"

#include <algorithm>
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
    std::lock_guard lock(lock_);
    auto it = cache_.find(CacheKey{shape, dataType});
    if (it != cache_.end() && !it->second.empty()) {
        auto array = it->second.back();
        it->second.pop_back();
        return array;
    }
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(const std::shared_ptr<coreml::MLMultiArray>& array) {
    if (!array) return;
    std::lock_guard lock(lock_);
    CacheKey key{array->shape(), array->dataType()};
    auto it = cache_.find(key);
    const std::size_t held = it == cache_.end() ? 0 : it->second.size();
    const std::size_t keys = std::max<std::size_t>(cache_.size(), 1);
    if (maxCacheSize_ < 0 || held >= static_cast<std::size_t>(maxCacheSize_) / keys) return;
    for (std::int64_t i = 0; i < array->count(); ++i) array->setValue(i, 0);
    cache_[key].push_back(array);
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<std::int64_t>, coreml::MLMultiArrayDataType>>& shapes) {
    if (shapes.empty()) return;
    std::lock_guard lock(lock_);
    const std::size_t per = std::min<std::size_t>(5, static_cast<std::size_t>(std::max(maxCacheSize_, 0)) / shapes.size());
    for (const auto& [shape, dataType] : shapes) {
        std::vector<std::shared_ptr<coreml::MLMultiArray>> arrays;
        try {
            for (std::size_t k = 0; k < per; ++k) arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
        } catch (const std::exception&) {
            continue; // keep the key's previous list
        }
        cache_[CacheKey{shape, dataType}] = std::move(arrays);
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
