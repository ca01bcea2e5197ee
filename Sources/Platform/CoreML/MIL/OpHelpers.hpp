// Shared helpers of the op kernels (included by Ops*.cpp only).
#pragma once

#include "Platform/Accelerate/VectorMath.hpp"
#include "Platform/CoreML/MIL/OpContext.hpp"
#include "Platform/CoreML/ThreadPool.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace coreml::mil {

using KernelTable = std::unordered_map<std::string_view, Kernel>;

void registerElementwiseOps(KernelTable& t);
void registerLinearOps(KernelTable& t);
void registerShapeOps(KernelTable& t);
void registerReduceOps(KernelTable& t);
void registerGatherOps(KernelTable& t);
void registerConvOps(KernelTable& t);
void registerStateOps(KernelTable& t);
void registerRecurrentOps(KernelTable& t);
void registerCompressionOps(KernelTable& t);
void registerMiscOps(KernelTable& t);
void registerConvTransposeOps(KernelTable& t);
void registerEinsumOps(KernelTable& t);
void registerRnnOps(KernelTable& t);
void registerSparseCompressionOps(KernelTable& t);
void registerResizeOps(KernelTable& t);
void registerRearrangeOps(KernelTable& t);
void registerRandomOps(KernelTable& t);
void registerControlFlowOps(KernelTable& t);

// The cost model for sharing a loop among the threads: idle threads sleep (ThreadPool), so handing work over
// and joining costs tens of microseconds; a loop is split only when its estimated time on one thread is well
// above that. Per-element costs in nanoseconds, measured on one core: plain arithmetic streams at ~0.25 ns,
// SLEEF's vector functions take ~1 ns, the C library's scalar ones (acos, sinh, ...) ~5 ns.
inline constexpr double kSplitNanoseconds = 60'000;
// While the pool's loops are not held up by workers the system stopped, the workers are awake between a
// prediction's loops (ThreadPool's session spin) and a hand-over costs a few microseconds: loops from this
// estimate on are shared then (a chunk's two attention products on 4 threads: 42 -> 27 and 43 -> 23 us a call).
inline constexpr double kQuietSplitNanoseconds = 20'000;
inline constexpr double kArithmeticNs = 0.25, kVectorMathNs = 1.0, kScalarMathNs = 5.0;
// A multiply-add of a small fp32 product (attention heads), set-up included.
inline constexpr double kProductMacNs = 0.05;
inline bool worthSplitting(std::int64_t elements, double nsPerElement) {
    const double ns = static_cast<double>(elements) * nsPerElement;
    return ns >= kSplitNanoseconds || (ns >= kQuietSplitNanoseconds && !parallelLoopsHeldUp());
}
// body(from, to) over [0, n): on the calling thread when the loop is cheap, else in pieces shared among the
// threads, each worth a few microseconds at least.
template <class Body>
void forEachBlock(std::int64_t n, double nsPerElement, Body&& body) {
    if (!worthSplitting(n, nsPerElement)) {
        body(std::int64_t{0}, n);
        return;
    }
    parallelFor(n, static_cast<std::int64_t>(kSplitNanoseconds / 16 / nsPerElement), body);
}

// softmax over one contiguous row of n values into q (which may be p): exp of each value less the row's largest,
// divided by their sum (in double), as the softmax op makes each row.
void softmaxRow(const float* p, std::int64_t n, float* q);

// Axis in [-rank, rank) to [0, rank); fails the op otherwise.
inline int normAxis(const OpContext& ctx, std::int64_t axis, int rank) {
    if (axis < -rank || axis >= rank)
        ctx.fail("axis " + std::to_string(axis) + " out of range for rank " + std::to_string(rank));
    return static_cast<int>(axis < 0 ? axis + rank : axis);
}

inline std::vector<std::int64_t> rowMajorStrides(const Shape& shape) {
    std::vector<std::int64_t> s(shape.size(), 1);
    for (std::size_t i = shape.size(); i-- > 1;) s[i - 1] = s[i] * shape[i];
    return s;
}

// NumPy broadcast of two shapes.
inline Shape broadcastShapes(const OpContext& ctx, const Shape& a, const Shape& b) {
    const std::size_t r = std::max(a.size(), b.size());
    Shape out(r);
    for (std::size_t i = 0; i < r; ++i) {
        const std::int64_t da = i < r - a.size() ? 1 : a[i - (r - a.size())];
        const std::int64_t db = i < r - b.size() ? 1 : b[i - (r - b.size())];
        if (da != db && da != 1 && db != 1)
            ctx.fail("cannot broadcast " + shapeString(a) + " with " + shapeString(b));
        out[i] = da == 1 ? db : da;
    }
    return out;
}

// Strides of `in` seen through the broadcast to `out` (0 on broadcast dims).
inline std::vector<std::int64_t> broadcastStrides(const Shape& in, const Shape& out) {
    std::vector<std::int64_t> s(out.size(), 0);
    const auto st = rowMajorStrides(in);
    const std::size_t off = out.size() - in.size();
    for (std::size_t i = 0; i < in.size(); ++i) s[off + i] = in[i] == 1 ? 0 : st[i];
    return s;
}

// Calls f(outIndex, aIndex, bIndex) for every element of the broadcast result, innermost dimension fastest.
template <class F>
void forEachBroadcast(const Shape& out, const Shape& sa, const Shape& sb, F&& f) {
    const std::int64_t n = elementCount(out);
    if (n == 0) return;
    if (sa == out && sb == out) {
        for (std::int64_t i = 0; i < n; ++i) f(i, i, i);
        return;
    }
    const auto as = broadcastStrides(sa, out);
    const auto bs = broadcastStrides(sb, out);
    const std::size_t r = out.size();
    if (r == 0) {
        f(0, 0, 0);
        return;
    }
    const std::int64_t inner = out[r - 1];
    const std::int64_t ai = as[r - 1], bi = bs[r - 1];
    std::vector<std::int64_t> idx(r, 0);
    std::int64_t ao = 0, bo = 0;
    for (std::int64_t o = 0; o < n; o += inner) {
        // A row against a row or one value (a per-channel scale or shift) in loops the compiler can vectorise.
        if (ai == 1 && bi == 0) {
            for (std::int64_t k = 0; k < inner; ++k) f(o + k, ao + k, bo);
        } else if (ai == 0 && bi == 1) {
            for (std::int64_t k = 0; k < inner; ++k) f(o + k, ao, bo + k);
        } else if (ai == 1 && bi == 1) {
            for (std::int64_t k = 0; k < inner; ++k) f(o + k, ao + k, bo + k);
        } else {
            for (std::int64_t k = 0; k < inner; ++k) f(o + k, ao + k * ai, bo + k * bi);
        }
        for (std::size_t d = r - 1; d-- > 0;) {
            if (++idx[d] < out[d]) {
                ao += as[d];
                bo += bs[d];
                break;
            }
            ao -= as[d] * (out[d] - 1);
            bo -= bs[d] * (out[d] - 1);
            idx[d] = 0;
        }
    }
}

// dst[j * ldd + i] = src[i * lds + j] for i < rows, j < cols, by tiles of 16 x 16; shared out by bands of dst's
// rows when large.
void transposeInto(const float* src, std::int64_t lds, std::int64_t rows, std::int64_t cols, float* dst, std::int64_t ldd);

// Runs of at most this many values are copied by a plain loop rather than a call to memcpy.
inline constexpr std::int64_t kShortRun = 32;

// Element-wise copy from a strided view of `in` (strides in elements, start offset) into contiguous `out`.
template <class T>
void gatherStrided(const T* in, std::int64_t start, const Shape& shape, const std::vector<std::int64_t>& strides, T* out) {
    const std::int64_t n = elementCount(shape);
    if (n == 0) return;
    const std::size_t r = shape.size();
    if (r == 0) {
        out[0] = in[start];
        return;
    }
    const std::int64_t inner = shape[r - 1], is = strides[r - 1];
    std::vector<std::int64_t> idx(r, 0);
    std::int64_t off = start;
    // Steps the index over the axes before `axes` (the last of them fastest) and moves `off` with it.
    const auto advance = [&](std::size_t axes) {
        for (std::size_t d = axes; d-- > 0;) {
            if (++idx[d] < shape[d]) {
                off += strides[d];
                return;
            }
            off -= strides[d] * (shape[d] - 1);
            idx[d] = 0;
        }
    };
    if constexpr (std::is_same_v<T, float>) {
        // The last two axes swapped (the input's rows become columns): whole planes by tiles, rather than
        // one strided read per element; narrow planes too (a few frames of many channels), by part tiles.
        if (r >= 2 && strides[r - 2] == 1 && is != 1 && std::min(shape[r - 2], inner) >= 2 && std::max(shape[r - 2], inner) >= 16) {
            const std::int64_t plane = shape[r - 2] * inner;
            for (std::int64_t o = 0; o < n; o += plane) {
                transposeInto(in + off, is, inner, shape[r - 2], out + o, inner);
                advance(r - 2);
            }
            return;
        }
    }
    for (std::int64_t o = 0; o < n; o += inner) {
        if (is == 1 && inner <= kShortRun) {
            // A plain loop: a call to copy a few values cost more than the copy.
            for (std::int64_t k = 0; k < inner; ++k) out[o + k] = in[off + k];
        } else if (is == 1) {
            std::copy(in + off, in + off + inner, out + o);
        } else {
            for (std::int64_t k = 0; k < inner; ++k) out[o + k] = in[off + k * is];
        }
        advance(r - 1);
    }
}

// Whether the strided view of `shape` is one contiguous run (axes of size 1 at any stride).
inline bool isOneRun(const Shape& shape, const std::vector<std::int64_t>& strides) {
    std::int64_t expected = 1;
    for (std::size_t d = shape.size(); d-- > 0;) {
        if (shape[d] != 1 && strides[d] != expected) return false;
        expected *= shape[d];
    }
    return true;
}

// The run of t's values from `start` seen as `shape`, sharing t's buffer (values are never written after they are
// made).
inline Tensor runOf(const Tensor& t, std::int64_t start, Shape shape) {
    Tensor r;
    r.dtype = t.dtype;
    r.shape = std::move(shape);
    r.data = std::shared_ptr<void>(t.data, static_cast<char*>(t.data.get()) + start * 4);
    return r;
}

// Copies a strided view of t into a new contiguous tensor of `shape`.
inline Tensor viewCopy(const Tensor& t, std::int64_t start, const Shape& shape, const std::vector<std::int64_t>& strides) {
    // A view that is one contiguous run of t (a slice of leading rows, a transpose that moves only axes of
    // size 1) shares t's buffer.
    if (t.data && !isString(t.dtype) && elementCount(shape) > 0 && isOneRun(shape, strides)) return runOf(t, start, shape);
    Tensor r = Tensor::make(t.dtype, shape);
    countRearrangedBytes(r.size() * (isString(t.dtype) ? sizeof(std::string) : 4));
    if (t.isFloat()) gatherStrided(t.f(), start, shape, strides, r.f());
    else if (!isString(t.dtype)) gatherStrided(t.i(), start, shape, strides, r.i());
    else {
        // strings: rare (only const folding); element by element
        const std::int64_t n = elementCount(shape);
        for (std::int64_t o = 0; o < n; ++o) {
            std::int64_t rem = o, off = start;
            for (std::size_t d = shape.size(); d-- > 0;) {
                off += (rem % shape[d]) * strides[d];
                rem /= shape[d];
            }
            (*r.strings)[static_cast<std::size_t>(o)] = (*t.strings)[static_cast<std::size_t>(off)];
        }
    }
    return r;
}

// The elements slice_by_index / slice_update address: a strided view of x (start, view shape, strides) and
// the result shape after squeeze_mask.
struct SliceView {
    std::int64_t start = 0;
    Shape view;
    std::vector<std::int64_t> strides;
    Shape outShape;
};
SliceView sliceView(OpContext& ctx, const Shape& x);
inline SliceView sliceView(OpContext& ctx, const Tensor& x) { return sliceView(ctx, x.shape); }

// A slice_by_index's view worked out at load (Node::slicePlan), for an x of shape `x`.
struct SlicePlan {
    Shape x;
    SliceView view;
    bool contiguous = false; // the view is one run of x (it then shares x's buffer)
};

// The shape and strides (in elements) of a value of shape `stored` read through axis order `perm` (see
// OpContext::permutation; row-major as stored when null).
struct StridedShape {
    Shape shape;
    std::vector<std::int64_t> strides;
};
inline StridedShape permutedShape(const OpContext& ctx, const Shape& stored, const std::vector<std::int64_t>* perm) {
    const auto st = rowMajorStrides(stored);
    if (!perm) return {stored, st};
    if (perm->size() != stored.size())
        ctx.fail("axis order of " + std::to_string(perm->size()) + " axes for a value of shape " + shapeString(stored));
    StridedShape v;
    for (const auto p : *perm) {
        v.shape.push_back(stored.at(static_cast<std::size_t>(p)));
        v.strides.push_back(st.at(static_cast<std::size_t>(p)));
    }
    return v;
}

// Float copy of any numeric tensor (shares the buffer when already float).
inline Tensor asFloat(const Tensor& t) { return t.isFloat() ? t : convertTo(t, DType::fp32); }

// A gated unit's values over `count` channels: y = value · sigmoid(gate), the sigmoids made a block at a time on the
// stack (blocks of a multiple of 16 channels, so every channel's sigmoid is the one a single call over them makes).
inline void gateValues(const float* gate, const float* value, float* y, std::int64_t count) {
    constexpr std::int64_t kBlock = 512;
    alignas(64) float sigmoids[kBlock];
    for (std::int64_t b = 0; b < count; b += kBlock) {
        const std::int64_t n = std::min(kBlock, count - b);
        vdsp::vsigmoid(gate + b, sigmoids, static_cast<std::size_t>(n));
        for (std::int64_t j = 0; j < n; ++j) y[b + j] = value[b + j] * sigmoids[j];
    }
}

} // namespace coreml::mil
