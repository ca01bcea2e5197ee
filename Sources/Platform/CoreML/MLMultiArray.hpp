// A multi-dimensional array of numbers, as Core ML's MLMultiArray: shape, strides in elements, element type,
// and storage that the array owns or borrows (with a deallocator called when the array ends). It is a
// reference object: always held by std::shared_ptr, because callers rely on "the same object" (output backings,
// pooled arrays). Element access by a logical row-major index goes through the strides.
//
// Read values with coreml::readFloats(array) (any element type, any strides, fp16 widened); never reinterpret
// dataPointer() unless you checked dataType() and strides() yourself.
//
// Not synchronised: one writer at a time, as with Core ML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace coreml {

// Raw values are Core ML's (type bits | element bit width).
enum class MLMultiArrayDataType : std::int32_t {
    float16 = 0x10000 | 16,
    float32 = 0x10000 | 32,
    float64 = 0x10000 | 64,
    int32 = 0x20000 | 32,
};

std::size_t elementSize(MLMultiArrayDataType type);
std::string_view toString(MLMultiArrayDataType type); // "Float16", "Float32", "Double", "Int32"

class MLMultiArray {
public:
    using Deallocator = std::function<void(void* bytes)>;

    // New contiguous (row-major) array, zero-filled, storage owned and 64-byte aligned.
    // Throws MLModelError(allocationFailed) for a negative dimension or an absurd size.
    static std::shared_ptr<MLMultiArray> make(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType);

    // Array over existing storage with the given strides (in elements). The deallocator (may be empty) is called
    // with `dataPointer` when the array ends; with none, the caller keeps the storage alive.
    static std::shared_ptr<MLMultiArray> make(void* dataPointer, std::vector<std::int64_t> shape,
                                              MLMultiArrayDataType dataType, std::vector<std::int64_t> strides,
                                              Deallocator deallocator = {});

    // Use make(); public only for std::make_shared.
    MLMultiArray(void* data, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                 std::vector<std::int64_t> strides, Deallocator deallocator);
    ~MLMultiArray();
    MLMultiArray(const MLMultiArray&) = delete;
    MLMultiArray& operator=(const MLMultiArray&) = delete;

    const std::vector<std::int64_t>& shape() const { return shape_; }
    const std::vector<std::int64_t>& strides() const { return strides_; }
    MLMultiArrayDataType dataType() const { return dataType_; }
    std::int64_t count() const { return count_; } // product of the dimensions
    void* dataPointer() const { return data_; }
    // Elements spanned by the storage: 1 + sum((shape[i]-1) * strides[i]), 0 when empty.
    std::int64_t storageExtent() const;
    bool isContiguous() const; // strides are the row-major strides of the shape

    // Storage offset (in elements) of the element at a logical row-major index, or of a multi-index.
    std::int64_t storageOffset(std::int64_t linearIndex) const;
    std::int64_t storageOffset(std::span<const std::int64_t> index) const;

    // Element access by logical row-major index, converting from/to the element type.
    float floatValue(std::int64_t linearIndex) const;
    double doubleValue(std::int64_t linearIndex) const;
    std::int32_t int32Value(std::int64_t linearIndex) const;
    void setValue(std::int64_t linearIndex, double value);

    // Same, addressing a storage slot directly (no stride mapping).
    double storageValue(std::int64_t storageIndex) const;
    void setStorageValue(std::int64_t storageIndex, double value);

private:
    void* data_;
    std::vector<std::int64_t> shape_;
    MLMultiArrayDataType dataType_;
    std::vector<std::int64_t> strides_;
    Deallocator deallocator_;
    std::int64_t count_;
};

// Row-major strides of a shape.
std::vector<std::int64_t> contiguousStrides(std::span<const std::int64_t> shape);

// Every element of the array as float, in logical row-major order, honouring strides and element type.
std::vector<float> readFloats(const MLMultiArray& array);
void readFloats(const MLMultiArray& array, float* out); // out holds count() floats
// Every element as int32 (floats truncated toward zero).
std::vector<std::int32_t> readInt32s(const MLMultiArray& array);
// Writes count() values in logical row-major order into the array (converted to its element type).
void writeFloats(MLMultiArray& array, std::span<const float> values);
void writeInt32s(MLMultiArray& array, std::span<const std::int32_t> values);

// Convenience for tests and tools: a new contiguous array holding `values`.
std::shared_ptr<MLMultiArray> makeArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                                        std::span<const float> values);

} // namespace coreml
