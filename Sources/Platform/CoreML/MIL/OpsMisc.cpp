// Attention, in-place slice updates, sorting, scans, masks, one-hot, gather_nd / scatter, pooling, upsampling and
// a few layout helpers.
#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/Accelerate/VectorMath.hpp"
#include "Platform/CoreML/MIL/OpHelpers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <immintrin.h>
#include <limits>
#include <numeric>

namespace coreml::mil {

namespace {

// Builds a new tensor with the same shape and copies the source byte for byte at four bytes per
// element. A float source is declared fp32, so callers that need fp32 data pass it through asFloat
// first. A source with no data or no elements leaves the result as Tensor::make returned it.
Tensor copyOf(const Tensor& t) {
    Tensor r = Tensor::make(t.isFloat() ? DType::fp32 : t.dtype, t.shape);
    if (t.data && t.count()) std::memcpy(r.data.get(), t.data.get(), t.size() * 4);
    return r;
}

// Returns a copy of x in which the strided region chosen by the slice parameters is overwritten,
// element by element, with update. The update may have the slice's output shape or its view shape;
// in both cases it is read flat, in the row-major order of the walk below.
void sliceUpdateOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Tensor& u = ctx.in("update");
    const SliceView v = sliceView(ctx, x);
    if (u.shape != v.outShape && u.shape != v.view)
        ctx.fail("update has shape " + shapeString(u.shape) + ", the slice " + shapeString(v.outShape));
    const bool useFloat = x.isFloat() || u.isFloat();
    // The result is float if either input is float, so integer data written into a float tensor is
    // converted and never truncated. Two integer inputs keep the integer type of x.
    Tensor r = useFloat ? copyOf(asFloat(x)) : copyOf(x);
    const Tensor uu = useFloat ? asFloat(u) : u;
    // Walk the view; every offset lies inside x by construction of the clamped slice.
    Shape idx(v.view.size(), 0);
    // n is the number of positions written, and k doubles as the flat index into the update.
    const std::int64_t n = elementCount(v.view);
    for (std::int64_t k = 0; k < n; ++k) {
        std::int64_t off = v.start;
        // The offset of one view position is start + Σ idx[d]·strides[d]. A stride may be negative
        // or larger than one, so the written positions need not be contiguous.
        for (std::size_t d = 0; d < idx.size(); ++d) off += idx[d] * v.strides[d];
        if (off < 0 || off >= r.count()) ctx.fail("slice outside the tensor");
        if (useFloat) r.f()[off] = uu.f()[k];
        else r.i()[off] = uu.i()[k];
        // Odometer step with the last axis fastest, matching the order in which the update is
        // read. For a view {2,3} the positions run (0,0),(0,1),(0,2),(1,0).
        for (std::size_t d = idx.size(); d-- > 0;) {
            if (++idx[d] < v.view[d]) break;
            idx[d] = 0;
        }
    }
    ctx.set(0, std::move(r));
}

// An attention input as read: rows of its last axis at one stride (a transpose folded into the op at load that
// keeps the last axis last is read in place; any other order is copied first).
struct AttentionRows {
    // The float data the rows are read from, either the input itself or a row-major copy of a
    // permuted view of it.
    Tensor t;
    // The logical shape after any folded permutation; the last two axes are rows × columns for the
    // matrix products.
    Shape shape;
    // Element strides into t for each axis of shape; the last one is 1 or the axis has one
    // element.
    std::vector<std::int64_t> strides;
    // Leading dimension passed to sgemm, the distance between consecutive rows. With one row or
    // fewer (or rank < 2), that axis's stride is never stepped over, so the row length stands in,
    // kept at least 1.
    std::int64_t ld() const { return shape.size() < 2 || shape[shape.size() - 2] <= 1 ? std::max<std::int64_t>(shape.back(), 1) : strides[strides.size() - 2]; }
    // Offset of batch entry n (row-major over the leading axes).
    std::int64_t offset(std::int64_t n) const {
        // Splits n into one index per leading axis, last axis fastest. For leading shape {2,3}, n
        // = 4 gives indices (1,1), so the offset is strides[0] + strides[1].
        std::int64_t off = 0;
        for (std::size_t d = shape.size() - 2; d-- > 0;) {
            off += (n % shape[d]) * strides[d];
            n /= shape[d];
        }
        return off;
    }
};

// Reads one attention input as float and applies the permutation folded into it as a strided view,
// so no data moves yet.
AttentionRows attentionRows(const OpContext& ctx, const char* name) {
    AttentionRows a;
    a.t = asFloat(ctx.in(name));
    const StridedShape v = permutedShape(ctx, a.t.shape, ctx.permutation(name));
    a.shape = v.shape;
    a.strides = v.strides;
    // sgemm needs unit stride along a row. If the permutation moved a non-unit stride onto the
    // last axis of a length above 1, the view is materialised as a row-major copy and the strides
    // are reset to match.
    if (!a.shape.empty() && a.strides.back() != 1 && a.shape.back() > 1) {
        a.t = viewCopy(a.t, 0, v.shape, v.strides);
        a.strides = rowMajorStrides(a.shape);
    }
    return a;
}

// Computes softmax(Q·Kᵀ/√E + mask)·V for each batch entry. Here Q is L×E, K is S×E and V is S×EV,
// and the leading (batch) axes must match exactly across all three.
void sdpaOp(OpContext& ctx) {
    const AttentionRows qa = attentionRows(ctx, "query"), ka = attentionRows(ctx, "key"), va = attentionRows(ctx, "value");
    const Tensor &q = qa.t, &k = ka.t, &v = va.t;
    const int r = static_cast<int>(qa.shape.size());
    if (r < 3 || static_cast<int>(ka.shape.size()) != r || static_cast<int>(va.shape.size()) != r)
        ctx.fail("query, key and value need the same rank >= 3");
    const std::int64_t L = qa.shape[r - 2], E = qa.shape[r - 1], S = ka.shape[r - 2], EV = va.shape[r - 1];
    if (ka.shape[r - 1] != E || va.shape[r - 2] != S) ctx.fail("key/value shapes do not fit the query");
    const Shape batch(qa.shape.begin(), qa.shape.end() - 2);
    if (Shape(ka.shape.begin(), ka.shape.end() - 2) != batch || Shape(va.shape.begin(), va.shape.end() - 2) != batch)
        ctx.fail("query, key and value must share their leading dimensions");
    const std::int64_t N = elementCount(batch);
    Shape scoreShape = batch;
    scoreShape.push_back(L);
    scoreShape.push_back(S);
    // The optional mask must broadcast to {batch…, L, S}. ms then holds one stride into the mask
    // per axis of that score shape.
    const Tensor* mask = ctx.opt("attn_mask");
    std::vector<std::int64_t> ms;
    Tensor maskF;
    if (mask) {
        broadcastShapes(ctx, mask->shape, scoreShape);
        if (static_cast<int>(mask->shape.size()) > r) ctx.fail("attn_mask has too many dimensions");
        ms = broadcastStrides(mask->shape, scoreShape);
        // The mask is always read from its float copy. For a boolean mask that copy is 0 or 1, and
        // zero marks a masked-out key.
        maskF = asFloat(*mask);
    }
    const bool boolMask = mask && mask->dtype == DType::boolean;
    Shape outShape = batch;
    outShape.push_back(L);
    outShape.push_back(EV);
    // The result is written through a folded transpose of it that keeps its last axis last.
    const std::vector<std::int64_t>& outPerm = ctx.node().outputPerm;
    AttentionRows oa;
    oa.shape = outShape;
    oa.strides = rowMajorStrides(outShape);
    // The output permutation can be folded into the write only when it covers every axis and
    // leaves the last axis last. Rows then stay contiguous, and only the leading dimension and the
    // per-head offsets change.
    const bool writePermuted = outPerm.size() == outShape.size() && outPerm.back() == r - 1;
    Shape stored = outShape;
    if (writePermuted) {
        stored = permutedShape(ctx, outShape, &outPerm).shape;
        const auto st = rowMajorStrides(stored);
        // Each logical axis takes the stored stride of the position it moves to. For outShape
        // {B,H,L,EV} and outPerm {0,2,1,3}, stored is {B,L,H,EV} with strides {L·H·EV, H·EV, EV,
        // 1}. Logical L gets H·EV and logical H gets EV, so one head's rows are interleaved with
        // the other heads'.
        for (std::size_t i = 0; i < outPerm.size(); ++i) oa.strides[static_cast<std::size_t>(outPerm[i])] = st[i];
    }
    Tensor out = Tensor::make(DType::fp32, stored);
    // For example, E = 64 gives a scale of 0.125. It is applied to each score below, not folded
    // into Q.
    const float scale = 1.0f / std::sqrt(static_cast<float>(E));
    const auto bs = rowMajorStrides(batch);
    // The batch entries (heads) are independent: one per thread, each with its own score matrix (the
    // products inside then run on that thread alone).
    parallelForEach(N, N > 1 && N * L * S > (1 << 12), [&](std::int64_t n) {
        std::vector<float> scores(static_cast<std::size_t>(L * S));
        // scores = Q·Kᵀ, L×S with leading dimension S. A beta of 0 overwrites whatever the fresh
        // buffer holds.
        sgemm(false, true, L, S, E, q.f() + qa.offset(n), qa.ld(), k.f() + ka.offset(n), ka.ld(), 0.0f, scores.data(), S);
        // The batch index n is decoded with row-major batch strides and then re-encoded with the
        // mask's strides, so broadcast mask axes are reused across heads.
        std::int64_t mbase = 0;
        if (mask) {
            std::int64_t rem = n;
            for (std::size_t d = 0; d < batch.size(); ++d) {
                mbase += (rem / bs[d]) * ms[d];
                rem %= bs[d];
            }
        }
        for (std::int64_t l = 0; l < L; ++l) {
            float* row = scores.data() + l * S;
            // The row maximum is subtracted before exp so every exponent is ≤ 0 and cannot
            // overflow.
            float mx = -std::numeric_limits<float>::infinity();
            for (std::int64_t s = 0; s < S; ++s) {
                float val = row[s] * scale;
                if (mask) {
                    const float m = maskF.f()[mbase + l * ms[ms.size() - 2] + s * ms[ms.size() - 1]];
                    val = boolMask ? (m != 0 ? val : -std::numeric_limits<float>::infinity()) : val + m;
                }
                row[s] = val;
                mx = std::max(mx, val);
            }
            // The softmax denominator is summed in double to limit rounding over long key rows.
            double sum = 0;
            // A non-finite maximum (−∞ when a boolean mask removes every key) would make row − mx
            // produce NaN. The row is zeroed instead, its sum stays 0, and inv then keeps it at
            // zero.
            if (std::isfinite(mx)) {
                for (std::int64_t s = 0; s < S; ++s) row[s] -= mx;
                vdsp::vexp(row, row, static_cast<std::size_t>(S));
                for (std::int64_t s = 0; s < S; ++s) sum += row[s];
            } else {
                std::fill(row, row + S, 0.0f); // every key masked out
            }
            const float inv = sum > 0 ? static_cast<float>(1.0 / sum) : 0.0f;
            for (std::int64_t s = 0; s < S; ++s) row[s] *= inv;
        }
        // out = P·V, written at this head's offset with the stored leading dimension. This places
        // the rows directly in the permuted layout when the permutation was folded.
        sgemm(false, false, L, EV, S, scores.data(), S, v.f() + va.offset(n), va.ld(), 0.0f, out.f() + oa.offset(n), oa.ld());
    });
    // A permutation that moves the last axis could not be folded, so the row-major result is
    // permuted here with one strided copy.
    if (!outPerm.empty() && !writePermuted) {
        const StridedShape f = permutedShape(ctx, out.shape, &outPerm);
        out = viewCopy(out, 0, f.shape, f.strides);
    }
    ctx.set(0, std::move(out));
}

// Views a tensor as outer × dim × inner around one axis. Element (o, j, i) sits at flat offset
// (o·dim + j)·inner + i.
struct AxisView {
    std::int64_t outer = 1, dim = 1, inner = 1;
};

// Shape {2,5,3} with axis 1 gives outer 2, dim 5 and inner 3. The caller must pass an axis already
// normalised to [0, rank).
AxisView axisView(const Tensor& x, int axis) {
    AxisView a;
    for (int d = 0; d < axis; ++d) a.outer *= x.shape[static_cast<std::size_t>(d)];
    a.dim = x.shape[static_cast<std::size_t>(axis)];
    for (int d = axis + 1; d < x.rank(); ++d) a.inner *= x.shape[static_cast<std::size_t>(d)];
    return a;
}

// Most values topk finds in one pass over its axis (firstFew); more are sorted for.
constexpr std::int64_t kFewInOnePass = 16;

// The first index in [j, n) whose value comes before `last` (is larger, or smaller with `ascending`) or is a NaN;
// n when there is none.
__attribute__((target("avx512f"))) std::int64_t nextBeforeAvx512(const float* p, std::int64_t j, std::int64_t n, float last,
                                                                bool ascending) {
    // Every lane compares against the current k-th value, 16 floats per step.
    const __m512 bound = _mm512_set1_ps(last);
    for (; j < n; j += 16) {
        // The tail lanes are masked off: 5 remaining values give the mask 0b11111. Masked lanes
        // load as zero and are dropped again by the & mask below.
        const auto mask = static_cast<__mmask16>(n - j >= 16 ? 0xffff : (1u << (n - j)) - 1);
        const __m512 v = _mm512_maskz_loadu_ps(mask, p + j);
        // The unordered quiet predicates are true for NaN as well. A NaN therefore stops the scan,
        // and the scalar path reports it.
        const __mmask16 m =
            (ascending ? _mm512_cmp_ps_mask(v, bound, _CMP_NGE_UQ) : _mm512_cmp_ps_mask(v, bound, _CMP_NLE_UQ)) & mask;
        // The lowest set bit is the first qualifying element in axis order, which keeps ties in
        // their order along the axis.
        if (m) return j + __builtin_ctz(m);
    }
    return n;
}

// The first k of n values (`step` apart) in the order of largest first (smallest with `ascending`), equal ones
// in their order along the axis, into order[0, k): one pass that keeps the first k so far, passing over each value
// that does not come before the k-th. False at a NaN, which this order does not place.
bool firstFew(const float* p, std::int64_t step, std::int64_t n, std::int64_t k, bool ascending, std::int64_t* order) {
    if (k == 0) return true;
    const auto before = [ascending](float v, float w) { return ascending ? v < w : v > w; };
    // The CPU check runs once per process.
    static const bool wide = __builtin_cpu_supports("avx512f");
    std::int64_t kept = 0;
    // last is only read once kept == k, so its starting value never decides anything.
    float last = 0.0f; // the k-th value so far, once k are kept
    for (std::int64_t j = 0; j < n; ++j) {
        // Once k values are held, a contiguous axis jumps straight to the next candidate with the
        // vector scan. Reaching n means no later value can enter.
        if (kept == k && step == 1 && wide && (j = nextBeforeAvx512(p, j, n, last, ascending)) == n) break;
        const float v = p[j * step];
        // A NaN makes the caller fall back to the full sort, whose comparator places it.
        if (std::isnan(v)) return false;
        // Only strictly earlier values replace the k-th. An equal later value is skipped, so the
        // earlier occurrence stays.
        if (kept == k && !before(v, last)) continue;
        // When the list is full, the last slot is reused, which evicts the current k-th value.
        std::int64_t at = kept < k ? kept++ : k - 1; // the k-th makes room when k are kept
        // Insertion step that shifts entries right while v comes strictly before them. Equal
        // values stop the shift, so they stay in axis order. For descending order with k = 3, kept
        // [9,7,5] and v = 8, the result is [9,8,7].
        for (; at > 0 && before(v, p[order[at - 1] * step]); --at) order[at] = order[at - 1];
        order[at] = j;
        // The k-th value so far, or the last kept one while fewer than k are held.
        last = p[order[kept - 1] * step];
    }
    return true;
}

// Serves both topk (values plus int32 indices of the first k) and argsort (indices of the whole
// axis), ordering each outer/inner line along the axis. Descending order is the default.
void sortAlong(OpContext& ctx, bool topk) {
    const Tensor x = asFloat(ctx.in("x"));
    if (x.rank() == 0) ctx.fail("cannot sort a rank-0 value");
    const int axis = normAxis(ctx, ctx.intParam("axis", -1), x.rank());
    const bool ascending = ctx.boolParam("ascending", false);
    const AxisView a = axisView(x, axis);
    std::int64_t k = topk ? ctx.intParam("k", 1) : a.dim;
    // A negative k selects the whole axis.
    if (k < 0) k = a.dim;
    if (k > a.dim) ctx.fail("k is larger than the axis");
    Shape outShape = x.shape;
    outShape[static_cast<std::size_t>(axis)] = k;
    Tensor values = Tensor::make(DType::fp32, outShape), indices = Tensor::make(DType::int32, outShape);
    // The partial strategies are used when k is under a quarter of the axis. For a 1000-long axis,
    // k = 5 takes one pass, k = 100 takes partial_sort, and k = 400 takes a full stable sort.
    const bool few = k < a.dim / 4;
    // All of the axis to sort, or room for the first few found in one pass (grown should a NaN need the sort).
    std::vector<std::int64_t> order(static_cast<std::size_t>(few && k <= kFewInOnePass ? k : a.dim));
    for (std::int64_t o = 0; o < a.outer; ++o)
        for (std::int64_t i = 0; i < a.inner; ++i) {
            const float* p = x.f() + o * a.dim * a.inner + i;
            // Equal values keep their order along the axis. The first k of many (a joint's top few tokens of
            // thousands, at every step) are found without sorting the rest: a few in one pass.
            if (!few || k > kFewInOnePass || !firstFew(p, a.inner, a.dim, k, ascending, order.data())) {
                // On fallback the buffer grows to the full axis and stays that size for later
                // lines. firstFew only touches its first k entries.
                order.resize(static_cast<std::size_t>(a.dim));
                std::iota(order.begin(), order.end(), 0);
                // Ties are broken by index, so partial_sort, which is not stable, still returns
                // equal values in axis order, the same as stable_sort and firstFew.
                const auto before = [&](std::int64_t l, std::int64_t r) {
                    const float vl = p[l * a.inner], vr = p[r * a.inner];
                    return ascending ? vl < vr || (!(vr < vl) && l < r) : vl > vr || (!(vr > vl) && l < r);
                };
                if (few)
                    std::partial_sort(order.begin(), order.begin() + k, order.end(), before);
                else
                    std::stable_sort(order.begin(), order.end(), before);
            }
            for (std::int64_t j = 0; j < k; ++j) {
                // The output uses the outer × k × inner layout, with k in place of dim.
                const std::int64_t dst = (o * k + j) * a.inner + i;
                values.f()[dst] = p[order[static_cast<std::size_t>(j)] * a.inner];
                indices.i()[dst] = static_cast<std::int32_t>(order[static_cast<std::size_t>(j)]);
            }
        }
    // topk fills output 1 only when the node declares it. argsort has a single output holding the
    // indices.
    if (topk) {
        ctx.set(0, std::move(values));
        if (ctx.outputCount() > 1) ctx.set(1, std::move(indices));
    } else {
        ctx.set(0, std::move(indices));
    }
}

// Running sum along one axis, accumulated in double and stored as fp32. For [1,2,3], inclusive
// gives [1,3,6], exclusive [0,1,3], reverse [6,5,3], and reverse exclusive [5,3,0].
void cumsumOp(OpContext& ctx) {
    const Tensor x = asFloat(ctx.in("x"));
    if (x.rank() == 0) ctx.fail("cumsum of a rank-0 value");
    const int axis = normAxis(ctx, ctx.intParam("axis", 0), x.rank());
    const bool exclusive = ctx.boolParam("exclusive", false), reverse = ctx.boolParam("reverse", false);
    const AxisView a = axisView(x, axis);
    Tensor r = Tensor::make(DType::fp32, x.shape);
    for (std::int64_t o = 0; o < a.outer; ++o)
        for (std::int64_t i = 0; i < a.inner; ++i) {
            double acc = 0;
            for (std::int64_t j = 0; j < a.dim; ++j) {
                const std::int64_t jj = reverse ? a.dim - 1 - j : j;
                const std::int64_t off = (o * a.dim + jj) * a.inner + i;
                // Exclusive stores the sum before adding the current element, so the first
                // position visited is always 0.
                if (exclusive) {
                    r.f()[off] = static_cast<float>(acc);
                    acc += x.f()[off];
                } else {
                    acc += x.f()[off];
                    r.f()[off] = static_cast<float>(acc);
                }
            }
        }
    ctx.set(0, std::move(r));
}

// Zeroes every element of the trailing M×N matrices outside a band around the diagonal. A negative
// bound leaves that side unlimited.
void bandPartOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (x.rank() < 2) ctx.fail("band_part needs rank >= 2");
    const std::int64_t lower = ctx.intParam("lower", -1), upper = ctx.intParam("upper", -1);
    const std::int64_t M = x.shape[x.shape.size() - 2], N = x.shape.back();
    Tensor r = copyOf(x);
    for (std::int64_t i = 0; i < r.count(); ++i) {
        // n is the column and m the row within the trailing matrix. With lower = 0 and upper = −1,
        // only n ≥ m survives, which is the upper triangle including the diagonal.
        const std::int64_t n = i % N, m = (i / N) % M;
        const bool keep = (lower < 0 || m - n <= lower) && (upper < 0 || n - m <= upper);
        if (!keep) {
            if (r.isFloat()) r.f()[i] = 0;
            else r.i()[i] = 0;
        }
    }
    ctx.set(0, std::move(r));
}

// Expands integer indices into one-hot vectors of length depth along a new axis, filled with
// on/off values. The output is always fp32.
void oneHotOp(OpContext& ctx) {
    const Tensor& ind = ctx.in("indices");
    const std::int64_t depth = ctx.intParam("one_hot_vector_size");
    if (depth < 0) ctx.fail("negative one_hot_vector_size");
    // The axis counts against rank + 1 because a new axis is inserted, so −1 places depth last.
    const int axis = normAxis(ctx, ctx.intParam("axis", -1), ind.rank() + 1);
    const float on = ctx.floatParam("on_value", 1), off = ctx.floatParam("off_value", 0);
    Shape out = ind.shape;
    out.insert(out.begin() + axis, depth);
    Tensor r = Tensor::make(DType::fp32, out);
    std::fill_n(r.f(), r.size(), off);
    const AxisView a = axisView(r, axis);
    for (std::int64_t i = 0; i < ind.count(); ++i) {
        std::int64_t k = static_cast<std::int64_t>(ind.number(i));
        // A negative index wraps once. Anything still outside [0, depth) is skipped, so its vector
        // stays all off_value.
        if (k < 0) k += depth;
        if (k < 0 || k >= depth) continue;
        // The index tensor splits at the new axis into o (leading part) and in (trailing part).
        // For indices {2,3}, axis 1 and depth 4, the output is {2,4,3} and index 4 is written to
        // r[(1·4 + k)·3 + 1].
        const std::int64_t o = i / a.inner, in = i % a.inner;
        r.f()[(o * depth + k) * a.inner + in] = on;
    }
    ctx.set(0, std::move(r));
}

// Each tuple in the last axis of indices picks a sub-block of x, and the output shape is
// indices.shape[:-1] + x.shape[depth:]. For x {4,5,6} with indices {2,2}, the output is {2,6}.
void gatherNdOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Tensor& ind = ctx.in("indices");
    if (ctx.intParam("batch_dims", 0) != 0) ctx.unsupported("gather_nd with batch_dims");
    if (ind.rank() == 0) ctx.fail("indices need rank >= 1");
    const std::int64_t depth = ind.shape.back();
    if (depth > x.rank()) ctx.fail("index depth exceeds the rank of x");
    Shape out(ind.shape.begin(), ind.shape.end() - 1);
    out.insert(out.end(), x.shape.begin() + depth, x.shape.end());
    std::int64_t inner = 1;
    // inner is the contiguous block size behind the indexed axes. The block is copied whole with
    // memcpy at four bytes per element.
    for (std::size_t d = static_cast<std::size_t>(depth); d < x.shape.size(); ++d) inner *= x.shape[d];
    const auto st = rowMajorStrides(x.shape);
    Tensor r = Tensor::make(x.isFloat() ? DType::fp32 : x.dtype, out);
    // n is the number of index tuples. A depth of zero gives none.
    const std::int64_t n = depth ? ind.count() / depth : 0;
    for (std::int64_t q = 0; q < n; ++q) {
        std::int64_t off = 0;
        for (std::int64_t d = 0; d < depth; ++d) {
            std::int64_t v = static_cast<std::int64_t>(ind.number(q * depth + d));
            const std::int64_t D = x.shape[static_cast<std::size_t>(d)];
            // Each index component wraps once for negatives and must then land in [0, D).
            if (v < 0) v += D;
            if (v < 0 || v >= D) ctx.fail("index out of range");
            off += v * st[static_cast<std::size_t>(d)];
        }
        std::memcpy(static_cast<char*>(r.data.get()) + q * inner * 4, static_cast<const char*>(x.data.get()) + off * 4, static_cast<std::size_t>(inner) * 4);
    }
    ctx.set(0, std::move(r));
}

// Folds one update b into the current value a. Applied in index order, duplicate indices
// accumulate under add/mul/etc., and under update the last one wins.
float combine(OpContext& ctx, const std::string& mode, float a, float b) {
    if (mode == "update") return b;
    if (mode == "add") return a + b;
    if (mode == "sub") return a - b;
    if (mode == "mul") return a * b;
    if (mode == "div") return a / b;
    if (mode == "max") return std::max(a, b);
    if (mode == "min") return std::min(a, b);
    ctx.unsupported("scatter mode " + mode);
}

// The double is truncated toward zero, a negative index wraps once, and the result must land in
// [0, D).
std::int64_t checkedIndex(OpContext& ctx, double v, std::int64_t D) {
    std::int64_t i = static_cast<std::int64_t>(v);
    if (i < 0) i += D;
    if (i < 0 || i >= D) ctx.fail("scatter index out of range");
    return i;
}

// Every index along the axis addresses a whole outer × inner slice of data. updates are laid out
// as outer × count(indices) × inner. For data {3,4} on axis 0 with indices {2,0}, updates must
// hold 2·4 values.
void scatterOp(OpContext& ctx) {
    const Tensor data = asFloat(ctx.in("data"));
    const Tensor& ind = ctx.in("indices");
    const Tensor upd = asFloat(ctx.in("updates"));
    // The axis is normalised against at least rank 1, so a scalar still accepts axis 0 or −1.
    const int axis = normAxis(ctx, ctx.intParam("axis", 0), std::max(data.rank(), 1));
    const std::string mode = ctx.stringParam("mode", "add");
    const AxisView a = axisView(data, axis);
    if (upd.count() != a.outer * ind.count() * a.inner) ctx.fail("updates do not fit data and indices");
    Tensor r = copyOf(data);
    for (std::int64_t o = 0; o < a.outer; ++o)
        for (std::int64_t k = 0; k < ind.count(); ++k) {
            const std::int64_t j = checkedIndex(ctx, ind.number(k), a.dim);
            for (std::int64_t i = 0; i < a.inner; ++i) {
                float& dst = r.f()[(o * a.dim + j) * a.inner + i];
                dst = combine(ctx, mode, dst, upd.f()[(o * ind.count() + k) * a.inner + i]);
            }
        }
    ctx.set(0, std::move(r));
}

// indices and updates share one shape. At each position, the index value replaces the coordinate
// along the axis and the other coordinates are kept, with results combined into a copy of data.
void scatterAlongAxisOp(OpContext& ctx) {
    const Tensor data = asFloat(ctx.in("data"));
    const Tensor& ind = ctx.in("indices");
    const Tensor upd = asFloat(ctx.in("updates"));
    const int axis = normAxis(ctx, ctx.intParam("axis", 0), std::max(data.rank(), 1));
    const std::string mode = ctx.stringParam("mode", "add");
    if (ind.shape != upd.shape || ind.rank() != data.rank()) ctx.fail("indices and updates must match in shape and rank");
    const auto st = rowMajorStrides(data.shape);
    Tensor r = copyOf(data);
    Shape idx(ind.shape.size(), 0);
    for (std::int64_t k = 0; k < ind.count(); ++k) {
        std::int64_t off = 0;
        for (std::size_t d = 0; d < idx.size(); ++d) {
            const std::int64_t pos = static_cast<int>(d) == axis ? checkedIndex(ctx, ind.number(k), data.shape[d]) : idx[d];
            // Non-axis coordinates come from the indices' own shape, which may be smaller than
            // data but not larger.
            if (pos >= data.shape[d]) ctx.fail("indices shape exceeds data");
            off += pos * st[d];
        }
        r.f()[off] = combine(ctx, mode, r.f()[off], upd.f()[k]);
        // Odometer over the indices' shape with the last axis fastest, matching the flat k used
        // for indices and updates.
        for (std::size_t d = idx.size(); d-- > 0;) {
            if (++idx[d] < ind.shape[d]) break;
            idx[d] = 0;
        }
    }
    ctx.set(0, std::move(r));
}

// The scatter counterpart of gather_nd: each depth-long tuple selects a contiguous block of inner
// elements, and the matching block of updates is combined into it.
void scatterNdOp(OpContext& ctx) {
    const Tensor data = asFloat(ctx.in("data"));
    const Tensor& ind = ctx.in("indices");
    const Tensor upd = asFloat(ctx.in("updates"));
    const std::string mode = ctx.stringParam("mode", "add");
    if (ind.rank() == 0) ctx.fail("indices need rank >= 1");
    const std::int64_t depth = ind.shape.back();
    if (depth > data.rank()) ctx.fail("index depth exceeds the rank of data");
    std::int64_t inner = 1;
    for (std::size_t d = static_cast<std::size_t>(depth); d < data.shape.size(); ++d) inner *= data.shape[d];
    const std::int64_t n = depth ? ind.count() / depth : 0;
    if (upd.count() != n * inner) ctx.fail("updates do not fit data and indices");
    const auto st = rowMajorStrides(data.shape);
    Tensor r = copyOf(data);
    for (std::int64_t q = 0; q < n; ++q) {
        std::int64_t off = 0;
        for (std::int64_t d = 0; d < depth; ++d)
            off += checkedIndex(ctx, ind.number(q * depth + d), data.shape[static_cast<std::size_t>(d)]) * st[static_cast<std::size_t>(d)];
        for (std::int64_t i = 0; i < inner; ++i) r.f()[off + i] = combine(ctx, mode, r.f()[off + i], upd.f()[q * inner + i]);
    }
    ctx.set(0, std::move(r));
}

enum class Pool { avg, max, l2 };

template <Pool P>
void poolOp(OpContext& ctx) {
    const Tensor x = asFloat(ctx.in("x"));
    const int sp = x.rank() - 2;
    if (sp < 1 || sp > 2) ctx.unsupported("pooling over " + std::to_string(sp) + " spatial dimensions");
    auto ks = ctx.intsParam("kernel_sizes");
    std::vector<std::int64_t> strides(static_cast<std::size_t>(sp), 1);
    if (ctx.has("strides")) strides = ctx.intsParam("strides");
    if (static_cast<int>(ks.size()) != sp || static_cast<int>(strides.size()) != sp) ctx.fail("kernel_sizes and strides need one value per spatial dimension");
    const std::string padType = ctx.stringParam("pad_type", "valid");
    const bool ceilMode = ctx.boolParam("ceil_mode", false);
    const bool excludePad = ctx.boolParam("exclude_padding_from_average", false);
    std::vector<std::int64_t> pb(static_cast<std::size_t>(sp), 0), pa(static_cast<std::size_t>(sp), 0), in(static_cast<std::size_t>(sp)), out(static_cast<std::size_t>(sp));
    for (int d = 0; d < sp; ++d) {
        const auto D = static_cast<std::size_t>(d);
        in[D] = x.shape[D + 2];
        if (ks[D] <= 0 || strides[D] <= 0) ctx.fail("kernel sizes and strides must be positive");
        if (padType == "custom") {
            // custom reads pad as (before, after) pairs per spatial axis.
            const auto pad = ctx.intsParam("pad");
            if (static_cast<int>(pad.size()) != 2 * sp) ctx.fail("pad needs two values per spatial dimension");
            pb[D] = pad[2 * D];
            pa[D] = pad[2 * D + 1];
        } else if (padType == "same" || padType == "same_lower") {
            // same/same_lower aim for ceil(in/stride) outputs. For in 5, k 2 and stride 2: o = 3
            // and total = 4 + 2 − 5 = 1. same puts the odd unit after (0,1) and same_lower puts it
            // before (1,0).
            const std::int64_t o = (in[D] + strides[D] - 1) / strides[D];
            const std::int64_t total = std::max<std::int64_t>(0, (o - 1) * strides[D] + ks[D] - in[D]);
            pb[D] = padType == "same_lower" ? (total + 1) / 2 : total / 2;
            pa[D] = total - pb[D];
        } else if (padType != "valid") {
            ctx.unsupported("pad_type " + padType);
        }
        const std::int64_t span = in[D] + pb[D] + pa[D] - ks[D];
        if (span < 0) ctx.fail("kernel larger than the padded input");
        // Window count is ⌊span/stride⌋ + 1, or the ceiling in ceil mode. For in 5, k 2, stride 2
        // and valid padding, that is 2 normally and 3 with ceil_mode.
        out[D] = (ceilMode ? (span + strides[D] - 1) / strides[D] : span / strides[D]) + 1;
        // Ceil mode drops a last window that would start past the input plus its front padding, so
        // each window touches real or padded data.
        if (ceilMode && (out[D] - 1) * strides[D] >= in[D] + pb[D]) --out[D];
    }
    const std::int64_t H = sp == 2 ? in[0] : 1, W = in.back(), Ho = sp == 2 ? out[0] : 1, Wo = out.back();
    const std::int64_t kH = sp == 2 ? ks[0] : 1, kW = ks.back(), sH = sp == 2 ? strides[0] : 1, sW = strides.back();
    const std::int64_t pT = sp == 2 ? pb[0] : 0, pL = pb.back();
    Shape outShape{x.shape[0], x.shape[1]};
    for (auto o : out) outShape.push_back(o);
    Tensor r = Tensor::make(DType::fp32, outShape);
    const std::int64_t planes = x.shape[0] * x.shape[1];
    for (std::int64_t p = 0; p < planes; ++p)
        for (std::int64_t oh = 0; oh < Ho; ++oh)
            for (std::int64_t ow = 0; ow < Wo; ++ow) {
                double acc = P == Pool::max ? -std::numeric_limits<double>::infinity() : 0.0;
                std::int64_t counted = 0;
                for (std::int64_t kh = 0; kh < kH; ++kh)
                    for (std::int64_t kw = 0; kw < kW; ++kw) {
                        // ih never falls below −pT, so positions before the input are always
                        // inside the front padding.
                        const std::int64_t ih = oh * sH - pT + kh, iw = ow * sW - pL + kw;
                        const bool inside = ih >= 0 && ih < H && iw >= 0 && iw < W;
                        // Positions past the after-padding come only from ceil mode's overhang,
                        // and they are never counted.
                        const bool inPadded = ih < H + (sp == 2 ? pa[0] : 0) && iw < W + pa.back();
                        if (!inside) {
                            // Unless excluded, average pooling counts declared padding in the
                            // divisor. At a corner with k 3 and pad 1, 4 real cells are divided by
                            // 9, or by 4 with exclude_padding_from_average.
                            if (P == Pool::avg && !excludePad && inPadded) ++counted;
                            continue;
                        }
                        const float v = x.f()[(p * H + ih) * W + iw];
                        if (P == Pool::max) acc = std::max(acc, static_cast<double>(v));
                        else if (P == Pool::l2) acc += static_cast<double>(v) * v;
                        else acc += v;
                        ++counted;
                    }
                float res;
                if (P == Pool::max) res = static_cast<float>(acc);
                else if (P == Pool::l2) res = static_cast<float>(std::sqrt(acc));
                else res = counted ? static_cast<float>(acc / static_cast<double>(counted)) : 0.0f;
                r.f()[(p * Ho + oh) * Wo + ow] = res;
            }
    ctx.set(0, std::move(r));
}

// Scales the last two axes by floor(size·scale) and maps each output position j back to source
// min(⌊j/scale⌋, size − 1). Other axes map to themselves.
void upsampleNearestOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (x.rank() < 2) ctx.fail("upsample needs rank >= 2");
    const float sh = ctx.floatParam("scale_factor_height", 1), sw = ctx.floatParam("scale_factor_width", 1);
    Shape out = x.shape;
    const std::size_t r = out.size();
    out[r - 2] = static_cast<std::int64_t>(std::floor(static_cast<float>(x.shape[r - 2]) * sh));
    out[r - 1] = static_cast<std::int64_t>(std::floor(static_cast<float>(x.shape[r - 1]) * sw));
    if (out[r - 2] < 0 || out[r - 1] < 0) ctx.fail("negative scale");
    // One index map per axis. For size 3 and scale 2 it is 0,0,1,1,2,2; for scale 1.5 it is
    // 0,0,1,2.
    std::vector<std::vector<std::int64_t>> maps(r);
    for (std::size_t d = 0; d < r; ++d)
        for (std::int64_t j = 0; j < out[d]; ++j) {
            std::int64_t s = j;
            if (d == r - 2) s = std::min<std::int64_t>(static_cast<std::int64_t>(static_cast<float>(j) / sh), x.shape[d] - 1);
            if (d == r - 1) s = std::min<std::int64_t>(static_cast<std::int64_t>(static_cast<float>(j) / sw), x.shape[d] - 1);
            maps[d].push_back(s);
        }
    const Tensor xf = asFloat(x);
    Tensor res = Tensor::make(DType::fp32, out);
    const auto st = rowMajorStrides(x.shape);
    Shape idx(r, 0);
    // The output is walked flat while idx tracks its coordinates, and the source offset is rebuilt
    // from the maps each time.
    for (std::int64_t o = 0; o < res.count(); ++o) {
        std::int64_t off = 0;
        for (std::size_t d = 0; d < r; ++d) off += maps[d][static_cast<std::size_t>(idx[d])] * st[d];
        res.f()[o] = xf.f()[off];
        for (std::size_t d = r; d-- > 0;) {
            if (++idx[d] < out[d]) break;
            idx[d] = 0;
        }
    }
    ctx.set(0, std::move(res));
}

void flatten2dOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    // The axis counts against rank + 1, so axis = rank is allowed. For shape {2,3,4}, axis 1 gives
    // {2,12}, axis 0 gives {1,24} and axis 3 gives {24,1}.
    const int axis = normAxis(ctx, ctx.intParam("axis", 1), x.rank() + 1);
    std::int64_t a = 1, b = 1;
    for (int d = 0; d < x.rank(); ++d) (d < axis ? a : b) *= x.shape[static_cast<std::size_t>(d)];
    ctx.set(0, x.reshaped({a, b}));
}

void reverseOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    // With no axes given, every axis is reversed.
    std::vector<bool> rev(x.shape.size(), !ctx.has("axes"));
    if (ctx.has("axes"))
        for (auto a : ctx.intsParam("axes")) rev[static_cast<std::size_t>(normAxis(ctx, a, x.rank()))] = true;
    const auto st = rowMajorStrides(x.shape);
    std::int64_t start = 0;
    std::vector<std::int64_t> strides(st);
    // A reversed axis starts at its last element and walks a negated stride. For shape {2,3}
    // reversed on axis 1, start is 2 and strides are {3,−1}, so row 0 reads 2,1,0. Zero-length
    // axes are skipped, which keeps start at 0.
    for (std::size_t d = 0; d < rev.size(); ++d)
        if (rev[d] && x.shape[d] > 0) {
            start += (x.shape[d] - 1) * st[d];
            strides[d] = -st[d];
        }
    ctx.set(0, viewCopy(x, x.count() ? start : 0, x.shape, strides));
}

// Divides each group of the last min(rank, 3) axes by √(Σx² + ε). For {N,C,H,W}, each n is
// normalised over all C·H·W values together.
void l2NormOp(OpContext& ctx) {
    const Tensor x = asFloat(ctx.in("x"));
    const float eps = ctx.floatParam("epsilon", 1e-6f);
    const int r = x.rank();
    if (r < 1) ctx.fail("l2_norm needs rank >= 1");
    const int reduced = std::min(r, 3);
    std::int64_t inner = 1;
    for (int d = r - reduced; d < r; ++d) inner *= x.shape[static_cast<std::size_t>(d)];
    Tensor res = Tensor::make(DType::fp32, x.shape);
    // An empty group (inner 0) gives no groups, which avoids dividing by zero.
    const std::int64_t outer = inner ? x.count() / inner : 0;
    for (std::int64_t o = 0; o < outer; ++o) {
        double s = 0;
        for (std::int64_t i = 0; i < inner; ++i) s += static_cast<double>(x.f()[o * inner + i]) * x.f()[o * inner + i];
        const float inv = static_cast<float>(1.0 / std::sqrt(s + eps));
        for (std::int64_t i = 0; i < inner; ++i) res.f()[o * inner + i] = x.f()[o * inner + i] * inv;
    }
    ctx.set(0, std::move(res));
}

} // namespace

// Binds each operation name to its kernel. topk and argsort share sortAlong, and the three pooling
// kinds share one template.
void registerMiscOps(KernelTable& t) {
    t["slice_update"] = sliceUpdateOp;
    t["scaled_dot_product_attention"] = sdpaOp;
    t["topk"] = [](OpContext& c) { sortAlong(c, true); };
    t["argsort"] = [](OpContext& c) { sortAlong(c, false); };
    t["cumsum"] = cumsumOp;
    t["band_part"] = bandPartOp;
    t["one_hot"] = oneHotOp;
    t["gather_nd"] = gatherNdOp;
    t["scatter"] = scatterOp;
    t["scatter_along_axis"] = scatterAlongAxisOp;
    t["scatter_nd"] = scatterNdOp;
    t["avg_pool"] = poolOp<Pool::avg>;
    t["max_pool"] = poolOp<Pool::max>;
    t["l2_pool"] = poolOp<Pool::l2>;
    t["upsample_nearest_neighbor"] = upsampleNearestOp;
    t["flatten2d"] = flatten2dOp;
    t["reverse"] = reverseOp;
    t["l2_norm"] = l2NormOp;
}

} // namespace coreml::mil
