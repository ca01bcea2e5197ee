// Rearrangement ops: moving channel blocks to space and back (depth_to_space, pixel_shuffle and their
// inverses, space_to_batch / batch_to_space), windows and partial reversals along an axis, shapes taken from
// other tensors, the indices of non-zero elements, and the cross-channel local response normalization. Pure
// rearrangements are strided views of the input, so they keep every element type.
#include "Platform/CoreML/MIL/OpHelpers.hpp"

#include <cmath>

namespace coreml::mil {

namespace {

// Copies element `from` of src to element `to` of dst, whatever the storage.
inline void copyElement(const Tensor& src, std::int64_t from, Tensor& dst, std::int64_t to) {
    // The storage is picked from src's type alone, so dst must share it; every caller here makes
    // the result with x's dtype.
    if (src.isFloat())
        dst.f()[to] = src.f()[from];
    else if (isString(src.dtype))
        (*dst.strings)[static_cast<std::size_t>(to)] = (*src.strings)[static_cast<std::size_t>(from)];
    else
        dst.i()[to] = src.i()[from];
}

// Visits every multi-index of `shape` in row-major order with its flat offset.
template <class F> void forEachIndex(const Shape& shape, F&& f) {
    const std::int64_t n = elementCount(shape);
    Shape idx(shape.size(), 0);
    // Walks the offsets 0..n-1 and keeps idx in step with them, so f always gets the multi-index
    // of offset o.
    for (std::int64_t o = 0; o < n; ++o) {
        f(idx, o);
        // An odometer step: the last dimension advances first and carries into the one before when
        // it wraps. For shape [2, 3], the offset after [0, 2] is [1, 0]. After the final offset
        // every digit wraps to zero, which is harmless because the loop then ends.
        for (std::size_t d = shape.size(); d-- > 0;) {
            if (++idx[d] < shape[d]) break;
            idx[d] = 0;
        }
    }
}

// Sizes of a rank 4 input, read in the order N, C, H, W.
struct Nchw {
    std::int64_t n, c, h, w;
};

Nchw rank4(const OpContext& ctx, const Tensor& x) {
    if (x.rank() != 4) ctx.fail("expects a rank 4 input [N, C, H, W], got " + shapeString(x.shape));
    return {x.shape[0], x.shape[1], x.shape[2], x.shape[3]};
}

std::int64_t blockParam(const OpContext& ctx, const char* name) {
    const std::int64_t b = ctx.intParam(name);
    // A block below 1 fails here, before any later division or modulus by it.
    if (b < 1) ctx.fail(std::string(name) + " must be at least 1");
    return b;
}

// Channels to space. With `channelMajor` the channel index splits as (c, i, j) (pixel_shuffle), otherwise as
// (i, j, c) (depth_to_space); i and j are the row and column offsets inside a block.
Tensor channelsToSpace(const OpContext& ctx, const Tensor& x, std::int64_t b, bool channelMajor) {
    const Nchw s = rank4(ctx, x);
    if (s.c % (b * b) != 0)
        ctx.fail("channels " + std::to_string(s.c) + " are not divisible by " + std::to_string(b * b));
    // c is the output channel count. The strides give the input channel of (c, i, j):
    // pixel_shuffle reads channel c*b*b + i*b + j, and depth_to_space reads (i*b + j)*c + c. For
    // example, with b = 2 and 8 input channels (c = 2), output channel 1 at i = 1, j = 0 reads
    // channel 6 in pixel_shuffle and channel 5 in depth_to_space.
    const std::int64_t c = s.c / (b * b), hw = s.h * s.w;
    const std::int64_t si = channelMajor ? b * hw : b * c * hw, sj = channelMajor ? hw : c * hw,
                       sc = channelMajor ? b * b * hw : hw;
    // Output order (n, c, h, i, w, j).
    const Tensor r = viewCopy(x, 0, {s.n, c, s.h, b, s.w, b}, {s.c * hw, sc, s.w, si, 1, sj});
    return r.reshaped({s.n, c, s.h * b, s.w * b});
}

Tensor spaceToChannels(const OpContext& ctx, const Tensor& x, std::int64_t b, bool channelMajor) {
    const Nchw s = rank4(ctx, x);
    if (s.h % b != 0 || s.w % b != 0)
        ctx.fail("spatial size " + std::to_string(s.h) + "x" + std::to_string(s.w) + " is not divisible by " +
                 std::to_string(b));
    const std::int64_t h = s.h / b, w = s.w / b, sn = s.c * s.h * s.w, sc = s.h * s.w;
    // Input view (n, c, h, i, w, j) strides: c sc, h b*W, i W, w b, j 1.
    const Tensor r = channelMajor ? viewCopy(x, 0, {s.n, s.c, b, b, h, w}, {sn, sc, s.w, 1, b * s.w, b})
                                  : viewCopy(x, 0, {s.n, b, b, s.c, h, w}, {sn, s.w, 1, sc, b * s.w, b});
    return r.reshaped({s.n, s.c * b * b, h, w});
}

// The four ops share the two helpers and differ only in the name of the block parameter and the
// channel split.
void depthToSpaceOp(OpContext& ctx) {
    ctx.set(0, channelsToSpace(ctx, ctx.in("x"), blockParam(ctx, "block_size"), false));
}
void pixelShuffleOp(OpContext& ctx) {
    ctx.set(0, channelsToSpace(ctx, ctx.in("x"), blockParam(ctx, "upscale_factor"), true));
}
void spaceToDepthOp(OpContext& ctx) {
    ctx.set(0, spaceToChannels(ctx, ctx.in("x"), blockParam(ctx, "block_size"), false));
}
void pixelUnshuffleOp(OpContext& ctx) {
    ctx.set(0, spaceToChannels(ctx, ctx.in("x"), blockParam(ctx, "downscale_factor"), true));
}

// The block shape and per-dim (before, after) amounts of space_to_batch / batch_to_space over the M dims
// after [N, C].
struct BlockSpec {
    std::vector<std::int64_t> block, before, after;
    // The product of all block dims: the factor by which space_to_batch multiplies the batch and
    // batch_to_space divides it.
    std::int64_t blocks = 1;
};

BlockSpec blockSpec(const OpContext& ctx, const Tensor& x, const char* amountsName) {
    BlockSpec b;
    b.block = ctx.intsParam("block_shape");
    const auto amounts = ctx.intsParam(amountsName);
    const std::size_t m = b.block.size();
    // block_shape needs at least one value, and x must have exactly two leading dims ([N, C])
    // besides the block dims.
    if (m == 0 || x.rank() != static_cast<int>(m) + 2)
        ctx.fail("block_shape of size " + std::to_string(m) + " does not fit input " + shapeString(x.shape));
    // Amounts are interleaved per dim as [before0, after0, before1, after1, ...].
    if (amounts.size() != 2 * m) ctx.fail(std::string(amountsName) + " must hold two values per block dim");
    for (std::size_t d = 0; d < m; ++d) {
        if (b.block[d] < 1) ctx.fail("block_shape values must be at least 1");
        if (amounts[2 * d] < 0 || amounts[2 * d + 1] < 0)
            ctx.fail(std::string(amountsName) + " must not be negative");
        b.before.push_back(amounts[2 * d]);
        b.after.push_back(amounts[2 * d + 1]);
        b.blocks *= b.block[d];
    }
    return b;
}

// out[(blockIndex * N + n), c, o...] = padded[n, c, o * block + offset...], blockIndex enumerating the
// offsets inside a block row-major.
void spaceToBatchOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const BlockSpec b = blockSpec(ctx, x, "paddings");
    const std::size_t m = b.block.size();
    Shape out = x.shape;
    // Each input batch entry becomes `blocks` entries, one per offset inside a block.
    out[0] = x.shape[0] * b.blocks;
    for (std::size_t d = 0; d < m; ++d) {
        const std::int64_t padded = x.shape[d + 2] + b.before[d] + b.after[d];
        if (padded % b.block[d] != 0)
            ctx.fail("padded size " + std::to_string(padded) + " is not divisible by block " +
                     std::to_string(b.block[d]));
        out[d + 2] = padded / b.block[d];
    }
    // Starts from zeros because padded positions are skipped below and must keep the value 0.
    Tensor r = Tensor::zeros(x.dtype, out);
    const auto st = rowMajorStrides(x.shape);
    const std::int64_t batch = x.shape[0];
    forEachIndex(out, [&](const Shape& idx, std::int64_t o) {
        // Output batch row = blockIndex * N + n, so blockIndex is the major part of idx[0].
        std::int64_t blockIndex = idx[0] / batch, off = (idx[0] % batch) * st[0] + idx[1] * st[1];
        // Decodes blockIndex from the last block dim backward, because the offsets are enumerated
        // row-major. With block [2, 2], blockIndex 2 gives offset 0 in dim 1 and offset 1 in dim
        // 0.
        for (std::size_t d = m; d-- > 0;) {
            const std::int64_t inBlock = blockIndex % b.block[d];
            blockIndex /= b.block[d];
            // Maps the padded coordinate back to the input. With block 2, before 1 and o = 0,
            // offset 0 gives p = -1: a padding cell, so the element stays zero.
            const std::int64_t p = idx[d + 2] * b.block[d] + inBlock - b.before[d];
            if (p < 0 || p >= x.shape[d + 2]) return;
            off += p * st[d + 2];
        }
        copyElement(x, off, r, o);
    });
    ctx.set(0, std::move(r));
}

void batchToSpaceOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const BlockSpec b = blockSpec(ctx, x, "crops");
    const std::size_t m = b.block.size();
    // The batch must split evenly into `blocks` groups, one per offset inside a block.
    if (x.shape[0] % b.blocks != 0)
        ctx.fail("batch " + std::to_string(x.shape[0]) + " is not divisible by the block size " +
                 std::to_string(b.blocks));
    const std::int64_t batch = x.shape[0] / b.blocks;
    Shape out = x.shape;
    out[0] = batch;
    for (std::size_t d = 0; d < m; ++d) {
        // Uncropped size is input size times block, less both crops. A negative result fails just
        // below.
        out[d + 2] = x.shape[d + 2] * b.block[d] - b.before[d] - b.after[d];
        if (out[d + 2] < 0) ctx.fail("crops are larger than the output");
    }
    // Not zeroed: the loop writes every output element.
    Tensor r = Tensor::make(x.dtype, out);
    const auto st = rowMajorStrides(x.shape);
    forEachIndex(out, [&](const Shape& idx, std::int64_t o) {
        std::int64_t blockIndex = 0, off = idx[1] * st[1];
        // p is the position in the uncropped output. p % block is this dim's offset, combined
        // row-major in the same order space_to_batch uses. p / block is the input position along
        // the dim.
        for (std::size_t d = 0; d < m; ++d) {
            const std::int64_t p = idx[d + 2] + b.before[d];
            blockIndex = blockIndex * b.block[d] + p % b.block[d];
            off += (p / b.block[d]) * st[d + 2];
        }
        // The input batch row is blockIndex * batch + n, the inverse of space_to_batch's layout.
        copyElement(x, off + (blockIndex * batch + idx[0]) * st[0], r, o);
    });
    ctx.set(0, std::move(r));
}

// Windows of `size` every `stride` along `axis`: [..., windows, size, ...].
void slidingWindowsOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const int axis = normAxis(ctx, ctx.intParam("axis"), x.rank());
    const std::int64_t size = ctx.intParam("size"), stride = ctx.intParam("stride", 1);
    const std::int64_t len = x.shape[static_cast<std::size_t>(axis)];
    if (size < 1 || stride < 1) ctx.fail("size and stride must be at least 1");
    if (size > len)
        ctx.fail("window size " + std::to_string(size) + " is larger than the axis (" + std::to_string(len) +
                 ")");
    // Only whole windows count. For example, len 10, size 4 and stride 3 give 3 windows, starting
    // at 0, 3 and 6.
    const std::int64_t windows = (len - size) / stride + 1;
    const auto st = rowMajorStrides(x.shape);
    Shape shape(x.shape.begin(), x.shape.begin() + axis);
    std::vector<std::int64_t> strides(st.begin(), st.begin() + axis);
    shape.push_back(windows);
    // Consecutive windows are stride elements apart along the axis, and elements within a window
    // are 1 apart. Windows may overlap, since the view reads the same input elements more than
    // once.
    strides.push_back(st[static_cast<std::size_t>(axis)] * stride);
    shape.push_back(size);
    strides.push_back(st[static_cast<std::size_t>(axis)]);
    shape.insert(shape.end(), x.shape.begin() + axis + 1, x.shape.end());
    strides.insert(strides.end(), st.begin() + axis + 1, st.end());
    ctx.set(0, viewCopy(x, 0, shape, strides));
}

// Reverses the first lengths[b] elements along seq_axis of every batch entry b.
void reverseSequenceOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const auto lengths = ctx.intsParam("lengths");
    const int seq = normAxis(ctx, ctx.intParam("seq_axis", 0), x.rank());
    const int batchAxis = normAxis(ctx, ctx.intParam("batch_axis", 0), x.rank());
    if (seq == batchAxis) ctx.fail("seq_axis and batch_axis must differ");
    const auto s = static_cast<std::size_t>(seq), b = static_cast<std::size_t>(batchAxis);
    // lengths needs one value per entry along the batch axis.
    if (static_cast<std::int64_t>(lengths.size()) != x.shape[b])
        ctx.fail("lengths has " + std::to_string(lengths.size()) + " values for a batch of " +
                 std::to_string(x.shape[b]));
    for (auto l : lengths)
        if (l < 0 || l > x.shape[s])
            ctx.fail("length " + std::to_string(l) + " is outside [0, " + std::to_string(x.shape[s]) + "]");
    Tensor r = Tensor::make(x.dtype, x.shape);
    const auto st = rowMajorStrides(x.shape);
    forEachIndex(x.shape, [&](const Shape& idx, std::int64_t o) {
        const std::int64_t len = lengths[static_cast<std::size_t>(idx[b])];
        // Positions below len are mirrored and the rest stay put. With len 3, positions 0, 1, 2
        // read 2, 1, 0, and position 3 reads itself.
        const std::int64_t p = idx[s] < len ? len - 1 - idx[s] : idx[s];
        // Only the seq coordinate changes, so the input offset moves by (p - idx[s]) seq strides.
        copyElement(x, o + (p - idx[s]) * st[s], r, o);
    });
    ctx.set(0, std::move(r));
}

// x reshaped to the concatenation of ref_tensors[k].shape[begins[k]:ends[k]] (end_masks[k]: to the end).
void reshapeLikeOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const auto refs = ctx.list("ref_tensors");
    const auto begins = ctx.intsParam("begins"), ends = ctx.intsParam("ends"),
               masks = ctx.intsParam("end_masks");
    if (begins.size() != refs.size() || ends.size() != refs.size() || masks.size() != refs.size())
        ctx.fail("begins, ends and end_masks need one value per reference tensor");
    Shape shape;
    for (std::size_t k = 0; k < refs.size(); ++k) {
        const Shape& s = refs[k]->shape;
        const auto rank = static_cast<std::int64_t>(s.size());
        auto clampIndex = [&](std::int64_t v) {
            // A negative index counts from the end and is then clamped to [0, rank]. With rank 4,
            // -1 becomes 3 and 10 becomes 4.
            return std::clamp<std::int64_t>(v < 0 ? v + rank : v, 0, rank);
        };
        // A non-zero end mask ignores ends[k]. When from >= to, this reference adds no dims.
        const std::int64_t from = clampIndex(begins[k]), to = masks[k] ? rank : clampIndex(ends[k]);
        for (std::int64_t d = from; d < to; ++d)
            shape.push_back(s[static_cast<std::size_t>(d)]);
    }
    // The shapes may differ in rank, but they must hold the same number of elements.
    if (elementCount(shape) != x.count())
        ctx.fail("cannot reshape " + shapeString(x.shape) + " to " + shapeString(shape));
    ctx.set(0, x.reshaped(shape));
}

void fillLikeOp(OpContext& ctx) {
    const Tensor& ref = ctx.in("ref_tensor");
    const DType type = ctx.outDType(0);
    const Tensor* value = ctx.opt("value");
    if (value && (value->count() != 1 || isString(value->dtype))) ctx.fail("value must be a single number");
    // An absent value fills with 0.
    const double v = value ? value->number(0) : 0.0;
    Tensor r = Tensor::make(type, ref.shape);
    // The fill follows the output dtype, not the value's. Integer outputs truncate toward zero, so
    // 2.7 gives 2 and -2.7 gives -2.
    if (r.isFloat())
        std::fill(r.f(), r.f() + r.count(), static_cast<float>(v));
    else if (!isString(type))
        std::fill(r.i(), r.i() + r.count(), static_cast<std::int32_t>(v));
    else
        ctx.fail("fill_like cannot make strings");
    ctx.set(0, std::move(r));
}

// [count, rank] int32 indices of the non-zero elements, row-major order.
void nonZeroOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    if (isString(x.dtype)) ctx.fail("non_zero needs numbers");
    const auto rank = static_cast<std::int64_t>(x.shape.size());
    std::vector<std::int32_t> found;
    forEachIndex(x.shape, [&](const Shape& idx, std::int64_t o) {
        if (x.number(o) == 0) return;
        // Each non-zero element appends rank coordinates, so found holds count rows of rank
        // values.
        for (auto v : idx)
            found.push_back(static_cast<std::int32_t>(v));
    });
    // A rank 0 input appends no coordinates, so its count comes from the single value directly,
    // giving shape [1, 0] or [0, 0].
    const std::int64_t count =
        rank == 0 ? (x.number(0) != 0 ? 1 : 0) : static_cast<std::int64_t>(found.size()) / rank;
    Tensor r = Tensor::make(DType::int32, {count, rank});
    std::copy(found.begin(), found.end(), r.i());
    ctx.set(0, std::move(r));
}

// y = x / (k + alpha / size * sum of x^2 over `size` channels around c)^beta, channels on axis 1; the window
// holds size / 2 channels before c and (size - 1) / 2 after it, cut at the edges.
void localResponseNormOp(OpContext& ctx) {
    const Tensor x = asFloat(ctx.in("x"));
    if (x.rank() < 3) ctx.fail("local_response_norm needs rank >= 3");
    const std::int64_t size = ctx.intParam("size");
    if (size < 1) ctx.fail("size must be at least 1");
    const float alpha = ctx.floatParam("alpha", 1e-4f), beta = ctx.floatParam("beta", 0.75f),
                k = ctx.floatParam("k", 1.0f);
    // inner is the number of elements per channel of one batch entry. With zero channels it is 0
    // and nothing runs.
    const std::int64_t n = x.shape[0], c = x.shape[1], inner = c ? x.count() / (n * c) : 0;
    Tensor r = Tensor::make(DType::fp32, x.shape);
    // size 4 gives 2 channels before and 1 after, and size 3 gives 1 and 1, so the window always
    // spans size channels before it is cut.
    const std::int64_t before = size / 2, after = (size - 1) / 2;
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t ch = 0; ch < c; ++ch) {
            // At the edges the window is cut to the channels that exist, yet the divisor below
            // stays the full size.
            const std::int64_t lo = std::max<std::int64_t>(0, ch - before), hi = std::min(c - 1, ch + after);
            for (std::int64_t i = 0; i < inner; ++i) {
                double sum = 0;
                for (std::int64_t q = lo; q <= hi; ++q) {
                    const double v = x.f()[(b * c + q) * inner + i];
                    sum += v * v;
                }
                const std::int64_t o = (b * c + ch) * inner + i;
                r.f()[o] = static_cast<float>(x.f()[o] /
                                              std::pow(k + alpha / static_cast<double>(size) * sum, beta));
            }
        }
    ctx.set(0, std::move(r));
}

} // namespace

// Maps the op names to their kernels, so each op is found by its name in the table.
void registerRearrangeOps(KernelTable& t) {
    t["depth_to_space"] = depthToSpaceOp;
    t["space_to_depth"] = spaceToDepthOp;
    t["pixel_shuffle"] = pixelShuffleOp;
    t["pixel_unshuffle"] = pixelUnshuffleOp;
    t["space_to_batch"] = spaceToBatchOp;
    t["batch_to_space"] = batchToSpaceOp;
    t["sliding_windows"] = slidingWindowsOp;
    t["reverse_sequence"] = reverseSequenceOp;
    t["reshape_like"] = reshapeLikeOp;
    t["fill_like"] = fillLikeOp;
    t["non_zero"] = nonZeroOp;
    t["local_response_norm"] = localResponseNormOp;
}

} // namespace coreml::mil
