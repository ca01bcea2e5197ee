/*
 * Creates, addresses and copies typed multi-dimensional arrays. make either allocates zeroed,
 * 64-byte-aligned contiguous storage or wraps caller storage with its own strides and deallocator,
 * and both paths bound the element count. Element accessors turn a row-major linear index into a
 * storage offset through the strides and convert between the stored type and double. The bulk
 * readers and writers walk the array row by row through forEachRow, which collapses to a single
 * copy when the layout is row-major, and convert each stored type to and from float or int32.
 */
#include "Platform/CoreML/MLMultiArray.hpp"

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MLModelError.hpp"

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace coreml {

namespace {

// This limit is 2^40 elements; with at most 8 bytes per element, byte counts stay far inside
// int64.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 40;

// Product of the dimensions: an empty shape gives 1 (a scalar) and any zero dimension gives 0,
// after which n stays 0 and the size check can no longer trip. A negative dimension throws.
std::int64_t checkedCount(const std::vector<std::int64_t>& shape) {
    std::int64_t n = 1;
    for (auto d : shape) {
        if (d < 0) throw MLModelError(MLModelError::Kind::allocationFailed, "negative dimension " + std::to_string(d));
        // Dividing the bound, rather than multiplying n, keeps the test itself from overflowing,
        // e.g. shape {2^20, 2^20, 2} throws at the last dimension because 2^40 > 2^40 / 2.
        if (d != 0 && n > kMaxElements / d) throw MLModelError(MLModelError::Kind::allocationFailed, "array too large");
        n *= d;
    }
    return n;
}

// Calls fn(storageOffsetOfRowStart, innerStride, innerCount) for every innermost row in row-major order.
template <class Fn>
void forEachRow(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides, Fn&& fn) {
    const std::size_t rank = shape.size();
    // A rank-0 array is one element at offset 0.
    if (rank == 0) {
        fn(std::int64_t{0}, std::int64_t{1}, std::int64_t{1});
        return;
    }
    // An array with a zero dimension has no rows, so fn is never called.
    for (auto d : shape)
        if (d == 0) return;
    // Row-major storage is one row of every element.
    std::int64_t expected = 1;
    bool rowMajor = true;
    // Walks from the last dimension outward, expecting each stride to equal the product of the
    // sizes after it; size-1 dimensions pass whatever their stride, since it is never used. E.g.
    // shape {2,3} with strides {3,1} is row-major, but strides {1,2} are not.
    for (std::size_t d = rank; rowMajor && d-- > 0;) {
        rowMajor = shape[d] == 1 || strides[d] == expected;
        expected *= shape[d];
    }
    if (rowMajor) {
        // expected now holds the element count, so the whole array goes to fn as one unit-stride
        // row.
        fn(std::int64_t{0}, std::int64_t{1}, expected);
        return;
    }
    // Otherwise each innermost row is reported with its own stride, and idx counts through the
    // outer dimensions like an odometer.
    const std::int64_t inner = shape[rank - 1];
    const std::int64_t innerStride = strides[rank - 1];
    std::vector<std::int64_t> idx(rank - 1, 0);
    std::int64_t offset = 0;
    while (true) {
        fn(offset, innerStride, inner);
        std::size_t d = rank - 1;
        while (d > 0) {
            --d;
            // Advancing a dimension adds its stride; wrapping it back to 0 subtracts the distance
            // walked, (size-1)*stride, and carries into the next outer dimension.
            if (++idx[d] < shape[d]) {
                offset += strides[d];
                break;
            }
            offset -= strides[d] * (shape[d] - 1);
            idx[d] = 0;
            // Carrying out of dimension 0 means every row has been visited.
            if (d == 0) return;
        }
        // With rank 1 there are no outer dimensions, so the single row was the whole array.
        if (rank == 1) return;
    }
}

// Converts every element to T in row-major order into out, which must hold count() elements.
template <class T>
void readRows(const MLMultiArray& a, T* out) {
    const auto type = a.dataType();
    const std::uint8_t* base = static_cast<const std::uint8_t*>(a.dataPointer());
    forEachRow(a.shape(), a.strides(), [&](std::int64_t off, std::int64_t stride, std::int64_t n) {
        switch (type) {
        case MLMultiArrayDataType::float32: {
            const float* p = reinterpret_cast<const float*>(base) + off;
            // The memcpy path needs both a unit-stride row and T of float; otherwise elements
            // convert one at a time.
            if (stride == 1 && std::is_same_v<T, float>) {
                std::memcpy(out, p, static_cast<std::size_t>(n) * sizeof(float));
            } else {
                for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<T>(p[i * stride]);
            }
            break;
        }
        case MLMultiArrayDataType::float16: {
            const std::uint16_t* p = reinterpret_cast<const std::uint16_t*>(base) + off;
            if (stride == 1 && std::is_same_v<T, float>) {
                halfToFloat(p, reinterpret_cast<float*>(out), static_cast<std::size_t>(n));
            } else {
                for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<T>(halfToFloat(p[i * stride]));
            }
            break;
        }
        case MLMultiArrayDataType::float64: {
            const double* p = reinterpret_cast<const double*>(base) + off;
            for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<T>(p[i * stride]);
            break;
        }
        case MLMultiArrayDataType::int32: {
            const std::int32_t* p = reinterpret_cast<const std::int32_t*>(base) + off;
            for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<T>(p[i * stride]);
            break;
        }
        }
        // out advances by the row length, so rows land back to back whatever the source strides
        // are.
        out += n;
    });
}

// Mirror of readRows: takes count() values from in, in row-major order, and converts each into the
// stored type.
template <class T>
void writeRows(MLMultiArray& a, const T* in) {
    const auto type = a.dataType();
    std::uint8_t* base = static_cast<std::uint8_t*>(a.dataPointer());
    forEachRow(a.shape(), a.strides(), [&](std::int64_t off, std::int64_t stride, std::int64_t n) {
        switch (type) {
        case MLMultiArrayDataType::float32: {
            float* p = reinterpret_cast<float*>(base) + off;
            if (stride == 1 && std::is_same_v<T, float>) {
                // memmove tolerates a source that overlaps the destination row.
                std::memmove(p, in, static_cast<std::size_t>(n) * sizeof(float));
            } else {
                for (std::int64_t i = 0; i < n; ++i) p[i * stride] = static_cast<float>(in[i]);
            }
            break;
        }
        case MLMultiArrayDataType::float16: {
            std::uint16_t* p = reinterpret_cast<std::uint16_t*>(base) + off;
            if (stride == 1 && std::is_same_v<T, float>) {
                floatToHalf(reinterpret_cast<const float*>(in), p, static_cast<std::size_t>(n));
            } else {
                for (std::int64_t i = 0; i < n; ++i) p[i * stride] = floatToHalf(static_cast<float>(in[i]));
            }
            break;
        }
        case MLMultiArrayDataType::float64: {
            double* p = reinterpret_cast<double*>(base) + off;
            for (std::int64_t i = 0; i < n; ++i) p[i * stride] = static_cast<double>(in[i]);
            break;
        }
        case MLMultiArrayDataType::int32: {
            std::int32_t* p = reinterpret_cast<std::int32_t*>(base) + off;
            for (std::int64_t i = 0; i < n; ++i) {
                if constexpr (std::is_same_v<T, float>) {
                    const float v = in[i];
                    // Only finite values with magnitude below 2^31 are cast; anything else, NaN
                    // included, stores 0. E.g. 3.7 stores 3 and 3e9 stores 0.
                    p[i * stride] = std::isfinite(v) && std::fabs(v) < 2147483648.0f ? static_cast<std::int32_t>(v) : 0;
                } else {
                    p[i * stride] = static_cast<std::int32_t>(in[i]);
                }
            }
            break;
        }
        }
        in += n;
    });
}

} // namespace

// float32 and int32 both take 4 bytes, so they share the default.
std::size_t elementSize(MLMultiArrayDataType type) {
    switch (type) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float64: return 8;
    default: return 4;
    }
}

std::string_view toString(MLMultiArrayDataType type) {
    switch (type) {
    case MLMultiArrayDataType::float16: return "Float16";
    case MLMultiArrayDataType::float32: return "Float32";
    case MLMultiArrayDataType::float64: return "Double";
    case MLMultiArrayDataType::int32: return "Int32";
    }
    return "Unknown";
}

// Row-major strides in elements: the last stride is 1 and each earlier one is the product of the
// later sizes, with zero sizes counted as 1, e.g. {2,0,3} gives {3,3,1}.
std::vector<std::int64_t> contiguousStrides(std::span<const std::int64_t> shape) {
    std::vector<std::int64_t> strides(shape.size());
    std::int64_t s = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = s;
        s *= std::max<std::int64_t>(shape[i], 1);
    }
    return strides;
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType) {
    const std::int64_t n = checkedCount(shape);
    // The byte count rounds up to a multiple of 64, with 64 as the least, e.g. 10 float32 elements
    // (40 bytes) take 64 and 17 (68 bytes) take 128.
    std::size_t bytes = static_cast<std::size_t>(n) * elementSize(dataType);
    bytes = std::max<std::size_t>(64, (bytes + 63) / 64 * 64);
    // calloc: a large block comes straight from fresh zero pages, which nothing has to clear, and its pages
    // are only faulted in where they are used (a model's state or cache is mostly rows not yet written).
    // 64 bytes more to align the start.
    void* block = std::calloc(bytes + 64, 1);
    if (!block) throw MLModelError(MLModelError::Kind::allocationFailed, "out of memory for " + std::to_string(bytes) + " bytes");
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    // data is the first 64-byte boundary at or after block; the extra 64 bytes allocated cover
    // that shift of at most 63.
    void* data = reinterpret_cast<void*>((address + 63) / 64 * 64);
    auto strides = contiguousStrides(shape);
    // The deallocator captures block, not data, so free gets the pointer that calloc returned.
    return std::make_shared<MLMultiArray>(data, std::move(shape), dataType, std::move(strides),
                                          [block](void*) { std::free(block); });
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(void* dataPointer, std::vector<std::int64_t> shape,
                                                 MLMultiArrayDataType dataType, std::vector<std::int64_t> strides,
                                                 Deallocator deallocator) {
    // The count is checked first, so a negative or oversized shape throws before the strides are
    // looked at.
    checkedCount(shape);
    if (strides.size() != shape.size())
        throw MLModelError(MLModelError::Kind::allocationFailed, "strides and shape differ in rank");
    for (auto s : strides)
        if (s < 0) throw MLModelError(MLModelError::Kind::allocationFailed, "negative stride");
    // A null pointer is accepted only for an array with no elements.
    if (!dataPointer && checkedCount(shape) > 0)
        throw MLModelError(MLModelError::Kind::allocationFailed, "no storage");
    return std::make_shared<MLMultiArray>(dataPointer, std::move(shape), dataType, std::move(strides),
                                          std::move(deallocator));
}

MLMultiArray::MLMultiArray(void* data, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                           std::vector<std::int64_t> strides, Deallocator deallocator)
    : data_(data), shape_(std::move(shape)), dataType_(dataType), strides_(std::move(strides)),
      deallocator_(std::move(deallocator)), count_(checkedCount(shape_)) {}

MLMultiArray::~MLMultiArray() {
    // A wrapped array without a deallocator leaves its storage to the caller.
    if (deallocator_) deallocator_(data_);
}

// This is the number of storage elements from the first element to the last inclusive: 1 plus each
// dimension's (size-1)*stride. E.g. shape {2,3} with strides {4,1} gives 1+4+2=7, and an empty
// array spans 0.
std::int64_t MLMultiArray::storageExtent() const {
    if (count_ == 0) return 0;
    std::int64_t extent = 1;
    for (std::size_t i = 0; i < shape_.size(); ++i) extent += (shape_[i] - 1) * strides_[i];
    return extent;
}

bool MLMultiArray::isContiguous() const {
    // contiguousStrides(shape_), compared as it is worked out (asked of every input of every prediction).
    if (strides_.size() != shape_.size()) return false;
    std::int64_t s = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        if (strides_[i] != s) return false;
        s *= std::max<std::int64_t>(shape_[i], 1);
    }
    return true;
}

// Splits a row-major linear index into per-dimension indices, last dimension first, and sums index
// times stride. E.g. shape {2,3} with strides {1,2} turns index 4 into (1,1) and offset 1+2=3. Any
// zero dimension gives offset 0.
std::int64_t MLMultiArray::storageOffset(std::int64_t linearIndex) const {
    std::int64_t offset = 0;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        const std::int64_t d = shape_[i];
        if (d == 0) return 0;
        offset += (linearIndex % d) * strides_[i];
        linearIndex /= d;
    }
    return offset;
}

std::int64_t MLMultiArray::storageOffset(std::span<const std::int64_t> index) const {
    std::int64_t offset = 0;
    // Index components beyond the rank are ignored, and missing ones count as 0.
    for (std::size_t i = 0; i < index.size() && i < strides_.size(); ++i) offset += index[i] * strides_[i];
    return offset;
}

// s is an offset into storage, counted in elements of the stored type, not a linear index.
double MLMultiArray::storageValue(std::int64_t s) const {
    switch (dataType_) {
    case MLMultiArrayDataType::float16: return halfToFloat(static_cast<const std::uint16_t*>(data_)[s]);
    case MLMultiArrayDataType::float32: return static_cast<const float*>(data_)[s];
    case MLMultiArrayDataType::float64: return static_cast<const double*>(data_)[s];
    case MLMultiArrayDataType::int32: return static_cast<const std::int32_t*>(data_)[s];
    }
    return 0;
}

void MLMultiArray::setStorageValue(std::int64_t s, double v) {
    switch (dataType_) {
    case MLMultiArrayDataType::float16: static_cast<std::uint16_t*>(data_)[s] = floatToHalf(static_cast<float>(v)); break;
    case MLMultiArrayDataType::float32: static_cast<float*>(data_)[s] = static_cast<float>(v); break;
    case MLMultiArrayDataType::float64: static_cast<double*>(data_)[s] = v; break;
    case MLMultiArrayDataType::int32:
        // This follows the same rule as writeRows: a non-finite or out-of-range value stores 0.
        static_cast<std::int32_t*>(data_)[s] =
            std::isfinite(v) && std::fabs(v) < 2147483648.0 ? static_cast<std::int32_t>(v) : 0;
        break;
    }
}

// Element accessors take a row-major linear index and go through the strides, so they work on any
// layout.
float MLMultiArray::floatValue(std::int64_t i) const { return static_cast<float>(storageValue(storageOffset(i))); }
double MLMultiArray::doubleValue(std::int64_t i) const { return storageValue(storageOffset(i)); }
std::int32_t MLMultiArray::int32Value(std::int64_t i) const {
    const double v = storageValue(storageOffset(i));
    return std::isfinite(v) && std::fabs(v) < 2147483648.0 ? static_cast<std::int32_t>(v) : 0;
}
void MLMultiArray::setValue(std::int64_t i, double v) { setStorageValue(storageOffset(i), v); }

std::vector<float> readFloats(const MLMultiArray& array) {
    // out is sized to count(), which readRows fills exactly.
    std::vector<float> out(static_cast<std::size_t>(array.count()));
    readRows(array, out.data());
    return out;
}

void readFloats(const MLMultiArray& array, float* out) { readRows(array, out); }

std::vector<std::int32_t> readInt32s(const MLMultiArray& array) {
    // Int32 storage is read directly; other types pass through float first, so a large float64 can
    // be rounded before truncation.
    if (array.dataType() == MLMultiArrayDataType::int32) {
        std::vector<std::int32_t> out(static_cast<std::size_t>(array.count()));
        readRows(array, out.data());
        return out;
    }
    const auto f = readFloats(array);
    std::vector<std::int32_t> out(f.size());
    for (std::size_t i = 0; i < f.size(); ++i)
        out[i] = std::isfinite(f[i]) && std::fabs(f[i]) < 2147483648.0f ? static_cast<std::int32_t>(f[i]) : 0;
    return out;
}

void writeFloats(MLMultiArray& array, std::span<const float> values) {
    // The check runs before any write, so a count mismatch leaves the array untouched.
    if (static_cast<std::int64_t>(values.size()) != array.count())
        throw MLModelError(MLModelError::Kind::invalidInput, "writeFloats: " + std::to_string(values.size()) +
                                                                 " values for " + std::to_string(array.count()) +
                                                                 " elements");
    writeRows(array, values.data());
}

void writeInt32s(MLMultiArray& array, std::span<const std::int32_t> values) {
    if (static_cast<std::int64_t>(values.size()) != array.count())
        throw MLModelError(MLModelError::Kind::invalidInput, "writeInt32s: wrong number of values");
    writeRows(array, values.data());
}

// Allocates zeroed contiguous storage and fills it from values; a size mismatch throws
// invalidInput, and the new array is released as the exception leaves.
std::shared_ptr<MLMultiArray> makeArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                                        std::span<const float> values) {
    auto a = MLMultiArray::make(std::move(shape), dataType);
    writeFloats(*a, values);
    return a;
}

} // namespace coreml
