// Compressed weights: the constexpr_* ops. Their inputs are constants, so they run once at load (constant folding)
// and the model keeps the dense fp32 result. Older opsets pass the parameters as attributes, iOS18 as inputs;
// both arrive here as named inputs.
#include "Platform/CoreML/MIL/OpHelpers.hpp"

#include <cmath>

namespace coreml::mil {

namespace {

// Element i of an LSB-first packed n-bit stream held one byte per int32 element.
std::int64_t packedIndex(const Tensor& bytes, std::int64_t i, int n) {
    std::int64_t v = 0;
    for (int b = 0; b < n; ++b) {
        // Element i takes stream bits i*n through i*n + n - 1, and bit b of the result comes from
        // bit (bit & 7) of byte bit >> 3. For example, with n = 3 and i = 2 the stream bits are 6,
        // 7 and 8: bits 6 and 7 of byte 0, then bit 0 of byte 1.
        const std::int64_t bit = i * n + b;
        v |= static_cast<std::int64_t>((bytes.i()[bit >> 3] >> (bit & 7)) & 1) << b;
    }
    return v;
}

Shape shapeFrom(const Tensor& t) {
    Shape s;
    for (auto v : t.toInts()) s.push_back(v);
    return s;
}

// Per-axis (or scalar) parameter value for element `i` of a tensor of shape `shape`.
float perAxis(const Tensor& p, const Shape& shape, int axis, std::int64_t i) {
    // A one-value parameter applies to every element.
    if (p.count() == 1) return static_cast<float>(p.number(0));
    std::int64_t inner = 1;
    // inner is the element count of the dimensions after axis, so (i / inner) % shape[axis] is
    // element i's coordinate on that axis. For shape [2, 3, 4] and axis 1, inner is 4, and i = 13
    // gives 13 / 4 % 3 = 0, so p[0] is used.
    for (std::size_t d = static_cast<std::size_t>(axis) + 1; d < shape.size(); ++d) inner *= shape[d];
    return static_cast<float>(p.number((i / inner) % shape[static_cast<std::size_t>(axis)]));
}

void affineDequantize(OpContext& ctx) {
    const Tensor& q = ctx.in("quantized_data");
    const Tensor& zp = ctx.in("zero_point");
    const Tensor& scale = ctx.in("scale");
    // A rank-0 tensor has no axis to normalise. The check below then allows only one-value
    // parameters, so perAxis never divides by a missing dimension.
    const int axis = q.rank() ? normAxis(ctx, ctx.intParam("axis", 0), q.rank()) : 0;
    for (const Tensor* p : {&zp, &scale})
        if (p->count() != 1 && (q.rank() == 0 || p->count() != q.shape[static_cast<std::size_t>(axis)]))
            ctx.fail("scale and zero_point must be scalars or have one value per slice along axis");
    Tensor r = Tensor::make(DType::fp32, q.shape);
    for (std::int64_t i = 0; i < q.count(); ++i)
        r.f()[i] = perAxis(scale, q.shape, axis, i) * (static_cast<float>(q.number(i)) - perAxis(zp, q.shape, axis, i));
    ctx.set(0, std::move(r));
}

void constexprCast(OpContext& ctx) {
    const Tensor& src = ctx.in("source");
    const std::string to = ctx.stringParam("output_dtype", "fp32");
    auto dt = dtypeFromName(to);
    // An output_dtype name that dtypeFromName does not know is reported as unsupported.
    if (!dt) ctx.unsupported("output_dtype " + to);
    ctx.set(0, convertTo(src, *dt));
}

void lutToDense(OpContext& ctx) {
    const Tensor& indices = ctx.in("indices");
    const Tensor lut = ctx.in("lut");
    // A "shape" input selects the packed layout: n-bit indices packed into bytes, with one flat
    // table. Without it, each element holds its own index and the tables are grouped.
    if (const Tensor* shapeT = ctx.opt("shape")) {
        // iOS16: packed indices (uint8 bytes), lut [2^n], output shape given.
        const Shape shape = shapeFrom(*shapeT);
        const std::int64_t entries = lut.count();
        int n = 0;
        while ((std::int64_t{1} << n) < entries) ++n;
        if ((std::int64_t{1} << n) != entries || n == 0 || n > 8) ctx.fail("lut size must be 2^n with n in 1..8");
        const std::int64_t count = elementCount(shape);
        // The shape needs count * n bits. Ten elements at n = 4 need 40 bits, which is at least 5
        // bytes.
        if (indices.count() * 8 < count * n) ctx.fail("indices hold too few bits for the shape");
        // Float tables widen to fp32. Integer tables keep their dtype and are copied through i()
        // unchanged.
        Tensor r = Tensor::make(lut.isFloat() ? DType::fp32 : lut.dtype, shape);
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t k = packedIndex(indices, i, n);
            if (r.isFloat()) r.f()[i] = static_cast<float>(lut.number(k));
            else r.i()[i] = lut.i()[k];
        }
        ctx.set(0, std::move(r));
        return;
    }
    // iOS18: indices hold one index per element; lut [*G, 2^n, V] with rank(indices) + 2 dims.
    const int r = indices.rank();
    if (lut.rank() != r + 2) ctx.fail("lut must have rank(indices) + 2 dimensions");
    const std::int64_t entries = lut.shape[static_cast<std::size_t>(r)], V = lut.shape[static_cast<std::size_t>(r + 1)];
    Shape out = indices.shape;
    int vaxis = -1;
    // Each index expands to V values laid side by side along vector_axis, so that dimension grows
    // V times. For indices [4, 2] with V = 3 on axis 0, the output is [12, 2].
    if (V > 1) {
        vaxis = normAxis(ctx, ctx.intParam("vector_axis", 0), r);
        out[static_cast<std::size_t>(vaxis)] *= V;
    }
    std::vector<std::int64_t> block(static_cast<std::size_t>(r));
    for (int d = 0; d < r; ++d) {
        const std::int64_t g = lut.shape[static_cast<std::size_t>(d)];
        // block[d] is how many indices along d share one table. For an index dimension of 8 with 2
        // table groups, the block is 4, and idx / 4 picks the group.
        if (g <= 0 || indices.shape[static_cast<std::size_t>(d)] % g != 0) ctx.fail("lut groups must divide the indices' dimensions");
        block[static_cast<std::size_t>(d)] = indices.shape[static_cast<std::size_t>(d)] / g;
    }
    const auto lutStrides = rowMajorStrides(lut.shape);
    const auto outStrides = rowMajorStrides(out);
    Tensor res = Tensor::make(DType::fp32, out);
    Shape idx(static_cast<std::size_t>(r), 0);
    for (std::int64_t i = 0; i < indices.count(); ++i) {
        std::int64_t base = 0, o = 0;
        for (int d = 0; d < r; ++d) {
            base += (idx[static_cast<std::size_t>(d)] / block[static_cast<std::size_t>(d)]) * lutStrides[static_cast<std::size_t>(d)];
            // On the vector axis the output coordinate is scaled by V, leaving room for the V
            // values written below.
            const std::int64_t pos = d == vaxis ? idx[static_cast<std::size_t>(d)] * V : idx[static_cast<std::size_t>(d)];
            o += pos * outStrides[static_cast<std::size_t>(d)];
        }
        const std::int64_t k = static_cast<std::int64_t>(indices.number(i));
        // k must name one of the table's entries.
        if (k < 0 || k >= entries) ctx.fail("lut index out of range");
        // When V is 1, vaxis stays -1 and the single value lands at o.
        for (std::int64_t v = 0; v < V; ++v)
            res.f()[o + (vaxis >= 0 ? v * outStrides[static_cast<std::size_t>(vaxis)] : 0)] =
                static_cast<float>(lut.number(base + k * lutStrides[static_cast<std::size_t>(r)] + v));
        // The multi-index advances like an odometer, last dimension fastest. This keeps idx in
        // step with the row-major element number i.
        for (int d = r; d-- > 0;) {
            if (++idx[static_cast<std::size_t>(d)] < indices.shape[static_cast<std::size_t>(d)]) break;
            idx[static_cast<std::size_t>(d)] = 0;
        }
    }
    ctx.set(0, std::move(res));
}

void sparseToDense(OpContext& ctx) {
    const Tensor& mask = ctx.in("mask");
    const Tensor& data = ctx.in("nonzero_data");
    // A "shape" input means the mask is packed one bit per element. Otherwise the mask is read one
    // element per value and has the output's shape.
    const bool packed = ctx.has("shape");
    const Shape shape = packed ? shapeFrom(ctx.in("shape")) : mask.shape;
    const std::int64_t count = elementCount(shape);
    if (packed && mask.count() * 8 < count) ctx.fail("mask holds too few bits for the shape");
    // Zeros fill every position whose mask bit is clear.
    Tensor r = Tensor::zeros(data.isFloat() ? DType::fp32 : data.dtype, shape);
    // nonzero_data is consumed in row-major order of the set bits. Values left after the last set
    // bit are never read.
    std::int64_t next = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const bool present = packed ? packedIndex(mask, i, 1) != 0 : mask.number(i) != 0;
        if (!present) continue;
        if (next >= data.count()) ctx.fail("mask has more set bits than nonzero_data values");
        if (r.isFloat()) r.f()[i] = static_cast<float>(data.number(next++));
        else r.i()[i] = data.i()[next++];
    }
    ctx.set(0, std::move(r));
}

void blockwiseShiftScale(OpContext& ctx) {
    const Tensor& data = ctx.in("data");
    const Tensor& scale = ctx.in("scale");
    const Tensor* offset = ctx.opt("offset");
    if (scale.rank() != data.rank() || (offset && offset->shape != scale.shape)) ctx.fail("scale (and offset) must have the rank of data");
    std::vector<std::int64_t> block(static_cast<std::size_t>(data.rank()));
    for (int d = 0; d < data.rank(); ++d) {
        const std::int64_t s = scale.shape[static_cast<std::size_t>(d)];
        // block[d] is how many data elements along d share one scale. For data [8, 6] and scale
        // [2, 3] the blocks are [4, 2], and element (5, 3) reads scale (1, 1), flat index 4.
        if (s <= 0 || data.shape[static_cast<std::size_t>(d)] % s != 0) ctx.fail("scale's dimensions must divide data's");
        block[static_cast<std::size_t>(d)] = data.shape[static_cast<std::size_t>(d)] / s;
    }
    const auto sStrides = rowMajorStrides(scale.shape);
    Tensor r = Tensor::make(DType::fp32, data.shape);
    Shape idx(data.shape.size(), 0);
    for (std::int64_t i = 0; i < data.count(); ++i) {
        std::int64_t si = 0;
        for (std::size_t d = 0; d < idx.size(); ++d) si += (idx[d] / block[d]) * sStrides[d];
        const float off = offset ? static_cast<float>(offset->number(si)) : 0.0f;
        // The result is scale times (data minus offset). Without an offset, it is the data scaled.
        r.f()[i] = static_cast<float>(scale.number(si)) * (static_cast<float>(data.number(i)) - off);
        for (std::size_t d = idx.size(); d-- > 0;) {
            if (++idx[d] < data.shape[d]) break;
            idx[d] = 0;
        }
    }
    ctx.set(0, std::move(r));
}

// Runtime (non-constant) quantize / dequantize.
void quantizeOp(OpContext& ctx) {
    const Tensor x = asFloat(ctx.in("input"));
    const Tensor& scale = ctx.in("scale");
    const Tensor* zp = ctx.opt("zero_point");
    const std::string dt = ctx.stringParam("output_dtype", "int8");
    // Without an "axis" input, axis 0 is used, and it matters only for per-axis scale or zero
    // point.
    const int axis = x.rank() && ctx.has("axis") ? normAxis(ctx, ctx.intParam("axis"), x.rank()) : 0;
    // Only "uint8" selects the 0..255 range. Every other output_dtype string is treated as int8
    // with the range -128..127.
    const float lo = dt == "uint8" ? 0.0f : -128.0f, hi = dt == "uint8" ? 255.0f : 127.0f;
    Tensor r = Tensor::make(dt == "uint8" ? DType::uint8 : DType::int8, x.shape);
    for (std::int64_t i = 0; i < x.count(); ++i) {
        const float z = zp ? perAxis(*zp, x.shape, axis, i) : 0.0f;
        // x / scale is rounded with nearbyint, which is ties-to-even under the default rounding
        // mode. The zero point is added and then the result is clamped. For example, x = 1.3,
        // scale 0.5 and zero point 10 give 2.6, rounded to 3, then 13.
        r.i()[i] = static_cast<std::int32_t>(std::clamp(std::nearbyint(x.f()[i] / perAxis(scale, x.shape, axis, i)) + z, lo, hi));
    }
    ctx.set(0, std::move(r));
}

void dequantizeOp(OpContext& ctx) {
    const Tensor& q = ctx.in("input");
    const Tensor& scale = ctx.in("scale");
    const Tensor* zp = ctx.opt("zero_point");
    const int axis = q.rank() && ctx.has("axis") ? normAxis(ctx, ctx.intParam("axis"), q.rank()) : 0;
    Tensor r = Tensor::make(DType::fp32, q.shape);
    for (std::int64_t i = 0; i < q.count(); ++i)
        r.f()[i] = perAxis(scale, q.shape, axis, i) * (static_cast<float>(q.number(i)) - (zp ? perAxis(*zp, q.shape, axis, i) : 0.0f));
    ctx.set(0, std::move(r));
}

} // namespace

void registerCompressionOps(KernelTable& t) {
    t["constexpr_affine_dequantize"] = affineDequantize;
    t["constexpr_cast"] = constexprCast;
    t["constexpr_lut_to_dense"] = lutToDense;
    t["constexpr_sparse_to_dense"] = sparseToDense;
    t["constexpr_blockwise_shift_scale"] = blockwiseShiftScale;
    t["quantize"] = quantizeOp;
    t["dequantize"] = dequantizeOp;
}

} // namespace coreml::mil
