/*
 * Implements the aligned layout. calculateOptimalStrides gives the strides and alignedStorageBytes
 * the size; createAlignedArray allocates that many 64-aligned bytes and wraps them in an
 * MLMultiArray whose deleter calls std::free. Views point into the source's storage and capture a
 * shared reference to it in their deleter, so the source outlives them. The copy and the float16
 * conversion build on these, so every array made here follows one stride rule.
 */
#include "Solvane/Shared/ANEMemoryUtils.hpp"

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MLModelError.hpp"

#include <cstdlib>
#include <cstring>

namespace solvane::ANEMemoryUtils {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Each kind's fixed name becomes the error message; the trailing return covers a value outside the
// enumeration.
const char* describe(ANEMemoryError::Kind kind) {
    switch (kind) {
    case ANEMemoryError::Kind::allocationFailed: return "allocationFailed";
    case ANEMemoryError::Kind::invalidShape: return "invalidShape";
    case ANEMemoryError::Kind::unsupportedDataType: return "unsupportedDataType";
    }
    return "ANEMemoryError";
}

// The storage extent in elements, for a layout whose outermost stride spans everything inside it;
// 0 for an empty shape.
std::int64_t extentOf(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides) {
    return shape.empty() ? 0 : strides[0] * shape[0];
}

} // namespace

ANEMemoryError::ANEMemoryError(Kind kind) : SolvaneError(describe(kind)), kind_(kind) {}

std::size_t getElementSize(MLMultiArrayDataType dataType) {
    switch (dataType) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float64: return 8;
    default: return 4;
    }
}

std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> strides(shape.size());
    if (shape.empty()) return strides;
    strides.back() = 1;
    // Walks outward from the second-to-last dimension. The i-- > 0 form stops after index 0
    // without the unsigned counter wrapping, and a one-dimensional shape skips the loop entirely.
    // Example: [3, 4, 20] gives 32 for the middle (20 rounded up to 16s), then 4 x 32 = 128, so
    // strides [128, 32, 1].
    for (std::size_t i = shape.size() - 1; i-- > 0;) {
        if (i == shape.size() - 2) {
            const std::int64_t last = shape.back();
            strides[i] = (last + aneTileSize - 1) / aneTileSize * aneTileSize;
        } else {
            strides[i] = strides[i + 1] * shape[i + 1];
        }
    }
    return strides;
}

std::size_t alignedStorageBytes(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) {
    const auto strides = calculateOptimalStrides(shape);
    // Negative extents clamp to 0. Example: [3, 4, 20] float32 spans 3 x 128 = 384 elements, 1536
    // bytes, already a multiple of 64. An empty shape or a zero dimension still gets the 64-byte
    // minimum. The rounding also keeps the size a multiple of the alignment, as std::aligned_alloc
    // requires.
    const auto extent = static_cast<std::size_t>(std::max<std::int64_t>(extentOf(shape, strides), 0));
    const std::size_t bytes = extent * getElementSize(dataType);
    return std::max<std::size_t>(aneAlignment, (bytes + aneAlignment - 1) / aneAlignment * aneAlignment);
}

std::shared_ptr<MLMultiArray> createAlignedArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType,
                                                 bool zeroClear) {
    // Every dimension must lie in 0...2^40 before sizes are computed; a negative one is reported
    // as allocationFailed, not invalidShape.
    for (auto d : shape)
        if (d < 0 || d > (std::int64_t{1} << 40)) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    const std::size_t bytes = alignedStorageBytes(shape, dataType);
    void* storage = std::aligned_alloc(aneAlignment, bytes);
    if (!storage) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    // Without zeroClear the storage, padding included, holds whatever aligned_alloc returned.
    if (zeroClear) std::memset(storage, 0, bytes);
    try {
        return MLMultiArray::make(storage, shape, dataType, calculateOptimalStrides(shape), [](void* p) { std::free(p); });
    } catch (...) {
        std::free(storage);
        throw;
    }
}

std::shared_ptr<MLMultiArray> createZeroCopyView(const std::shared_ptr<MLMultiArray>& source, std::int64_t offset,
                                                 const std::vector<std::int64_t>& shape,
                                                 const std::optional<std::vector<std::int64_t>>& strides) {
    // Explicit strides are used as given; only their count and their signs are checked.
    const auto viewStrides = strides ? *strides : calculateOptimalStrides(shape);
    if (viewStrides.size() != shape.size() || offset < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    if (!shape.empty()) {
        // room is the source's storage extent from its own shape and strides, so a view may reach
        // into the row padding of an aligned source.
        const std::int64_t room = extentOf(source->shape(), source->strides());
        // The documented rule (first stride x first dimension), and the view's true extent, both within the source.
        std::int64_t span = 1;
        // span ends as one past the last element the view touches: shape [2, 20] with strides [32,
        // 1] gives 1 + 32 + 19 = 52.
        for (std::size_t i = 0; i < shape.size(); ++i) {
            if (shape[i] < 0 || viewStrides[i] < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
            span += (shape[i] - 1) * viewStrides[i];
        }
        bool empty = false;
        for (auto d : shape) empty |= d == 0;
        // The span test applies only to non-empty views, because with a zero dimension span would
        // count elements that are never touched. Example: offset 10, room 64 and shape [2, 20]
        // fail the first rule (10 + 64 > 64) although the span, 10 + 52 = 62, would fit.
        if (offset + viewStrides[0] * shape[0] > room || (!empty && offset + span > room))
            throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    }
    // offset counts elements of the source's type; it becomes a byte offset here.
    auto* base = static_cast<std::uint8_t*>(source->dataPointer()) + offset * static_cast<std::int64_t>(getElementSize(source->dataType()));
    auto keep = source;
    // The deleter frees nothing; capturing keep holds the source alive for as long as the view
    // exists.
    return MLMultiArray::make(base, shape, source->dataType(), viewStrides, [keep](void*) {});
}

void strideAwareCopy(const MLMultiArray& from, MLMultiArray& to) {
    if (from.shape().empty()) return;
    if (from.shape() != to.shape() || from.dataType() != to.dataType() || from.strides().back() != 1 ||
        to.strides().back() != 1)
        throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    const std::size_t es = getElementSize(from.dataType());
    const auto* src = static_cast<const std::uint8_t*>(from.dataPointer());
    auto* dst = static_cast<std::uint8_t*>(to.dataPointer());
    const auto& shape = from.shape();
    // Equal strides mean identical layouts, so one block of first stride x first dimension
    // elements moves rows and padding together.
    if (from.strides() == to.strides()) {
        std::memmove(dst, src, static_cast<std::size_t>(from.strides()[0] * shape[0]) * es);
        return;
    }
    // With any zero dimension there are no rows to copy.
    for (auto d : shape)
        if (d == 0) return;
    const std::size_t rowBytes = static_cast<std::size_t>(shape.back()) * es;
    const std::size_t outer = shape.size() - 1;
    // idx is an odometer over every dimension except the last. Each turn copies one row of
    // shape.back() elements between the two layouts, then advances idx from the innermost end with
    // carry, returning when the outermost index wraps.
    std::vector<std::int64_t> idx(outer, 0);
    while (true) {
        std::int64_t so = 0, dOff = 0;
        for (std::size_t i = 0; i < outer; ++i) {
            so += idx[i] * from.strides()[i];
            dOff += idx[i] * to.strides()[i];
        }
        std::memmove(dst + dOff * static_cast<std::int64_t>(es), src + so * static_cast<std::int64_t>(es), rowBytes);
        std::size_t d = outer;
        while (d > 0) {
            --d;
            if (++idx[d] < shape[d]) break;
            idx[d] = 0;
            if (d == 0) return;
        }
        if (outer == 0) return;
    }
}

std::shared_ptr<MLMultiArray> convertToFloat16(const MLMultiArray& source) {
    if (source.dataType() != MLMultiArrayDataType::float32) throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
    // Allocated without clearing because the next step writes the source's values into it.
    auto out = createAlignedArray(source.shape(), MLMultiArrayDataType::float16, false);
    const auto values = coreml::readFloats(source);
    coreml::writeFloats(*out, values);
    return out;
}

} // namespace solvane::ANEMemoryUtils
