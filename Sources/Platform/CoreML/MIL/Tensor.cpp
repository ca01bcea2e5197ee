/*
 * Creates MIL interpreter values and converts between their types. A table maps MIL type names to
 * a DType and a declared bit width, and elementCount validates shapes. The Tensor factories get
 * storage in one of two ways: numbers go in a 64-byte-aligned buffer of 4 bytes per element from
 * the process BufferCache, checked against and charged to the thread's MemoryBudget when one is
 * set; strings go in a vector whose deleter keeps the budget charge alive. reshaped and convertTo
 * share buffers where they can, and a relaxed atomic counts bytes copied by rearranging ops.
 */
#include "Platform/CoreML/MIL/Tensor.hpp"

#include "Platform/CoreML/MIL/BufferCache.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/MemoryBudget.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace coreml::mil {

namespace {

// bits is the declared MIL width (0 for string), not the storage width, which is 4 bytes for every
// numeric type.
struct NamedType {
    std::string_view name;
    DType type;
    int bits;
};

// Scanned linearly by the three lookups below; each name and each DType appears once, so the first
// match is the only one.
constexpr NamedType kTypes[] = {
    {"bool", DType::boolean, 1},  {"string", DType::string, 0}, {"fp16", DType::fp16, 16},
    {"bf16", DType::bf16, 16},    {"fp32", DType::fp32, 32},    {"fp64", DType::fp64, 64},
    {"int4", DType::int4, 4},     {"int8", DType::int8, 8},     {"int16", DType::int16, 16},
    {"int32", DType::int32, 32},  {"int64", DType::int64, 64},  {"uint1", DType::uint1, 1},
    {"uint2", DType::uint2, 2},   {"uint3", DType::uint3, 3},   {"uint4", DType::uint4, 4},
    {"uint6", DType::uint6, 6},   {"uint8", DType::uint8, 8},   {"uint16", DType::uint16, 16},
    {"uint32", DType::uint32, 32}, {"uint64", DType::uint64, 64},
};

// At 4 bytes per element this caps one buffer at 2^38 bytes (256 GiB).
constexpr std::int64_t kMaxElements = std::int64_t{1} << 36;

std::atomic<std::uint64_t> rearranged{0};

// Charged to the thread's memory budget, if a prediction or a load has set one.
std::shared_ptr<void> chargeCurrentBudget(const Shape& shape, DType dtype, std::uint64_t elementBytes) {
    MemoryBudget* budget = MemoryBudget::current();
    if (!budget) return nullptr;
    return budget->charge(MemoryBudget::currentLabel(), shape, elementBytes, dtypeName(dtype));
}

// Given back under the same rounded size that acquire was asked for, so the cache can reuse the
// block for an equal request.
void releaseBlock(void* block, std::size_t bytes) { BufferCache::process().release(block, bytes); }

// A 64-byte aligned buffer for `shape` (large ones kept for later values by the process's BufferCache), checked
// against and then charged to the thread's budget (if any) in the same handle: one allocation for the values
// and one for the handle.
std::shared_ptr<void> allocate(const Shape& shape, DType dtype, bool charged) {
    MemoryBudget* budget = charged ? MemoryBudget::current() : nullptr;
    if (budget) budget->check(MemoryBudget::currentLabel(), shape, 4, dtypeName(dtype));
    // Rounded up to whole 64-byte lines, at least one: 15 elements make 60 bytes, hence 64; 100
    // elements make 448; a scalar or an empty shape also gets 64. A negative dimension throws
    // here, since the budget check above is skipped for it.
    const std::size_t bytes = std::max<std::size_t>(64, (static_cast<std::size_t>(elementCount(shape)) * 4 + 63) / 64 * 64);
    void* p = BufferCache::process().acquire(bytes);
    if (!p) throw MLModelError(MLModelError::Kind::allocationFailed, "out of memory");
    // The budget is charged the unrounded value bytes but releases the block with its rounded
    // size.
    if (budget) return budget->adopt(p, *byteSize(shape, 4), releaseBlock, bytes);
    return std::shared_ptr<void>(p, [bytes](void* block) { releaseBlock(block, bytes); });
}

} // namespace

std::optional<DType> dtypeFromName(std::string_view name) {
    for (const auto& t : kTypes)
        if (t.name == name) return t.type;
    return std::nullopt;
}

std::string_view dtypeName(DType type) {
    for (const auto& t : kTypes)
        if (t.type == type) return t.name;
    return "?";
}

int bitWidth(DType type) {
    for (const auto& t : kTypes)
        if (t.type == type) return t.bits;
    return 0;
}

// An empty shape gives 1 (a scalar); any zero dimension gives 0.
std::int64_t elementCount(const Shape& shape) {
    std::int64_t n = 1;
    for (auto d : shape) {
        if (d < 0) throw MLModelError(MLModelError::Kind::predictionFailed, "negative dimension in " + shapeString(shape));
        // n * d > kMaxElements, without a division (this runs for every size asked of every value).
        std::int64_t product = 0;
        // [2^20, 2^20] does not overflow int64, but its 2^40 exceeds the cap and throws
        // allocationFailed.
        if (__builtin_mul_overflow(n, d, &product) || product > kMaxElements)
            throw MLModelError(MLModelError::Kind::allocationFailed, "tensor too large: " + shapeString(shape));
        n = product;
    }
    return n;
}

std::string shapeString(const Shape& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        // Negative dimensions print as "?", so error messages can show shapes that elementCount
        // rejects.
        s += shape[i] < 0 ? std::string("?") : std::to_string(shape[i]);
    }
    return s + "]";
}

Tensor Tensor::make(DType dtype, Shape shape) {
    Tensor t;
    t.dtype = dtype;
    t.shape = std::move(shape);
    // The budget speaks first (naming the value), except for a negative dimension, which is no size at all.
    const bool negative = std::any_of(t.shape.begin(), t.shape.end(), [](std::int64_t d) { return d < 0; });
    if (mil::isString(dtype)) {
        // Costed at sizeof(std::string) per element; the deleter captures the charge, so the
        // budget is released only when the vector is deleted.
        auto charge = negative ? nullptr : chargeCurrentBudget(t.shape, dtype, sizeof(std::string));
        const auto n = static_cast<std::size_t>(elementCount(t.shape));
        t.strings = std::shared_ptr<std::vector<std::string>>(new std::vector<std::string>(n),
                                                              [charge](std::vector<std::string>* v) { delete v; });
    } else {
        t.data = allocate(t.shape, dtype, !negative);
    }
    return t;
}

Tensor Tensor::zeros(DType dtype, Shape shape) {
    Tensor t = make(dtype, std::move(shape));
    // Only numeric tensors have data; string elements already start empty. Padding past size() * 4
    // is left as is.
    if (t.data) std::memset(t.data.get(), 0, t.size() * 4);
    return t;
}

Tensor Tensor::scalarFloat(float v, DType dtype) {
    Tensor t = make(dtype, {});
    t.f()[0] = v;
    return t;
}

Tensor Tensor::scalarInt(std::int32_t v, DType dtype) {
    Tensor t = make(dtype, {});
    t.i()[0] = v;
    return t;
}

Tensor Tensor::vectorInt(const std::vector<std::int32_t>& v, DType dtype) {
    Tensor t = make(dtype, {static_cast<std::int64_t>(v.size())});
    // The 4-byte copy matches the int32 storage that every integer DType uses.
    if (!v.empty()) std::memcpy(t.i(), v.data(), v.size() * 4);
    return t;
}

Tensor Tensor::vectorFloat(const std::vector<float>& v, DType dtype) {
    Tensor t = make(dtype, {static_cast<std::int64_t>(v.size())});
    if (!v.empty()) std::memcpy(t.f(), v.data(), v.size() * 4);
    return t;
}

Tensor Tensor::string(std::string s) {
    Tensor t = make(DType::string, {});
    (*t.strings)[0] = std::move(s);
    return t;
}

Tensor Tensor::reshaped(Shape newShape) const {
    // Only the element count must match: [2, 6] can become [3, 4], but not [5].
    if (elementCount(newShape) != count())
        throw MLModelError(MLModelError::Kind::predictionFailed,
                           "cannot view " + shapeString(shape) + " as " + shapeString(newShape));
    Tensor t; // every member but the shape, which is not copied only to be replaced
    t.dtype = dtype;
    t.shape = std::move(newShape);
    t.data = data;
    t.strings = strings;
    t.list = list;
    return t;
}

std::vector<std::int64_t> Tensor::toInts() const {
    std::vector<std::int64_t> v(size());
    // String tensors give a vector of count() zeros.
    if (isString(dtype)) return v;
    for (std::size_t k = 0; k < v.size(); ++k)
        v[k] = isFloat() ? static_cast<std::int64_t>(f()[k]) : i()[k];
    return v;
}

std::vector<float> Tensor::toFloats() const {
    std::vector<float> v(size());
    if (isString(dtype)) return v;
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = isFloat() ? f()[k] : static_cast<float>(i()[k]);
    return v;
}

std::uint64_t rearrangedBytes() { return rearranged.load(std::memory_order_relaxed); }
// Relaxed ordering suffices because only the running total is read; nothing else is published
// through it.
void countRearrangedBytes(std::uint64_t bytes) { rearranged.fetch_add(bytes, std::memory_order_relaxed); }

Tensor convertTo(const Tensor& t, DType to) {
    if (isString(t.dtype) || isString(to)) {
        // The result shares the source's strings.
        if (isString(t.dtype) && isString(to)) return t;
        throw MLModelError(MLModelError::Kind::predictionFailed, "cannot convert between string and number");
    }
    const bool fromFloat = t.isFloat();
    // Only the tag changes and the buffer is shared: fp32 to fp16 keeps the fp32 values, and int32
    // to int8 does not narrow.
    if (isFloat(to) == fromFloat && to != DType::boolean) {
        Tensor r = t;
        r.dtype = to;
        return r;
    }
    Tensor r = Tensor::make(to, t.shape);
    const std::size_t n = t.size();
    // Reaching this branch means the storage class changes or the target is boolean, so a new
    // buffer is made. Every target boolean, from any source, becomes 0 or 1.
    if (to == DType::boolean) {
        for (std::size_t k = 0; k < n; ++k) r.i()[k] = fromFloat ? (t.f()[k] != 0.0f) : (t.i()[k] != 0);
    } else if (isFloat(to)) {
        for (std::size_t k = 0; k < n; ++k) r.f()[k] = static_cast<float>(t.i()[k]);
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            const float v = t.f()[k];
            // Values outside (-2^31, 2^31), NaN and infinities become 0; 3.9 gives 3 and 3e9 gives
            // 0.
            r.i()[k] = std::isfinite(v) && std::fabs(v) < 2147483648.0f ? static_cast<std::int32_t>(v) : 0;
        }
    }
    return r;
}

} // namespace coreml::mil
