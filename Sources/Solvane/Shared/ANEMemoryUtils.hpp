// Multi-arrays laid out for the neural engine: storage 64-byte aligned, the last dimension padded to a multiple
// of 16 elements (strides in elements). Also views over another array's storage, a stride-aware copy and the
// float16 conversion. Stateless; safe from any thread.
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Solvane/Shared/SolvaneError.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace solvane::ANEMemoryUtils {

inline constexpr std::size_t aneAlignment = 64; // bytes
inline constexpr std::int64_t aneTileSize = 16; // elements

class ANEMemoryError : public SolvaneError {
public:
    enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
    explicit ANEMemoryError(Kind kind);
    Kind kind() const { return kind_; }
    bool operator==(const ANEMemoryError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// 2 for float16, 8 for float64, 4 otherwise.
std::size_t getElementSize(coreml::MLMultiArrayDataType dataType);
// Innermost stride 1, next the last dimension rounded up to 16, then products outward; [] for [].
std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape);
// Bytes of aligned storage: first stride x first dimension x element size, rounded up to 64, at least 64.
std::size_t alignedStorageBytes(const std::vector<std::int64_t>& shape, coreml::MLMultiArrayDataType dataType);

// A new array in the aligned layout. Throws ANEMemoryError(allocationFailed) when storage cannot be had
// (also for a negative dimension), or coreml::MLModelError when the array cannot be made.
std::shared_ptr<coreml::MLMultiArray> createAlignedArray(const std::vector<std::int64_t>& shape,
                                                         coreml::MLMultiArrayDataType dataType, bool zeroClear);

// A view of the source's element type over its storage, `offset` elements in, with `strides` (default: the
// aligned strides of `shape`). Throws ANEMemoryError(invalidShape) when the view does not fit the source.
// The view keeps the source alive; writes through it change the source.
std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(const std::shared_ptr<coreml::MLMultiArray>& source,
                                                         std::int64_t offset, const std::vector<std::int64_t>& shape,
                                                         const std::optional<std::vector<std::int64_t>>& strides = std::nullopt);

// Copies every element between arrays of the same shape and element type whose innermost stride is 1
// (one block copy when the strides are equal, else row by row). Throws ANEMemoryError(invalidShape) when these
// requirements are not met; nothing is copied then.
void strideAwareCopy(const coreml::MLMultiArray& from, coreml::MLMultiArray& to);

// A new aligned float16 array of the same shape, each element rounded to nearest even.
// Throws ANEMemoryError(unsupportedDataType) unless the source is float32.
std::shared_ptr<coreml::MLMultiArray> convertToFloat16(const coreml::MLMultiArray& source);

} // namespace solvane::ANEMemoryUtils
