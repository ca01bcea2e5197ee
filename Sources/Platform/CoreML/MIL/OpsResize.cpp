// Resizing of the trailing dims: bilinear and nearest-neighbour upsampling and resizing with every sampling
// grid, the general `resize` over any number of trailing dims, and `crop`. Interpolation is separable, so a
// resize runs one axis at a time; an axis whose grid is the identity is skipped.
#include "Platform/CoreML/MIL/OpHelpers.hpp"

#include <cmath>
#include <limits>

namespace coreml::mil {

namespace {

constexpr std::int64_t kParallelThreshold = 1 << 15;

// Where output sample i of an axis reads in input coordinates.
enum class Sampling { asymmetric, strictAlignCorners, alignCorners, offsetCorners, halfPixel };

// Matches the sampling_mode string exactly and case-sensitively against the five names; any other
// string goes to ctx.fail, and nothing is returned after that call.
Sampling samplingMode(const OpContext& ctx, const std::string& name) {
    if (name == "DEFAULT") return Sampling::asymmetric;
    if (name == "STRICT_ALIGN_CORNERS") return Sampling::strictAlignCorners;
    if (name == "ALIGN_CORNERS") return Sampling::alignCorners;
    if (name == "OFFSET_CORNERS") return Sampling::offsetCorners;
    if (name == "UNALIGN_CORNERS") return Sampling::halfPixel;
    ctx.fail("unknown sampling_mode '" + name + "'");
}

// Input coordinate of every output sample, clamped to [0, in - 1].
std::vector<double> gridPoints(std::int64_t in, std::int64_t out, Sampling mode) {
    std::vector<double> g(static_cast<std::size_t>(out));
    const double n = static_cast<double>(in), m = static_cast<double>(out);
    for (std::int64_t i = 0; i < out; ++i) {
        const double k = static_cast<double>(i);
        double p = 0;
        switch (mode) {
        case Sampling::asymmetric:
            // Example: in 4, out 8 gives points 0, 0.5, 1, …, 3.5, and the last is clamped to 3.
            p = k * n / m;
            break;
        case Sampling::strictAlignCorners:
            // Both end samples land exactly on the input's ends. For in 3, out 5 this gives 0,
            // 0.5, 1, 1.5, 2. A single output takes the centre, which also avoids dividing by m -
            // 1 = 0.
            p = out == 1 ? (n - 1) / 2 : k * (n - 1) / (m - 1);
            break;
        case Sampling::alignCorners:
            // Same end-to-end mapping, but a single output reads input 0.
            p = out == 1 ? 0 : k * (n - 1) / (m - 1);
            break;
        case Sampling::offsetCorners: {
            // For in 4, out 2: delta = 3 / 2 = 1.5, so the points are 0.75 and 2.25. The max with
            // 1 keeps delta positive when in is 1.
            const double delta = std::max(1.0, n - 1) / m;
            p = delta / 2 + k * delta;
            break;
        }
        case Sampling::halfPixel:
            // For in 2, out 4 the raw points are -0.25, 0.25, 0.75, 1.25, which clamp to 0, 0.25,
            // 0.75, 1.
            p = (k + 0.5) * n / m - 0.5;
            break;
        }
        g[static_cast<std::size_t>(i)] = std::clamp(p, 0.0, n - 1);
    }
    return g;
}

// True only when the grid has the input's length and point i equals i exactly. Only then can the
// axis be skipped without changing any value.
bool isIdentity(const std::vector<double>& g, std::int64_t in) {
    if (static_cast<std::int64_t>(g.size()) != in) return false;
    for (std::size_t i = 0; i < g.size(); ++i)
        if (g[i] != static_cast<double>(i)) return false;
    return true;
}

// Treats the tensor as [outer, n, inner] around one axis. For shape [2, 3, 4, 5] and axis 2, this
// gives outer 6, n 4, inner 5.
struct AxisGeometry {
    std::int64_t outer = 1, n = 1, inner = 1;
};

AxisGeometry geometry(const Shape& s, int axis) {
    AxisGeometry a;
    for (int d = 0; d < axis; ++d)
        a.outer *= s[static_cast<std::size_t>(d)];
    a.n = s[static_cast<std::size_t>(axis)];
    for (std::size_t d = static_cast<std::size_t>(axis) + 1; d < s.size(); ++d)
        a.inner *= s[d];
    return a;
}

// When the output is a whole multiple s of the input (upsampling by 2 and the like, on every grid), the
// source indices repeat every s outputs: output k * s + r reads inputs k + shift[r] and the one after it.
// [first, last) is the range of k where this holds (away from the clamped edges); s is 0 when the indices
// have no such form. The weights still come from the table (they drift on the align-corners grid).
struct PeriodicGrid {
    // s is the period, and [first, last) is the range of k. The shift vector holds one entry per
    // residue r.
    std::int64_t s = 0, first = 0, last = 0;
    std::vector<std::int64_t> shift;
};

// Ratios above this period are handled by the general table loop instead.
constexpr std::int64_t kMaxPeriod = 8;

PeriodicGrid periodicGrid(const std::vector<std::int32_t>& lo, const std::vector<std::int32_t>& hi,
                          std::int64_t n) {
    PeriodicGrid p;
    const auto m = static_cast<std::int64_t>(lo.size());
    // Needs at least 4 inputs and an integer ratio from 2 to 8. Otherwise s stays 0.
    if (n < 4 || m % n != 0 || m / n < 2 || m / n > kMaxPeriod) return p;
    const std::int64_t s = m / n, mid = n / 2;
    for (std::int64_t r = 0; r < s; ++r)
        p.shift.push_back(lo[static_cast<std::size_t>(mid * s + r)] - mid);
    const auto matches = [&](std::int64_t k) {
        for (std::int64_t r = 0; r < s; ++r) {
            const auto j = static_cast<std::size_t>(k * s + r);
            // Also requiring hi = lo + 1 rules out outputs whose upper neighbour was clamped.
            // Because of that, reading row[i + 1] in the periodic loops gives the same value as
            // the table.
            if (lo[j] != k + p.shift[static_cast<std::size_t>(r)] || hi[j] != lo[j] + 1) return false;
        }
        return true;
    };
    // If the middle block itself does not fit, the result keeps s = 0 and the whole row uses the
    // table.
    if (!matches(mid)) return p;
    p.first = mid;
    // Grows the range outward from mid one block at a time while blocks still match. In the
    // example above, k = 1 matches and k = 0 does not (lo[0] = 0, not -1), so first = 1.
    while (p.first > 0 && matches(p.first - 1))
        --p.first;
    p.last = mid + 1;
    // In the example, k = 3 fails because hi[7] is clamped to 3, so last = 3. Outputs 2 to 5 run
    // periodically, and 0, 1, 6 and 7 use the table.
    while (p.last < n && matches(p.last))
        ++p.last;
    p.s = s;
    return p;
}

// The repeating part of a row; with S known at compile time the loop vectorizes.
template <int S> void periodicRow(const float* row, float* out, const float* w, const PeriodicGrid& p) {
    // Copying the shifts into a fixed-size local array lets the inner loop have a compile-time
    // trip count.
    std::int64_t d[S];
    for (int r = 0; r < S; ++r)
        d[r] = p.shift[static_cast<std::size_t>(r)];
    for (std::int64_t k = p.first; k < p.last; ++k)
        for (int r = 0; r < S; ++r) {
            const float a = row[k + d[r]], b = row[k + d[r] + 1];
            // The weight is still read per output from the table, so this gives the same result as
            // the table loop.
            out[k * S + r] = a + (b - a) * w[k * S + r];
        }
}

// Used for the periods 5 to 8, where no specialised template exists.
void periodicRowAnyPeriod(const float* row, float* out, const float* w, const PeriodicGrid& p) {
    for (std::int64_t k = p.first; k < p.last; ++k)
        for (std::int64_t r = 0; r < p.s; ++r) {
            const std::int64_t i = k + p.shift[static_cast<std::size_t>(r)];
            out[k * p.s + r] = row[i] + (row[i + 1] - row[i]) * w[k * p.s + r];
        }
}

// Linear interpolation of `x` along `axis` to the grid `g`.
Tensor linearAxis(const Tensor& x, int axis, const std::vector<double>& g) {
    const AxisGeometry a = geometry(x.shape, axis);
    const auto m = static_cast<std::int64_t>(g.size());
    Shape outShape = x.shape;
    outShape[static_cast<std::size_t>(axis)] = m;
    Tensor res = Tensor::make(DType::fp32, outShape);
    // An empty output returns before any table is built.
    if (res.count() == 0) return res;
    // 32-bit tables: they are read once per output of every row.
    std::vector<std::int32_t> lo(g.size()), hi(g.size());
    std::vector<float> w(g.size());
    for (std::size_t j = 0; j < g.size(); ++j) {
        // Grid points are clamped to [0, n - 1], so lo always fits int32 here, because
        // resizeTrailing rejects dims above the int32 maximum.
        lo[j] = static_cast<std::int32_t>(std::floor(g[j]));
        // At the last input, hi is clamped to lo with weight 0. For example, point 3 with n 4
        // gives lo 3, hi 3, w 0.
        hi[j] = static_cast<std::int32_t>(std::min<std::int64_t>(lo[j] + 1, a.n - 1));
        w[j] = static_cast<float>(g[j] - static_cast<double>(lo[j]));
    }
    const float* src = x.f();
    float* dst = res.f();
    const std::int32_t* lp = lo.data();
    const std::int32_t* hp = hi.data();
    const float* wp = w.data();
    // When inner is 1, the axis is the innermost dim, so each outer index is a contiguous row of n
    // floats.
    if (a.inner == 1) {
        const PeriodicGrid p = periodicGrid(lo, hi, a.n);
        // Outputs before first * s and from last * s onward go through the table. With s = 0, head
        // is m, so the table covers the whole row and the tail call is empty.
        const std::int64_t head = p.s ? p.first * p.s : m, tail = p.s ? p.last * p.s : m;
        // The repeating form runs at the speed of a copy on one thread; more threads only contend for memory.
        parallelForEach(a.outer, p.s == 0 && res.count() > kParallelThreshold, [&](std::int64_t o) {
            const float* row = src + o * a.n;
            float* out = dst + o * m;
            const auto fromTable = [&](std::int64_t from, std::int64_t to) {
                for (std::int64_t j = from; j < to; ++j) {
                    const float l = row[lp[j]], h = row[hp[j]];
                    out[j] = l + (h - l) * wp[j];
                }
            };
            fromTable(0, head);
            switch (p.s) {
            case 0:
                break;
            case 2:
                periodicRow<2>(row, out, wp, p);
                break;
            case 3:
                periodicRow<3>(row, out, wp, p);
                break;
            case 4:
                periodicRow<4>(row, out, wp, p);
                break;
            default:
                periodicRowAnyPeriod(row, out, wp, p);
                break;
            }
            fromTable(tail, m);
        });
        return res;
    }
    // When inner > 1, each output slice of inner contiguous values mixes two input slices with one
    // shared weight.
    parallelForEach(a.outer, res.count() > kParallelThreshold, [&](std::int64_t o) {
        for (std::int64_t j = 0; j < m; ++j) {
            const float* l = src + (o * a.n + lp[j]) * a.inner;
            const float* h = src + (o * a.n + hp[j]) * a.inner;
            float* out = dst + (o * m + j) * a.inner;
            const float t = wp[j];
            for (std::int64_t k = 0; k < a.inner; ++k)
                out[k] = l[k] + (h[k] - l[k]) * t;
        }
    });
    return res;
}

// Nearest-neighbour sampling of `x` along `axis` from the input indices `src`.
Tensor nearestAxis(const Tensor& x, int axis, const std::vector<std::int64_t>& srcIndex) {
    const AxisGeometry a = geometry(x.shape, axis);
    const auto m = static_cast<std::int64_t>(srcIndex.size());
    Shape outShape = x.shape;
    outShape[static_cast<std::size_t>(axis)] = m;
    Tensor res = Tensor::make(DType::fp32, outShape);
    if (res.count() == 0) return res;
    const float* src = x.f();
    float* dst = res.f();
    parallelForEach(a.outer, res.count() > kParallelThreshold, [&](std::int64_t o) {
        for (std::int64_t j = 0; j < m; ++j) {
            const float* from = src + (o * a.n + srcIndex[static_cast<std::size_t>(j)]) * a.inner;
            std::copy(from, from + a.inner, dst + (o * m + j) * a.inner);
        }
    });
    return res;
}

// The asymmetric grid floors (the classic nearest-neighbour resize); every other grid rounds to the nearest
// input sample, halves up.
std::vector<std::int64_t> nearestIndices(std::int64_t in, std::int64_t out, Sampling mode) {
    const auto g = gridPoints(in, out, mode);
    std::vector<std::int64_t> idx(g.size());
    for (std::size_t j = 0; j < g.size(); ++j) {
        // For in 2, out 4, the asymmetric grid 0, 0.5, 1, 1.5 floors to 0, 0, 1, 1. The half-pixel
        // grid 0, 0.25, 0.75, 1 also rounds to 0, 0, 1, 1.
        const double p = mode == Sampling::asymmetric ? std::floor(g[j]) : std::floor(g[j] + 0.5);
        idx[j] = std::clamp<std::int64_t>(static_cast<std::int64_t>(p), 0, in - 1);
    }
    return idx;
}

// Resizes the trailing `sizes.size()` dims of x.
Tensor resizeTrailing(const OpContext& ctx, const Tensor& x, const std::vector<std::int64_t>& sizes,
                      bool linear, Sampling mode) {
    if (static_cast<int>(sizes.size()) > x.rank())
        ctx.fail("input rank " + std::to_string(x.rank()) + " is too small");
    Tensor cur = asFloat(x);
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        // Sizes map onto the last dims in order. For rank 4 with two sizes, height is axis 2 and
        // width is axis 3, and height is resized first.
        const int axis = x.rank() - static_cast<int>(sizes.size()) + static_cast<int>(k);
        const std::int64_t in = cur.shape[static_cast<std::size_t>(axis)], out = sizes[k];
        if (out < 0) ctx.fail("negative output size " + std::to_string(out));
        // An empty input has nothing to sample from, so only an empty output is allowed.
        if (in == 0 && out > 0) ctx.fail("cannot resize an empty dimension");
        // The interpolation tables store indices as int32.
        if (in > std::numeric_limits<std::int32_t>::max())
            ctx.fail("dimension of " + std::to_string(in) + " is too large to resize");
        // When either size is 0, the result has no elements, so a tensor of the new shape is made
        // without sampling.
        if (in == 0 || out == 0) {
            Shape s = cur.shape;
            s[static_cast<std::size_t>(axis)] = out;
            cur = Tensor::make(DType::fp32, s);
            continue;
        }
        if (linear) {
            const auto g = gridPoints(in, out, mode);
            if (!isIdentity(g, in)) cur = linearAxis(cur, axis, g);
        } else {
            const auto idx = nearestIndices(in, out, mode);
            // The index form of the identity check: same length and index j equals j.
            bool identity = out == in;
            for (std::int64_t j = 0; identity && j < out; ++j)
                identity = idx[static_cast<std::size_t>(j)] == j;
            if (!identity) cur = nearestAxis(cur, axis, idx);
        }
    }
    return cur;
}

std::int64_t scaledSize(const OpContext& ctx, std::int64_t in, float scale) {
    // The negated comparison also rejects NaN.
    if (!(scale > 0) || !std::isfinite(scale)) ctx.fail("scale factors must be positive");
    // The size is floored in double. For example, in 5 with scale 1.5 gives 7.
    return static_cast<std::int64_t>(std::floor(static_cast<double>(in) * static_cast<double>(scale)));
}

void upsampleBilinearOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (x.rank() < 2) ctx.fail("upsample_bilinear needs rank >= 2");
    // align_corners defaults to true, and half_pixel_centers defaults to its opposite. Setting
    // neither selects the asymmetric grid.
    const bool alignCorners = ctx.boolParam("align_corners", true);
    const bool halfPixel = ctx.boolParam("half_pixel_centers", !alignCorners);
    if (alignCorners && halfPixel) ctx.fail("align_corners and half_pixel_centers cannot both be set");
    const Sampling mode = alignCorners ? Sampling::alignCorners
                          : halfPixel  ? Sampling::halfPixel
                                       : Sampling::asymmetric;
    const std::size_t r = x.shape.size();
    const std::int64_t h = scaledSize(ctx, x.shape[r - 2], ctx.floatParam("scale_factor_height", 1));
    const std::int64_t w = scaledSize(ctx, x.shape[r - 1], ctx.floatParam("scale_factor_width", 1));
    ctx.set(0, resizeTrailing(ctx, x, {h, w}, true, mode));
}

void resizeBilinearOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (x.rank() < 2) ctx.fail("resize_bilinear needs rank >= 2");
    // The default sampling mode maps to the asymmetric grid.
    const Sampling mode = samplingMode(ctx, ctx.stringParam("sampling_mode", "DEFAULT"));
    ctx.set(0, resizeTrailing(ctx, x,
                              {ctx.intParam("target_size_height", 1), ctx.intParam("target_size_width", 1)},
                              true, mode));
}

void resizeNearestOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (x.rank() < 2) ctx.fail("resize_nearest_neighbor needs rank >= 2");
    // Nearest-neighbour here uses the asymmetric grid, so indices are floored.
    ctx.set(0, resizeTrailing(ctx, x,
                              {ctx.intParam("target_size_height", 1), ctx.intParam("target_size_width", 1)},
                              false, Sampling::asymmetric));
}

// resize(x, shape, resized_dims): the last `resized_dims` entries of `shape` give the sizes of x's last
// `resized_dims` dims; an entry of 0 keeps the input's size.
void resizeOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const auto shape = ctx.intsParam("shape");
    const std::int64_t k = ctx.intParam("resized_dims");
    // resized_dims must not exceed the shape's length, and the shape must not be longer than x's
    // rank. With k = 0, sizes is empty and x only passes through asFloat.
    if (k < 0 || k > static_cast<std::int64_t>(shape.size()) ||
        static_cast<std::int64_t>(shape.size()) > x.rank())
        ctx.fail("resized_dims " + std::to_string(k) + " does not fit shape of size " +
                 std::to_string(shape.size()) + " and input rank " + std::to_string(x.rank()));
    const std::string interpolation = ctx.stringParam("interpolation_mode", "LINEAR");
    if (interpolation != "LINEAR" && interpolation != "NEAREST_NEIGHBOR")
        ctx.fail("unknown interpolation_mode '" + interpolation + "'");
    const Sampling mode = samplingMode(ctx, ctx.stringParam("sampling_mode", "DEFAULT"));
    std::vector<std::int64_t> sizes(shape.end() - k, shape.end());
    for (std::size_t i = 0; i < sizes.size(); ++i)
        if (sizes[i] == 0) sizes[i] = x.shape[x.shape.size() - sizes.size() + i];
    // After the check above, anything other than LINEAR is NEAREST_NEIGHBOR.
    ctx.set(0, resizeTrailing(ctx, x, sizes, interpolation == "LINEAR", mode));
}

// crop(x, crop_height = [top, bottom], crop_width = [left, right]) on the last two dims.
void cropOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (x.rank() < 2) ctx.fail("crop needs rank >= 2");
    const auto ch = ctx.intsParam("crop_height");
    const auto cw = ctx.intsParam("crop_width");
    if (ch.size() != 2 || cw.size() != 2) ctx.fail("crop_height and crop_width take two values each");
    const std::size_t r = x.shape.size();
    Shape out = x.shape;
    // Row 0 holds the top and bottom crops of the height axis. Row 1 holds the left and right
    // crops of the width axis.
    const std::int64_t crops[2][2] = {{ch[0], ch[1]}, {cw[0], cw[1]}};
    std::int64_t start = 0;
    // The output reuses x's strides starting from an offset, so only the shape and starting point
    // change.
    const auto st = rowMajorStrides(x.shape);
    for (int d = 0; d < 2; ++d) {
        const std::size_t axis = r - 2 + static_cast<std::size_t>(d);
        // Both amounts must be non-negative and sum to at most the dim. A sum equal to the dim
        // leaves that axis empty.
        if (crops[d][0] < 0 || crops[d][1] < 0 || crops[d][0] + crops[d][1] > x.shape[axis])
            ctx.fail("crop of " + std::to_string(crops[d][0]) + " and " + std::to_string(crops[d][1]) +
                     " does not fit size " + std::to_string(x.shape[axis]));
        out[axis] = x.shape[axis] - crops[d][0] - crops[d][1];
        // Example: x [1, 1, 4, 5] has strides [20, 20, 5, 1]. With crop_height [1, 0] and
        // crop_width [2, 1], the output is [1, 1, 3, 2] and start = 1·5 + 2·1 = 7.
        start += crops[d][0] * st[axis];
    }
    // For an empty output the offset is set to 0, because the computed start can reach x's end.
    // For example, crop_height [4, 0] on height 4 gives start 20.
    ctx.set(0, viewCopy(x, elementCount(out) ? start : 0, out, st));
}

} // namespace

// Binds each op name to its kernel in the table.
void registerResizeOps(KernelTable& t) {
    t["upsample_bilinear"] = upsampleBilinearOp;
    t["resize_bilinear"] = resizeBilinearOp;
    t["resize_nearest_neighbor"] = resizeNearestOp;
    t["resize"] = resizeOp;
    t["crop"] = cropOp;
}

} // namespace coreml::mil
