// gather and gather_along_axis. Indices are checked: an index outside the axis fails the prediction
// (negative indices count from the end).
#include "Platform/CoreML/MIL/OpHelpers.hpp"

#include <cstring>

namespace coreml::mil {

namespace {

std::int64_t checkIndex(OpContext& ctx, std::int64_t i, std::int64_t dim) {
    // Adds dim once to a negative index, so i = -1 with dim = 5 gives 4, while i = -6 gives -1 and
    // fails; the message shows the index after that adjustment.
    if (i < 0) i += dim;
    if (i < 0 || i >= dim) ctx.fail("index " + std::to_string(i) + " out of range for a dimension of " + std::to_string(dim));
    return i;
}

void gatherOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Tensor& ind = ctx.in("indices");
    if (x.rank() == 0) ctx.fail("gather from a rank-0 value");
    const int axis = normAxis(ctx, ctx.intParam("axis", 0), x.rank());
    if (ctx.intParam("batch_dims", 0) != 0) ctx.unsupported("gather with batch_dims");
    // The result's shape is x's axes before axis, then the indices' shape, then x's axes after
    // axis: for x [2,5,3], axis 1 and indices [4], it is [2,4,3].
    Shape out(x.shape.begin(), x.shape.begin() + axis);
    out.insert(out.end(), ind.shape.begin(), ind.shape.end());
    out.insert(out.end(), x.shape.begin() + axis + 1, x.shape.end());
    std::int64_t outer = 1, inner = 1;
    for (int d = 0; d < axis; ++d) outer *= x.shape[static_cast<std::size_t>(d)];
    for (int d = axis + 1; d < x.rank(); ++d) inner *= x.shape[static_cast<std::size_t>(d)];
    const std::int64_t D = x.shape[static_cast<std::size_t>(axis)];
    if (isString(x.dtype)) ctx.unsupported("gather of strings");
    // With one index and nothing before the axis, the result is the run of inner values starting
    // at row * inner, read without copying; x must hold data.
    if (outer == 1 && inner > 0 && ind.count() == 1 && x.data) {
        // One row (an embedding's): a view of x.
        const std::int64_t row = checkIndex(ctx, static_cast<std::int64_t>(ind.number(0)), D);
        Tensor r = runOf(x, row * inner, out);
        // Float inputs of any width report fp32 as the result's type.
        r.dtype = x.isFloat() ? DType::fp32 : x.dtype;
        ctx.set(0, std::move(r));
        return;
    }
    const auto idx = ind.toInts();
    std::vector<std::int64_t> checked(idx.size());
    // Every index is checked before any output is written.
    for (std::size_t k = 0; k < idx.size(); ++k) checked[k] = checkIndex(ctx, idx[k], D);
    Tensor r = Tensor::make(x.isFloat() ? DType::fp32 : x.dtype, out);
    const std::int64_t m = static_cast<std::int64_t>(checked.size());
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t k = 0; k < m; ++k) {
            // For D = 5, inner = 3, outer entry 1 and index 2, the source starts at (1*5+2)*3 =
            // 21; entry k lands at (1*m+k)*3.
            const std::int64_t src = (o * D + checked[static_cast<std::size_t>(k)]) * inner;
            const std::int64_t dst = (o * m + k) * inner;
            // Offsets are in elements and scaled by 4 to give bytes, one 4-byte slot per element.
            std::memcpy(static_cast<char*>(r.data.get()) + dst * 4, static_cast<const char*>(x.data.get()) + src * 4,
                        static_cast<std::size_t>(inner) * 4);
        }
    ctx.set(0, std::move(r));
}

void gatherAlongAxisOp(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Tensor& ind = ctx.in("indices");
    if (x.rank() == 0 || ind.rank() != x.rank()) ctx.fail("indices must have the rank of x");
    const int axis = normAxis(ctx, ctx.intParam("axis", 0), x.rank());
    // Axes other than axis must match x exactly; there is no broadcasting.
    for (int d = 0; d < x.rank(); ++d)
        if (d != axis && ind.shape[static_cast<std::size_t>(d)] != x.shape[static_cast<std::size_t>(d)])
            ctx.fail("indices shape " + shapeString(ind.shape) + " does not fit x " + shapeString(x.shape));
    const auto xs = rowMajorStrides(x.shape);
    Tensor r = Tensor::make(x.isFloat() ? DType::fp32 : x.dtype, ind.shape);
    const auto idx = ind.toInts();
    const std::int64_t n = ind.count();
    const std::int64_t D = x.shape[static_cast<std::size_t>(axis)];
    std::vector<std::int64_t> pos(ind.shape.size(), 0);
    for (std::int64_t o = 0; o < n; ++o) {
        std::int64_t off = 0;
        for (std::size_t d = 0; d < pos.size(); ++d)
            off += (static_cast<int>(d) == axis ? checkIndex(ctx, idx[static_cast<std::size_t>(o)], D) : pos[d]) * xs[d];
        if (x.isFloat()) r.f()[o] = x.f()[off];
        else r.i()[o] = x.i()[off];
        // Advances pos like an odometer, last axis fastest, in step with the row-major output
        // index o.
        for (std::size_t d = pos.size(); d-- > 0;) {
            if (++pos[d] < ind.shape[d]) break;
            pos[d] = 0;
        }
    }
    ctx.set(0, std::move(r));
}

} // namespace

void registerGatherOps(KernelTable& t) {
    t["gather"] = gatherOp;
    t["gather_along_axis"] = gatherAlongAxisOp;
}

} // namespace coreml::mil
