/*
 * Backs the optimizer with the aligned-array helpers. Every allocation goes through one wrapper
 * that turns any std::exception into DiarizerError::memoryAllocationFailed. The keyed pool hands
 * out or replaces arrays under the mutex, and views check bounds before they delegate. The float
 * copy fills a contiguous destination with one block copy and walks a strided one run by run
 * through storageOffset, so padding between rows is left untouched.
 */
#include "Solvane/Shared/ANEMemoryOptimizer.hpp"

#include "Solvane/Shared/DiarizerError.hpp"
#include "Solvane/Shared/ANEMemoryUtils.hpp"

#include <algorithm>
#include <cstring>

namespace solvane {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Any std::exception from the helper, whatever its kind, becomes memoryAllocationFailed, so
// callers of the optimizer see one error for every failed creation, a negative dimension included.
std::shared_ptr<MLMultiArray> makeAligned(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType,
                                          bool zeroFill = true) {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, zeroFill);
    } catch (const std::exception&) {
        throw DiarizerError::memoryAllocationFailed();
    }
}

} // namespace

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createAlignedArray(const std::vector<std::int64_t>& shape,
                                                                     MLMultiArrayDataType dataType, bool zeroFill) {
    return makeAligned(shape, dataType, zeroFill);
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                                                  MLMultiArrayDataType dataType, bool zeroFill) {
    std::lock_guard lock(bufferLock_);
    auto it = bufferPool_.find(key);
    // A hit needs both the same shape and the same element type. A key reused with another shape,
    // say [1, 80] after [1, 40], gets a fresh array that replaces the old entry. A reused array
    // comes back as its last user left it, not zeroed again, so zeroFill only affects new arrays.
    if (it != bufferPool_.end() && it->second->shape() == shape && it->second->dataType() == dataType) return it->second;
    auto array = makeAligned(shape, dataType, zeroFill);
    bufferPool_[key] = array;
    return array;
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::initializePooledBuffer(const std::string& key,
                                                                         const std::vector<std::int64_t>& shape,
                                                                         MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    // Allocates even when the key already holds an array of the same shape; earlier holders keep
    // the old array, and only the pool moves to the new one.
    auto array = makeAligned(shape, dataType);
    bufferPool_[key] = array;
    return array;
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

std::size_t ANEMemoryOptimizer::pooledCount() const {
    std::lock_guard lock(bufferLock_);
    return bufferPool_.size();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> from, MLMultiArray& to, std::int64_t offset, bool pad) const {
    if (to.dataType() != MLMultiArrayDataType::float32) return;
    const std::int64_t count = to.count();
    // Non-float32 destinations and offsets outside 0...count return without writing anything.
    if (offset < 0 || offset > count) return;
    // Example: count 10, offset 7 and 5 source floats give n = 3, so the last two source values
    // are dropped.
    const std::int64_t n = std::min<std::int64_t>(count - offset, static_cast<std::int64_t>(from.size()));
    float* dst = static_cast<float*>(to.dataPointer());
    // A contiguous destination maps element i to storage slot i, so one memcpy plus one fill
    // covers the whole request.
    if (to.isContiguous()) {
        if (n > 0) std::memcpy(dst + offset, from.data(), static_cast<std::size_t>(n) * sizeof(float));
        if (pad && offset + n < count) std::fill(dst + offset + n, dst + count, 0.0f);
        return;
    }
    // Offsets count elements, not storage slots: an aligned array's padded rows are written one run of
    // its last dimension at a time, and its padding is never touched.
    const std::int64_t rowLength = to.shape().back();
    const bool rowsContiguous = to.strides().back() == 1;
    // Without pad the loop stops after the copied elements; with pad it runs on to count, so the
    // tail is zeroed by the same run logic.
    const std::int64_t end = pad ? count : offset + n;
    for (std::int64_t i = offset; i < end;) {
        // A run ends at the row boundary or at end. With rowLength 20 and i = 35, run is min(5,
        // end - 35). When the last stride is not 1, each element is its own run.
        const std::int64_t run = rowsContiguous ? std::min(rowLength - i % rowLength, end - i) : 1;
        float* out = dst + to.storageOffset(i);
        // The number of elements in this run that still have source data. It drops to 0 once i
        // passes offset + n, and the rest of the run is zeroed; that only happens with pad, since
        // otherwise end is offset + n.
        const std::int64_t copied = std::clamp<std::int64_t>(offset + n - i, 0, run);
        if (copied > 0)
            std::memcpy(out, from.data() + (i - offset), static_cast<std::size_t>(copied) * sizeof(float));
        std::fill(out + copied, out + run, 0.0f);
        i += run;
    }
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createZeroCopyView(const std::shared_ptr<MLMultiArray>& from,
                                                                     const std::vector<std::int64_t>& shape,
                                                                     std::int64_t offset) const {
    const auto strides = ANEMemoryUtils::calculateOptimalStrides(shape);
    // Only first stride x first dimension of the aligned strides is checked here. For shape [2,
    // 20], strides are [32, 1] and need is 64, so offset + 64 must not exceed the source's
    // count().
    const std::int64_t need = shape.empty() ? 0 : strides[0] * shape[0];
    if (offset < 0 || offset + need > from->count()) throw DiarizerError::invalidArrayBounds();
    try {
        return ANEMemoryUtils::createZeroCopyView(from, offset, shape, strides);
    } catch (const ANEMemoryUtils::ANEMemoryError&) {
        throw DiarizerError::invalidArrayBounds();
    }
}

} // namespace solvane
