// Values inside the MIL interpreter. Every float type (fp16, bf16, fp32, fp64) is held as fp32, every integer
// and bool type as int32, strings as strings; `dtype` keeps the declared MIL type. Buffers are shared and
// never written after the op that made them returns, so views (reshape, squeeze, ...) share them freely.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace coreml::mil {

enum class DType : std::uint8_t {
    boolean, string, fp16, bf16, fp32, fp64,
    int4, int8, int16, int32, int64,
    uint1, uint2, uint3, uint4, uint6, uint8, uint16, uint32, uint64,
};

std::optional<DType> dtypeFromName(std::string_view name);
std::string_view dtypeName(DType type);
inline bool isFloat(DType t) { return t == DType::fp16 || t == DType::bf16 || t == DType::fp32 || t == DType::fp64; }
inline bool isString(DType t) { return t == DType::string; }
inline bool isIntStorage(DType t) { return !isFloat(t) && !isString(t); }
int bitWidth(DType t); // 1 for bool ... 64

using Shape = std::vector<std::int64_t>;
std::int64_t elementCount(const Shape& shape); // throws on negative dims / overflow
std::string shapeString(const Shape& shape);   // "[1, 10]", "?" for -1

struct ListValue;

struct Tensor {
    DType dtype = DType::fp32;
    Shape shape;
    std::shared_ptr<void> data;                        // float[] or int32_t[], 64-byte aligned when owned
    std::shared_ptr<std::vector<std::string>> strings; // string tensors
    std::shared_ptr<ListValue> list;                   // a list value (list ops) instead of a tensor

    std::int64_t count() const { return elementCount(shape); }
    std::size_t size() const { return static_cast<std::size_t>(count()); }
    int rank() const { return static_cast<int>(shape.size()); }
    bool isFloat() const { return mil::isFloat(dtype); }
    float* f() const { return static_cast<float*>(data.get()); }
    std::int32_t* i() const { return static_cast<std::int32_t*>(data.get()); }

    // New uninitialised buffers of the storage class of `dtype`.
    static Tensor make(DType dtype, Shape shape);
    static Tensor zeros(DType dtype, Shape shape);
    static Tensor scalarFloat(float v, DType dtype = DType::fp32);
    static Tensor scalarInt(std::int32_t v, DType dtype = DType::int32);
    static Tensor vectorInt(const std::vector<std::int32_t>& v, DType dtype = DType::int32);
    static Tensor vectorFloat(const std::vector<float>& v, DType dtype = DType::fp32);
    static Tensor string(std::string s);
    // The same buffer seen with another shape (count must match).
    Tensor reshaped(Shape newShape) const;

    // Element i as a number, whatever the storage.
    double number(std::int64_t i) const { return isFloat() ? f()[i] : static_cast<double>(this->i()[i]); }
    std::vector<std::int64_t> toInts() const;
    std::vector<float> toFloats() const;
};

// The value of a list variable: its elements, and the element type and shape new elements take (-1 dims:
// known once an element is written). Lists only grow past their initial length when dynamic.
struct ListValue {
    std::vector<Tensor> items;
    DType dtype = DType::fp32;
    Shape elemShape;
    bool dynamic = true;
};

// Bytes copied so far in this process by ops that only rearrange values (transpose, strided slices, ...) because
// their result could not share its input's buffer. Benchmarks and tests read it to see which views are free.
std::uint64_t rearrangedBytes();
void countRearrangedBytes(std::uint64_t bytes);

// Converts storage to the class of `to` (float<->int), and tags the result with `to`.
// float to int truncates toward zero; to bool gives x != 0.
Tensor convertTo(const Tensor& t, DType to);

} // namespace coreml::mil
