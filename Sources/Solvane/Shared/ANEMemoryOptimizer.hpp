// A keyed pool of aligned multi-arrays plus fast float copies and views, for the model families that build
// their inputs on the inference path. Pool operations are serialised by one lock; the pooled arrays themselves
// are shared and not guarded (two users of one key share one array).
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace solvane {

class ANEMemoryOptimizer {
public:
    static constexpr std::size_t aneAlignment = 64;
    static constexpr std::int64_t aneTileSize = 16;

    ANEMemoryOptimizer() = default;

    // Zero-filled aligned array; any failure is DiarizerError::memoryAllocationFailed. `zeroFill` false leaves a
    // new array's storage as it comes, for a caller that writes every element of it before it is read.
    std::shared_ptr<coreml::MLMultiArray> createAlignedArray(const std::vector<std::int64_t>& shape,
                                                             coreml::MLMultiArrayDataType dataType, bool zeroFill = true);
    // The pooled array of the key when its shape and type match, else a new zero-filled one (see zeroFill above)
    // stored under the key.
    std::shared_ptr<coreml::MLMultiArray> getPooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                                          coreml::MLMultiArrayDataType dataType, bool zeroFill = true);
    // A new zero-filled array stored under the key, replacing any array there.
    std::shared_ptr<coreml::MLMultiArray> initializePooledBuffer(const std::string& key,
                                                                 const std::vector<std::int64_t>& shape,
                                                                 coreml::MLMultiArrayDataType dataType);
    void clearBufferPool();
    std::size_t pooledCount() const;

    // Copies min(count - offset, source size) floats into elements offset... (logical row-major order, through
    // the strides, so an aligned array's row padding stays untouched) of a float32 destination (other element
    // types: nothing). With `pad`, the elements after them up to count become 0. An offset past the end copies
    // nothing.
    void optimizedCopy(std::span<const float> from, coreml::MLMultiArray& to, std::int64_t offset = 0, bool pad = false) const;

    // A view of `shape` (aligned strides) over the source's storage, `offset` elements in. Throws
    // DiarizerError::invalidArrayBounds unless offset + first stride x first dimension <= the source's count.
    std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(const std::shared_ptr<coreml::MLMultiArray>& from,
                                                             const std::vector<std::int64_t>& shape,
                                                             std::int64_t offset) const;

private:
    mutable std::mutex bufferLock_;
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> bufferPool_;
};

} // namespace solvane
