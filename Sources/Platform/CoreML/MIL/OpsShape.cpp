// Shape and layout ops: reshape, transpose, expand_dims, squeeze, concat, stack, split, slices, pad, tile,
// fill, shape, range_1d.
#include "Platform/CoreML/MIL/OpHelpers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace coreml::mil {

namespace {

// out[idx] = x[maps[0][idx0], maps[1][idx1], ...]; a map entry of -1 gives `fill`. Walked a row of the last
// axis at a time: the leading axes' offset once a row, then the last axis' map along it.
Tensor mapGather(const Tensor& x, const Shape& outShape, const std::vector<std::vector<std::int64_t>>& maps, float fill) {
    // Any float input comes out fp32 and other types keep x's dtype, strings being made as a
    // string tensor.
    Tensor r = Tensor::make(x.isFloat() ? DType::fp32 : x.dtype, outShape);
    if (isString(x.dtype)) r = Tensor::make(x.dtype, outShape);
    const std::int64_t n = r.count();
    // An empty result returns before any map is indexed.
    if (n == 0) return r;
    const auto st = rowMajorStrides(x.shape);
    const std::size_t rank = outShape.size();
    // A rank-0 result is one row of width 1 with no maps read: source(0) gives base 0, x's only
    // element.
    const std::size_t lead = rank == 0 ? 0 : rank - 1; // the axes before the last
    const std::int64_t width = rank == 0 ? 1 : outShape[lead];
    const std::int64_t* lastMap = rank == 0 ? nullptr : maps[lead].data();
    const std::int64_t lastStride = rank == 0 ? 0 : st[lead];
    std::vector<std::int64_t> idx(lead, 0);
    // Each pass fills one whole last-axis row starting at o; idx holds that row's leading indices.
    for (std::int64_t o = 0; o < n; o += width) {
        std::int64_t base = 0;
        bool inside = true;
        for (std::size_t d = 0; d < lead; ++d) {
            const std::int64_t s = maps[d][static_cast<std::size_t>(idx[d])];
            // A -1 on any leading axis turns the whole row into the fill, so the sum in base is
            // then never used.
            if (s < 0) inside = false;
            base += s * st[d];
        }
        // Source offset of element j of the row, or -1 for the fill.
        const auto source = [&](std::int64_t j) -> std::int64_t {
            const std::int64_t s = lastMap ? lastMap[j] : 0;
            return inside && s >= 0 ? base + s * lastStride : -1;
        };
        if (x.isFloat()) {
            const float* from = x.f();
            float* to = r.f() + o;
            for (std::int64_t j = 0; j < width; ++j) {
                const std::int64_t off = source(j);
                to[j] = off >= 0 ? from[off] : fill;
            }
        } else if (isString(x.dtype)) {
            for (std::int64_t j = 0; j < width; ++j) {
                const std::int64_t off = source(j);
                (*r.strings)[static_cast<std::size_t>(o + j)] = off >= 0 ? (*x.strings)[static_cast<std::size_t>(off)] : std::string();
            }
        } else {
            // Non-float, non-string inputs are read as int32, and the fill is truncated to an
            // integer.
            const std::int32_t* from = x.i();
            std::int32_t* to = r.i() + o;
            for (std::int64_t j = 0; j < width; ++j) {
                const std::int64_t off = source(j);
                to[j] = off >= 0 ? from[off] : static_cast<std::int32_t>(fill);
            }
        }
        // Odometer step over the leading axes, carrying leftward: for outShape [2, 3, w] idx runs
        // [0,0], [0,1], [0,2], [1,0], and so on.
        for (std::size_t d = lead; d-- > 0;) {
            if (++idx[d] < outShape[d]) break;
            idx[d] = 0;
        }
    }
    return r;
}

// A 0 in shape copies x's dimension at the same position when x has one, and one -1 is inferred
// from the rest: x [2, 3, 4] with shape [0, -1] gives [2, 12].
void reshapeOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Tensor& requested = ctx.intsValue("shape");
    Shape out(requested.size());
    int infer = -1;
    std::int64_t known = 1;
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::int64_t v = static_cast<std::int64_t>(requested.number(static_cast<std::int64_t>(i)));
        if (v == 0 && i < x.shape.size()) v = x.shape[i];
        if (v == -1) {
            if (infer >= 0) ctx.fail("more than one -1 in shape");
            infer = static_cast<int>(i);
            continue;
        }
        if (v < 0) ctx.fail("invalid shape value " + std::to_string(v));
        out[i] = v;
        known *= v;
    }
    if (infer >= 0) {
        // When another entry is 0 the -1 becomes 0 instead of dividing by zero; the count check
        // below then requires x to be empty.
        if (known == 0) {
            out[static_cast<std::size_t>(infer)] = 0;
        } else {
            if (x.count() % known != 0) ctx.fail("cannot reshape " + shapeString(x.shape) + " to " + shapeString(requested.toInts()));
            out[static_cast<std::size_t>(infer)] = x.count() / known;
        }
    }
    // Also catches a shape without -1 whose product differs from x's count.
    if (elementCount(out) != x.count()) ctx.fail("cannot reshape " + shapeString(x.shape) + " to " + shapeString(out));
    ctx.set(0, x.reshaped(std::move(out)));
}

// Output axis i takes the size and stride of input axis perm[i], and viewCopy walks x through
// those strides: x [2, 3] with strides [3, 1] and perm [1, 0] gives shape [3, 2] with strides [1,
// 3].
void transposeOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const auto perm = ctx.intsParam("perm");
    const int r = x.rank();
    if (static_cast<int>(perm.size()) != r) ctx.fail("perm must have one entry per dimension");
    const auto st = rowMajorStrides(x.shape);
    Shape out(static_cast<std::size_t>(r));
    std::vector<std::int64_t> strides(static_cast<std::size_t>(r));
    std::vector<bool> seen(static_cast<std::size_t>(r), false);
    for (int i = 0; i < r; ++i) {
        const int p = normAxis(ctx, perm[static_cast<std::size_t>(i)], r);
        if (seen[static_cast<std::size_t>(p)]) ctx.fail("perm repeats an axis");
        seen[static_cast<std::size_t>(p)] = true;
        out[static_cast<std::size_t>(i)] = x.shape[static_cast<std::size_t>(p)];
        strides[static_cast<std::size_t>(i)] = st[static_cast<std::size_t>(p)];
    }
    ctx.set(0, viewCopy(x, 0, out, strides));
}

// Axes are normalised against the output rank; the inserted positions get 1 and the others take
// x's dimensions in order: x [3, 4] with axes [0, -1] has output rank 4 and gives [1, 3, 4, 1].
void expandDimsOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    auto axes = ctx.intsParam("axes");
    const int outRank = x.rank() + static_cast<int>(axes.size());
    std::vector<bool> inserted(static_cast<std::size_t>(outRank), false);
    for (auto a : axes) {
        const int n = normAxis(ctx, a, outRank);
        if (inserted[static_cast<std::size_t>(n)]) ctx.fail("axis repeated");
        inserted[static_cast<std::size_t>(n)] = true;
    }
    Shape out;
    std::size_t k = 0;
    for (int i = 0; i < outRank; ++i) out.push_back(inserted[static_cast<std::size_t>(i)] ? 1 : x.shape[k++]);
    ctx.set(0, x.reshaped(out));
}

// A listed axis is dropped only when its size is 1, any other listed axis being kept; with no axes
// every size-1 dimension goes, so [1, 3, 1] becomes [3].
void squeezeOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    Shape out;
    if (ctx.has("axes")) {
        std::vector<bool> drop(x.shape.size(), false);
        for (auto a : ctx.intsParam("axes")) {
            const int n = normAxis(ctx, a, x.rank());
            if (x.shape[static_cast<std::size_t>(n)] == 1) drop[static_cast<std::size_t>(n)] = true;
        }
        for (std::size_t i = 0; i < x.shape.size(); ++i)
            if (!drop[i]) out.push_back(x.shape[i]);
    } else {
        for (auto d : x.shape)
            if (d != 1) out.push_back(d);
    }
    ctx.set(0, x.reshaped(out));
}

// Copies `parts` (same shape except on `axis`) one after another along `axis`; a large result in pieces of about
// kCopyPiece elements shared among the threads (a streaming encoder's caches of all its layers: 7 MB a chunk).
Tensor joinAlong(OpContext& ctx, const std::vector<const Tensor*>& parts, int axis, const Shape& outShape) {
    constexpr std::int64_t kCopyPiece = std::int64_t{1} << 14;
    // A copy's time per element, its parts often read from memory (a streaming encoder's cache of 70 frames of
    // 1024 and 7 new ones: ~30 us a call on one thread).
    constexpr double kCopyNs = 0.4;
    bool anyFloat = false;
    // One float part makes the whole result fp32, and integer parts are converted to match.
    for (const Tensor* p : parts) anyFloat |= p->isFloat();
    Tensor r = Tensor::make(anyFloat ? DType::fp32 : parts[0]->dtype, outShape);
    if (isString(r.dtype)) ctx.unsupported("concat of strings");
    // outer is the product of the dimensions before axis, inner of those after; each part then
    // supplies outer contiguous runs of shape[axis] * inner elements, and outRow is the output's
    // run: out [2, 5, 4] on axis 1 gives outer 2, inner 4 and outRow 20.
    std::int64_t outer = 1;
    for (int d = 0; d < axis; ++d) outer *= outShape[static_cast<std::size_t>(d)];
    std::int64_t inner = 1;
    for (std::size_t d = static_cast<std::size_t>(axis) + 1; d < outShape.size(); ++d) inner *= outShape[d];
    const std::int64_t outRow = outShape[static_cast<std::size_t>(axis)] * inner;
    // When worthSplitting, given the count and kCopyNs, says no, the whole copy stays on this
    // thread.
    if (!worthSplitting(r.count(), kCopyNs)) {
        // Short rows (a convolution's cache and its new frames, channel-major): each output row in turn, the parts'
        // runs by plain loops.
        if (anyFloat && std::all_of(parts.begin(), parts.end(), [&](const Tensor* p) {
                // This loop path is taken only when every part is already fp32 and each of its
                // runs holds at most kShortRun elements.
                return p->dtype == DType::fp32 && p->shape[static_cast<std::size_t>(axis)] * inner <= kShortRun;
            })) {
            for (std::int64_t o = 0; o < outer; ++o) {
                float* to = r.f() + o * outRow;
                for (const Tensor* p : parts) {
                    const std::int64_t row = p->shape[static_cast<std::size_t>(axis)] * inner;
                    const float* from = p->f() + o * row;
                    for (std::int64_t k = 0; k < row; ++k) to[k] = from[k];
                    to += row;
                }
            }
            return r;
        }
        std::int64_t pos = 0;
        for (const Tensor* p0 : parts) {
            Tensor converted;
            // converted keeps the float copy alive for the rest of this part's loop.
            const Tensor& p = anyFloat && !p0->isFloat() ? (converted = asFloat(*p0)) : *p0;
            const std::int64_t row = p.shape[static_cast<std::size_t>(axis)] * inner;
            for (std::int64_t o = 0; o < outer; ++o) {
                // fp32 and int32 both take 4 bytes an element; pos is this part's offset within
                // each output row.
                if (anyFloat) std::memcpy(r.f() + o * outRow + pos, p.f() + o * row, static_cast<std::size_t>(row) * 4);
                else std::memcpy(r.i() + o * outRow + pos, p.i() + o * row, static_cast<std::size_t>(row) * 4);
            }
            pos += row;
        }
        return r;
    }
    // Pieces of about kCopyPiece elements, fp32 and int32 alike (4-byte elements): whole rows of a part, or pieces of
    // one long row.
    struct Piece {
        // A piece copies elements k0 to k1 of outer rows o0 to o1 of one part, placing them at
        // offset pos of each output row.
        const std::int32_t* from;
        std::int64_t row, pos, o0, o1, k0, k1;
    };
    // Parts read where they are, but those converted to floats.
    std::vector<Tensor> converted;
    std::size_t count = 0;
    for (const Tensor* p0 : parts) {
        const std::int64_t row = p0->shape[static_cast<std::size_t>(axis)] * inner;
        // Predicts pieces.size() for the reserve: a long run splits into ceil(row / kCopyPiece)
        // pieces per outer row, short runs are grouped kCopyPiece / row rows a piece, so row 1000
        // and outer 50 give 16 rows a piece and ceil(50 / 16) = 4 pieces.
        count += static_cast<std::size_t>(row >= kCopyPiece ? outer * ((row + kCopyPiece - 1) / kCopyPiece)
                                          : row > 0 ? (outer + kCopyPiece / row - 1) / (kCopyPiece / row) : 0);
        // Conversions are stored in part order, and the loop below reads them back in that same
        // order through `at`.
        if (anyFloat && !p0->isFloat()) converted.push_back(asFloat(*p0));
    }
    std::vector<Piece> pieces;
    pieces.reserve(count);
    std::int64_t pos = 0;
    std::size_t at = 0;
    for (const Tensor* p0 : parts) {
        const void* data = anyFloat && !p0->isFloat() ? converted[at++].data.get() : p0->data.get();
        // Read as int32 because only the 4-byte elements are moved, never their values.
        const auto* from = static_cast<const std::int32_t*>(data);
        const std::int64_t row = p0->shape[static_cast<std::size_t>(axis)] * inner;
        if (row >= kCopyPiece) {
            for (std::int64_t o = 0; o < outer; ++o)
                for (std::int64_t k = 0; k < row; k += kCopyPiece) pieces.push_back({from, row, pos, o, o + 1, k, std::min(row, k + kCopyPiece)});
        } else if (row > 0) {
            // rows is at least 1 here, since row is below kCopyPiece.
            const std::int64_t rows = kCopyPiece / row;
            for (std::int64_t o = 0; o < outer; o += rows) pieces.push_back({from, row, pos, o, std::min(outer, o + rows), 0, row});
        }
        pos += row;
    }
    auto* out = static_cast<std::int32_t*>(r.data.get());
    // Every piece writes its own range of the output, so the pieces can run in any order.
    parallelForEach(static_cast<std::int64_t>(pieces.size()), true, [&](std::int64_t i) {
        const Piece& c = pieces[static_cast<std::size_t>(i)];
        for (std::int64_t o = c.o0; o < c.o1; ++o)
            std::memcpy(out + o * outRow + c.pos + c.k0, c.from + o * c.row + c.k0, static_cast<std::size_t>(c.k1 - c.k0) * 4);
    });
    return r;
}

// fp32 values each one run of the result (a decoder's states, joined along their first axis), copied in turn when
// that is not worth splitting; false, having done nothing, otherwise. out: values[0]'s shape, 0 on axis.
bool joinWhole(OpContext& ctx, const std::vector<const Tensor*>& values, int axis, Shape& out) {
    constexpr double kCopyNs = 0.4; // as joinAlong's
    std::int64_t total = 0;
    for (const Tensor* v : values) {
        // Any mismatch in dtype, data, rank or another dimension returns false, leaving concatOp's
        // own checks to report it.
        if (v->dtype != DType::fp32 || !v->data || v->shape.size() != out.size()) return false;
        for (std::size_t d = 0; d < out.size(); ++d)
            if (d != static_cast<std::size_t>(axis) && (v->shape[d] != out[d] || (d < static_cast<std::size_t>(axis) && out[d] != 1))) return false;
        total += v->count();
    }
    if (worthSplitting(total, kCopyNs)) return false;
    // out[axis] arrives as 0 from concatOp and becomes the sum of the values' sizes on axis.
    for (const Tensor* v : values) out[static_cast<std::size_t>(axis)] += v->shape[static_cast<std::size_t>(axis)];
    Tensor r = Tensor::make(DType::fp32, out);
    float* to = r.f();
    for (const Tensor* v : values) {
        const std::size_t n = v->size();
        if (n) std::memcpy(to, v->f(), n * 4);
        to += n;
    }
    ctx.set(0, std::move(r));
    return true;
}

void concatOp(OpContext& ctx) {
    const auto values = ctx.list("values");
    if (values.empty()) ctx.fail("concat needs at least one value");
    const int rank = values[0]->rank();
    if (rank == 0) ctx.fail("cannot concat rank-0 values");
    const int axis = normAxis(ctx, ctx.intParam("axis"), rank);
    const bool interleave = ctx.boolParam("interleave", false);
    Shape out = values[0]->shape;
    // out[axis] is zeroed so both joinWhole and the loop below can add each value's size onto it.
    out[static_cast<std::size_t>(axis)] = 0;
    // When joinWhole returns true it has already set output 0.
    if (!interleave && joinWhole(ctx, values, axis, out)) return;
    for (const Tensor* v : values) {
        if (v->rank() != rank) ctx.fail("concat values differ in rank");
        for (int d = 0; d < rank; ++d)
            if (d != axis && v->shape[static_cast<std::size_t>(d)] != values[0]->shape[static_cast<std::size_t>(d)])
                ctx.fail("concat values differ in shape: " + shapeString(values[0]->shape) + " and " + shapeString(v->shape));
        out[static_cast<std::size_t>(axis)] += v->shape[static_cast<std::size_t>(axis)];
    }
    // With k = 2 inputs of length 3, out index j reads stacked index (j % 2) * 3 + j / 2, giving
    // 0, 3, 1, 4, 2, 5, that is a0, b0, a1, b1, a2, b2.
    if (interleave) {
        // Slices along axis alternate between the inputs (all of one shape).
        std::vector<Tensor> pieces;
        const std::int64_t len = values[0]->shape[static_cast<std::size_t>(axis)];
        Shape one = values[0]->shape;
        one[static_cast<std::size_t>(axis)] = 1;
        Tensor stacked = joinAlong(ctx, values, axis, out);
        // stacked holds input-major order; reorder to slice-major.
        const auto st = rowMajorStrides(out);
        Shape view = out;
        std::vector<std::int64_t> strides = st;
        const std::int64_t k = static_cast<std::int64_t>(values.size());
        // out index along axis j = i*k + p  <-  stacked index p*len + i
        std::vector<std::vector<std::int64_t>> maps;
        for (int d = 0; d < rank; ++d) {
            std::vector<std::int64_t> m(static_cast<std::size_t>(out[static_cast<std::size_t>(d)]));
            for (std::int64_t j = 0; j < out[static_cast<std::size_t>(d)]; ++j)
                m[static_cast<std::size_t>(j)] = d == axis ? (j % k) * len + j / k : j;
            maps.push_back(std::move(m));
        }
        ctx.set(0, mapGather(stacked, out, maps, 0));
        return;
    }
    ctx.set(0, joinAlong(ctx, values, axis, out));
}

// Each value is reshaped with a 1 at axis and the results are joined along it: three [4, 5] values
// on axis 1 become [4, 1, 5] each and [4, 3, 5] in all.
void stackOp(OpContext& ctx) {
    const auto values = ctx.list("values");
    if (values.empty()) ctx.fail("stack needs at least one value");
    const int rank = values[0]->rank();
    const int axis = normAxis(ctx, ctx.intParam("axis"), rank + 1);
    std::vector<Tensor> parts;
    std::vector<const Tensor*> joined;
    Shape one = values[0]->shape;
    one.insert(one.begin() + axis, 1);
    // The reserve keeps parts from reallocating, so the pointers pushed into joined stay valid.
    parts.reserve(values.size());
    for (const Tensor* v : values) {
        if (v->shape != values[0]->shape) ctx.fail("stack values differ in shape");
        parts.push_back(v->reshaped(one));
        joined.push_back(&parts.back());
    }
    Shape out = one;
    out[static_cast<std::size_t>(axis)] = static_cast<std::int64_t>(values.size());
    ctx.set(0, joinAlong(ctx, joined, axis, out));
}

void splitOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (x.rank() == 0) ctx.fail("cannot split a rank-0 value");
    const int axis = normAxis(ctx, ctx.intParam("axis"), x.rank());
    const std::int64_t dim = x.shape[static_cast<std::size_t>(axis)];
    std::vector<std::int64_t> sizes;
    if (ctx.has("split_sizes")) {
        sizes = ctx.intsParam("split_sizes");
    } else {
        // Without split_sizes each part gets ceil(dim / n) and the last what is left: dim 10 gives
        // 4, 4, 2 for n = 3 and 3, 3, 3, 1 for n = 4.
        const std::int64_t n = ctx.intParam("num_splits", static_cast<std::int64_t>(ctx.outputCount()));
        if (n <= 0) ctx.fail("num_splits must be positive");
        const std::int64_t each = (dim + n - 1) / n;
        std::int64_t left = dim;
        for (std::int64_t i = 0; i < n; ++i) {
            sizes.push_back(std::min(each, left));
            left -= sizes.back();
        }
    }
    if (sizes.size() != ctx.outputCount()) ctx.fail("split gives " + std::to_string(sizes.size()) + " parts for " + std::to_string(ctx.outputCount()) + " results");
    if (std::accumulate(sizes.begin(), sizes.end(), std::int64_t{0}) != dim) ctx.fail("split sizes do not add up to the dimension");
    const auto st = rowMajorStrides(x.shape);
    std::int64_t start = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i] < 0) ctx.fail("negative split size");
        Shape s = x.shape;
        s[static_cast<std::size_t>(axis)] = sizes[i];
        // Each part starts start rows along axis and is read with x's own strides.
        ctx.set(i, viewCopy(x, start * st[static_cast<std::size_t>(axis)], s, st));
        start += sizes[i];
    }
}

// Entry i of an optional mask (false where it has none).
bool maskBit(const Tensor* mask, std::size_t i) {
    return mask && i < mask->size() && mask->number(static_cast<std::int64_t>(i)) != 0;
}

} // namespace

// Builds the start offset, per-dimension counts and strides that viewCopy reads, plus the result
// shape with squeezed dimensions left out.
SliceView sliceView(OpContext& ctx, const Shape& shape) {
    const std::size_t r = shape.size();
    // Parameters read in place: slices run at every step of a decoder, and their parameters are a few numbers.
    const Tensor& begin = ctx.intsValue("begin");
    const Tensor& end = ctx.intsValue("end");
    const Tensor* stride = ctx.has("stride") ? &ctx.intsValue("stride") : nullptr;
    if (begin.size() != r || end.size() != r || (stride && stride->size() != r))
        ctx.fail("begin, end and stride need one entry per dimension");
    const Tensor *bm = ctx.opt("begin_mask"), *em = ctx.opt("end_mask"), *sm = ctx.opt("squeeze_mask");
    const auto st = rowMajorStrides(shape);
    SliceView v;
    v.view.assign(r, 0);
    v.strides.assign(r, 0);
    v.outShape.reserve(r);
    for (std::size_t d = 0; d < r; ++d) {
        const auto i = static_cast<std::int64_t>(d);
        const std::int64_t D = shape[d], s = stride ? static_cast<std::int64_t>(stride->number(i)) : 1;
        if (s == 0) ctx.fail("stride 0");
        auto b = static_cast<std::int64_t>(begin.number(i)), e = static_cast<std::int64_t>(end.number(i));
        // A squeezed dimension reads the single index b (negative counts from the end) and adds
        // nothing to outShape.
        if (maskBit(sm, d)) {
            if (b < 0) b += D;
            if (b < 0 || b >= D) ctx.fail("squeezed index out of range");
            v.view[d] = 1;
            v.strides[d] = st[d];
            v.start += b * st[d];
            continue;
        }
        if (s > 0) {
            // A positive stride clamps b and e into [0, D] and takes ceil((e - b) / s) elements: D
            // 10, b -3, end mask, s 2 give b 7, e 10, and 2 elements, 7 and 9.
            b = maskBit(bm, d) ? 0 : (b < 0 ? std::max<std::int64_t>(b + D, 0) : std::min(b, D));
            e = maskBit(em, d) ? D : (e < 0 ? std::max<std::int64_t>(e + D, 0) : std::min(e, D));
            v.view[d] = e > b ? (e - b + s - 1) / s : 0;
        } else {
            // A negative stride clamps into [-1, D - 1], -1 standing before the first element: D 5
            // with both masks and s -1 gives b 4, e -1, and all 5 elements in reverse.
            b = maskBit(bm, d) ? D - 1 : (b < 0 ? std::max<std::int64_t>(b + D, -1) : std::min(b, D - 1));
            e = maskBit(em, d) ? -1 : (e < 0 ? std::max<std::int64_t>(e + D, -1) : std::min(e, D - 1));
            v.view[d] = b > e ? (b - e + (-s) - 1) / (-s) : 0;
        }
        v.strides[d] = s * st[d];
        // An empty dimension adds nothing to the offset.
        if (v.view[d] > 0) v.start += b * st[d];
        v.outShape.push_back(v.view[d]);
    }
    // If any dimension is empty nothing is read, so start goes back to 0.
    for (std::size_t d = 0; d < r; ++d)
        if (v.view[d] == 0) v.start = 0;
    return v;
}

namespace {

void sliceByIndexOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    // A plan built for this node is used only when x still has the shape it was built for; a
    // contiguous plan returns runOf's single run, but strings and tensors without data still go
    // through viewCopy.
    if (const SlicePlan* plan = ctx.node().slicePlan.get(); plan && plan->x == x.shape) {
        const SliceView& v = plan->view;
        ctx.set(0, plan->contiguous && x.data && !isString(x.dtype) ? runOf(x, v.start, v.outShape)
                                                                   : viewCopy(x, v.start, v.view, v.strides).reshaped(v.outShape));
        return;
    }
    SliceView v = sliceView(ctx, x);
    ctx.set(0, viewCopy(x, v.start, v.view, v.strides).reshaped(std::move(v.outShape)));
}

} // namespace

// Computes the slice view once for shape x and marks it contiguous when it is non-empty and
// isOneRun holds for its counts and strides.
std::shared_ptr<const SlicePlan> prepareSlice(OpContext& ctx, const Shape& x) {
    auto plan = std::make_shared<SlicePlan>();
    plan->x = x;
    plan->view = sliceView(ctx, x);
    plan->contiguous = elementCount(plan->view.view) > 0 && isOneRun(plan->view.view, plan->view.strides);
    return plan;
}

namespace {

void sliceBySizeOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const auto begin = ctx.intsParam("begin");
    const auto size = ctx.intsParam("size");
    const std::size_t r = x.shape.size();
    if (begin.size() != r || size.size() != r) ctx.fail("begin and size need one entry per dimension");
    const auto st = rowMajorStrides(x.shape);
    Shape out(r);
    std::int64_t start = 0;
    for (std::size_t d = 0; d < r; ++d) {
        std::int64_t b = begin[d];
        if (b < 0) b += x.shape[d];
        // A size of -1 takes the rest of the dimension: D 8 with begin -3 gives b 5 and n 3.
        const std::int64_t n = size[d] == -1 ? x.shape[d] - b : size[d];
        if (b < 0 || n < 0 || b + n > x.shape[d]) ctx.fail("slice out of range on dimension " + std::to_string(d));
        out[d] = n;
        start += b * st[d];
    }
    // An empty slice reads nothing, so its offset is reset to 0.
    if (elementCount(out) == 0) start = 0;
    ctx.set(0, viewCopy(x, start, out, st));
}

void padOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const auto pad = ctx.intsParam("pad");
    const std::string mode = ctx.stringParam("mode", "constant");
    const float value = ctx.floatParam("constant_val", 0.0f);
    if (pad.size() % 2 != 0 || pad.size() / 2 > x.shape.size()) ctx.fail("pad must hold two values per padded dimension");
    // The pad pairs cover only the last pad.size() / 2 dimensions, and earlier ones are left
    // unpadded.
    const std::size_t r = x.shape.size(), first = r - pad.size() / 2;
    Shape out = x.shape;
    std::vector<std::vector<std::int64_t>> maps(r);
    for (std::size_t d = 0; d < r; ++d) {
        const std::int64_t D = x.shape[d];
        std::int64_t before = 0, after = 0;
        if (d >= first) {
            before = pad[2 * (d - first)];
            after = pad[2 * (d - first) + 1];
        }
        if (before < 0 || after < 0) ctx.fail("negative padding");
        // Reflect may pad at most D - 1 on each side, so one reflection reaches every index.
        if (mode == "reflect" && (before > D - 1 || after > D - 1) && (before || after)) ctx.fail("reflect padding larger than the dimension allows");
        if (mode == "replicate" && D == 0 && (before || after)) ctx.fail("cannot replicate an empty dimension");
        out[d] = D + before + after;
        auto& m = maps[d];
        m.resize(static_cast<std::size_t>(out[d]));
        for (std::int64_t j = 0; j < out[d]; ++j) {
            std::int64_t s = j - before;
            // Reflect with D 4 maps s = -2 to 2 and s = 4 to 2 * 3 - 4 = 2; replicate clamps to 0
            // or D - 1; constant gives -1, which mapGather turns into constant_val.
            if (s < 0 || s >= D) {
                if (mode == "constant") s = -1;
                else if (mode == "reflect") s = s < 0 ? -s : 2 * (D - 1) - s;
                else if (mode == "replicate") s = s < 0 ? 0 : D - 1;
                else ctx.unsupported("pad mode " + mode);
            }
            m[static_cast<std::size_t>(j)] = s;
        }
    }
    ctx.set(0, mapGather(x, out, maps, value));
}

void tileOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const auto reps = ctx.intsParam("reps");
    if (reps.size() != x.shape.size()) ctx.fail("reps needs one entry per dimension");
    Shape out(x.shape.size());
    std::vector<std::vector<std::int64_t>> maps(x.shape.size());
    for (std::size_t d = 0; d < x.shape.size(); ++d) {
        if (reps[d] < 0) ctx.fail("negative reps");
        out[d] = x.shape[d] * reps[d];
        // Output index j reads j % D: D 3 with reps 2 gives 0, 1, 2, 0, 1, 2; a size-0 dimension
        // gives 0 outputs, so the modulo never runs.
        for (std::int64_t j = 0; j < out[d]; ++j) maps[d].push_back(j % x.shape[d]);
    }
    ctx.set(0, mapGather(x, out, maps, 0));
}

void fillOp(OpContext& ctx) {
    const auto shapeV = ctx.intsParam("shape");
    Shape shape(shapeV.begin(), shapeV.end());
    for (auto d : shape)
        if (d < 0) ctx.fail("negative dimension");
    // The dtype comes from the declared output type when that is a tensor, otherwise fp32; the
    // value is the first element of the optional input or 0, truncated for integer results.
    const DType dt = ctx.outType(0).isTensor() ? ctx.outDType(0) : DType::fp32;
    Tensor r = Tensor::make(dt, shape);
    const Tensor* v = ctx.opt("value");
    const double value = v ? v->number(0) : 0.0;
    for (std::int64_t i = 0; i < r.count(); ++i) {
        if (r.isFloat()) r.f()[i] = static_cast<float>(value);
        else r.i()[i] = static_cast<std::int32_t>(value);
    }
    ctx.set(0, std::move(r));
}

void shapeOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    // The dimensions are narrowed to int32.
    std::vector<std::int32_t> v(x.shape.begin(), x.shape.end());
    ctx.set(0, Tensor::vectorInt(v));
}

void range1dOp(OpContext& ctx) {
    const Tensor& s = ctx.in("start");
    const Tensor& e = ctx.in("end");
    const Tensor& st = ctx.in("step");
    const double start = s.number(0), end = e.number(0), step = st.number(0);
    if (step == 0) ctx.fail("step 0");
    // count = ceil((end - start) / step), floored at 0: 0, 5, 2 gives 3 elements (0, 2, 4), and 5,
    // 0, -2 gives 5, 3, 1.
    const double n = std::ceil((end - start) / step);
    const std::int64_t count = n > 0 ? static_cast<std::int64_t>(n) : 0;
    if (count > (std::int64_t{1} << 31)) ctx.fail("range too long");
    const bool useFloat = s.isFloat() || e.isFloat() || st.isFloat();
    Tensor r = Tensor::make(useFloat ? DType::fp32 : DType::int32, {count});
    for (std::int64_t i = 0; i < count; ++i) {
        // Each element is computed afresh from start in double rather than by repeated addition,
        // so rounding error does not build up along the range.
        if (useFloat) r.f()[i] = static_cast<float>(start + static_cast<double>(i) * step);
        else r.i()[i] = static_cast<std::int32_t>(start + static_cast<double>(i) * step);
    }
    ctx.set(0, std::move(r));
}

} // namespace

void registerShapeOps(KernelTable& t) {
    t["reshape"] = reshapeOp;
    t["transpose"] = transposeOp;
    t["expand_dims"] = expandDimsOp;
    t["squeeze"] = squeezeOp;
    t["concat"] = concatOp;
    t["stack"] = stackOp;
    t["split"] = splitOp;
    t["slice_by_index"] = sliceByIndexOp;
    t["slice_by_size"] = sliceBySizeOp;
    t["pad"] = padOp;
    t["tile"] = tileOp;
    t["fill"] = fillOp;
    t["shape"] = shapeOp;
    t["range_1d"] = range1dOp;
}

} // namespace coreml::mil
