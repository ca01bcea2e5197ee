// The joint-compression forms that keep weights sparse: constexpr_lut_to_sparse (palettized nonzero values, scalar
// LUTs [*groups, 2^n, 1]) and constexpr_sparse_blockwise_shift_scale (quantized nonzero values). Both return the
// mask unchanged and the decoded nonzero values, for a following constexpr_sparse_to_dense. Constant inputs only, so
// the loader evaluates them once at load.
#include "Platform/CoreML/MIL/OpHelpers.hpp"

namespace coreml::mil {

namespace {

// The lut entry offset for element `idx` (a multi-index into `shape`) of lut [*groups, 2^n, vs].
std::int64_t lutBase(const Shape& lutShape, const Shape& shape, const Shape& idx) {
    // Finds the row-major index g of the lut group that holds idx, where dimension d has
    // lutShape[d] groups of shape[d] / lutShape[d] elements each. For example, with shape [8, 4],
    // lut [2, 1, 16, 1] and idx (5, 3): d 0 gives 5 / 4 = 1 and d 1 gives 1 * 1 + 3 / 4 = 1.
    std::int64_t g = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        const std::int64_t groups = lutShape[d];
        g = g * groups + idx[d] / (shape[d] / groups);
    }
    // Multiplying by entries (2^n) and vector size gives the flat start of that group's table. In
    // the example, 1 * 16 * 1 = 16, so code v reads lut element 16 + v.
    return g * lutShape[shape.size()] * lutShape[shape.size() + 1];
}

// The lut rank must be the data rank plus the two trailing axes [entries, vector size], and each
// group count must divide its data dimension so that the divisions in lutBase are exact.
void checkLut(const OpContext& ctx, const Shape& shape, const Tensor& lut) {
    if (lut.rank() != static_cast<int>(shape.size()) + 2)
        ctx.fail("lut " + shapeString(lut.shape) + " must have rank " + std::to_string(shape.size() + 2));
    // Testing <= 0 first short-circuits the check, so the modulo never runs with a zero divisor.
    for (std::size_t d = 0; d < shape.size(); ++d)
        if (lut.shape[d] <= 0 || shape[d] % lut.shape[d] != 0)
            ctx.fail("lut groups " + shapeString(lut.shape) + " do not divide " + shapeString(shape));
}

// Steps a multi-index like an odometer, the last dimension fastest, which matches row-major flat
// order. Past the last element it wraps back to all zeros.
void advance(Shape& idx, const Shape& shape) {
    for (std::size_t d = shape.size(); d-- > 0;) {
        if (++idx[d] < shape[d]) return;
        idx[d] = 0;
    }
}

// Makes an uninitialised tensor of t's dtype in the given shape.
Tensor like(const Tensor& t, const Shape& shape) { return Tensor::make(t.dtype, shape); }

// Copies one element between float and int32 storage. A float going to int storage is truncated
// toward zero by the cast.
void copyElement(const Tensor& from, std::int64_t i, Tensor& to, std::int64_t j) {
    if (to.isFloat()) to.f()[j] = from.isFloat() ? from.f()[i] : static_cast<float>(from.i()[i]);
    else to.i()[j] = from.isFloat() ? static_cast<std::int32_t>(from.f()[i]) : from.i()[i];
}


// Offset of the block of element idx in a [shape / block] parameter.
struct Blocks {
    // pshape is the parameter's shape; block holds the data elements per parameter entry along
    // each dimension.
    Shape pshape, block;
    // Row-major offset of idx's block coordinate (idx[d] / block[d]) within pshape.
    std::int64_t at(const Shape& idx) const {
        std::int64_t o = 0;
        for (std::size_t d = 0; d < idx.size(); ++d) o = o * pshape[d] + idx[d] / block[d];
        return o;
    }
};

// Derives the block sizes as shape / parameter shape, after checking rank and exact divisibility.
// For example, data [8, 6] with scale [2, 3] gives blocks [4, 2], and element (5, 3) maps to (5 /
// 4) * 3 + 3 / 2 = 4.
Blocks blocks(const OpContext& ctx, const Shape& shape, const Tensor& p, const char* name) {
    if (p.rank() != static_cast<int>(shape.size())) ctx.fail(std::string(name) + " must have the rank of the data");
    Blocks b{p.shape, {}};
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (p.shape[d] <= 0 || shape[d] % p.shape[d] != 0)
            ctx.fail(std::string(name) + " " + shapeString(p.shape) + " does not divide " + shapeString(shape));
        b.block.push_back(shape[d] / p.shape[d]);
    }
    return b;
}


// Positions (multi-indices) of the set bits of a mask tensor.
template <class F>
void forEachSet(const Tensor& mask, F&& f) {
    // idx is advanced in step with the flat index i, so f sees both the position and k, the rank
    // of this set bit among all set bits. The k-th set bit pairs with the k-th nonzero value.
    Shape idx(mask.shape.size(), 0);
    std::int64_t k = 0;
    for (std::int64_t i = 0; i < mask.count(); ++i, advance(idx, mask.shape))
        if (mask.number(i) != 0) f(idx, k++);
}

// Decodes each nonzero element by reading its code from indices_nonzero_data and looking it up in
// the lut group of the element's position in the mask.
void lutToSparseOp(OpContext& ctx) {
    const Tensor& mask = ctx.in("indices_mask");
    const Tensor& nz = ctx.in("indices_nonzero_data");
    const Tensor& lut = ctx.in("lut");
    checkLut(ctx, mask.shape, lut);
    const std::int64_t entries = lut.shape[mask.shape.size()];
    // Only scalar LUTs are handled, so a lut's last axis must be 1.
    if (lut.shape.back() != 1) ctx.unsupported("vector palettization of sparse data");
    // One decoded value per stored nonzero, in the lut's own dtype.
    Tensor values = like(lut, {nz.count()});
    std::int64_t seen = 0;
    forEachSet(mask, [&](const Shape& idx, std::int64_t k) {
        // Checked before reading nz[k], so a mask with more set bits than stored values stops here
        // rather than reading past the end.
        if (k >= nz.count()) ctx.fail("indices_nonzero_data holds fewer values than the mask sets");
        const std::int64_t v = nz.i()[k];
        if (v < 0 || v >= entries) ctx.fail("index " + std::to_string(v) + " outside the lut");
        copyElement(lut, lutBase(lut.shape, mask.shape, idx) + v, values, k);
        // seen ends as the number of set bits consumed. An all-zero mask leaves it at 0, so nz
        // must then be empty.
        seen = k + 1;
    });
    if (seen != nz.count()) ctx.fail("indices_nonzero_data holds more values than the mask sets");
    // The mask passes through as output 0 for the following constexpr_sparse_to_dense.
    ctx.set(0, mask);
    ctx.set(1, std::move(values));
}

// Dequantizes each nonzero element as scale[b] * (q - offset[b]), where b is the element's block
// in the scale's shape. The optional offset is read at that same block index.
void sparseBlockwiseShiftScaleOp(OpContext& ctx) {
    const Tensor& mask = ctx.in("data_mask");
    const Tensor& nz = ctx.in("nonzero_data");
    const Tensor scale = asFloat(ctx.in("scale"));
    const Tensor* offset = ctx.opt("offset");
    const Blocks b = blocks(ctx, mask.shape, scale, "scale");
    Tensor values = Tensor::make(DType::fp32, {nz.count()});
    std::int64_t seen = 0;
    forEachSet(mask, [&](const Shape& idx, std::int64_t k) {
        if (k >= nz.count()) ctx.fail("nonzero_data holds fewer values than the mask sets");
        const std::int64_t blk = b.at(idx);
        // For example, scale 0.5, q 7 and offset 3 give 0.5 * 4 = 2.0. With no offset, the offset
        // term is 0. The product is narrowed to fp32.
        values.f()[k] = static_cast<float>(scale.f()[blk] * (nz.number(k) - (offset ? offset->number(blk) : 0.0)));
        seen = k + 1;
    });
    if (seen != nz.count()) ctx.fail("nonzero_data holds more values than the mask sets");
    ctx.set(0, mask);
    ctx.set(1, std::move(values));
}

} // namespace

// Maps the two op names to their kernels in the dispatch table.
void registerSparseCompressionOps(KernelTable& t) {
    t["constexpr_lut_to_sparse"] = lutToSparseOp;
    t["constexpr_sparse_blockwise_shift_scale"] = sparseBlockwiseShiftScaleOp;
}

} // namespace coreml::mil
