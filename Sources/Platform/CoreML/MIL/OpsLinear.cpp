// linear and matmul: with a weight prepared at load through weightProduct, otherwise on oneDNN's sgemm.
#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/OpHelpers.hpp"
#include "Platform/CoreML/MIL/PackedWeight.hpp"

namespace coreml::mil {

namespace {

// x [..., K] times the prepared weight: [..., N] (a vector x gives a vector).
Tensor packedProduct(OpContext& ctx, const Tensor& xIn, const PackedWeight& w, const Tensor* biasIn) {
    const Tensor x = asFloat(xIn);
    if (x.rank() < 1 || x.shape.back() != w.K)
        ctx.fail("input " + shapeString(x.shape) + " does not match the weight's " + std::to_string(w.K) + " inputs");
    Shape outShape = x.shape;
    outShape.back() = w.N;
    Tensor r = Tensor::make(DType::fp32, outShape);
    Tensor b;
    if (biasIn) {
        b = asFloat(*biasIn);
        if (b.count() != w.N) ctx.fail("bias must have " + std::to_string(w.N) + " values");
    }
    const std::int64_t rows = w.N == 0 ? 0 : r.count() / w.N;
    weightProduct(x.f(), rows, w, biasIn ? b.f() : nullptr, r.f());
    return r;
}

void linearOp(OpContext& ctx) {
    if (const auto& packed = ctx.node().packedWeight) {
        ctx.set(0, packedProduct(ctx, ctx.in("x"), *packed, ctx.opt("bias")));
        return;
    }
    const Tensor x = asFloat(ctx.in("x"));
    const Tensor w = asFloat(ctx.in("weight"));
    const Tensor* biasIn = ctx.opt("bias");
    if (x.rank() < 1 || w.rank() != 2) ctx.fail("linear needs x of rank >= 1 and a 2-D weight");
    const std::int64_t din = x.shape.back();
    const std::int64_t dout = w.shape[0];
    if (w.shape[1] != din) ctx.fail("weight " + shapeString(w.shape) + " does not match input " + shapeString(x.shape));
    Shape outShape = x.shape;
    outShape.back() = dout;
    Tensor r = Tensor::make(DType::fp32, outShape);
    const std::int64_t rows = din == 0 ? r.count() / std::max<std::int64_t>(dout, 1) : x.count() / din;
    float beta = 0.0f;
    if (biasIn) {
        const Tensor b = asFloat(*biasIn);
        if (b.count() != dout) ctx.fail("bias must have " + std::to_string(dout) + " values");
        for (std::int64_t m = 0; m < rows; ++m) std::copy(b.f(), b.f() + dout, r.f() + m * dout);
        beta = 1.0f;
    }
    sgemm(false, true, rows, dout, din, x.f(), din, w.f(), din, beta, r.f(), dout);
    ctx.set(0, std::move(r));
}

void matmulOp(OpContext& ctx) {
    if (const auto& packed = ctx.node().packedWeight) {
        if (ctx.in("x").rank() == 0) ctx.fail("matmul operands must have rank >= 1");
        ctx.set(0, packedProduct(ctx, ctx.in("x"), *packed, nullptr));
        return;
    }
    Tensor x = asFloat(ctx.in("x"));
    Tensor y = asFloat(ctx.in("y"));
    bool tx = ctx.boolParam("transpose_x", false);
    bool ty = ctx.boolParam("transpose_y", false);
    if (x.rank() == 0 || y.rank() == 0) ctx.fail("matmul operands must have rank >= 1");
    const bool xVec = x.rank() == 1, yVec = y.rank() == 1;
    if (xVec) {
        x = x.reshaped({1, x.shape[0]});
        tx = false;
    }
    if (yVec) {
        y = y.reshaped({y.shape[0], 1});
        ty = false;
    }
    const int xr = x.rank(), yr = y.rank();
    const std::int64_t M = tx ? x.shape[xr - 1] : x.shape[xr - 2];
    const std::int64_t Kx = tx ? x.shape[xr - 2] : x.shape[xr - 1];
    const std::int64_t Ky = ty ? y.shape[yr - 1] : y.shape[yr - 2];
    const std::int64_t N = ty ? y.shape[yr - 2] : y.shape[yr - 1];
    if (Kx != Ky) ctx.fail("inner dimensions differ: " + shapeString(x.shape) + " x " + shapeString(y.shape));
    const Shape xb(x.shape.begin(), x.shape.end() - 2), yb(y.shape.begin(), y.shape.end() - 2);
    const Shape batch = broadcastShapes(ctx, xb, yb);
    Shape outShape = batch;
    outShape.push_back(M);
    outShape.push_back(N);
    Tensor r = Tensor::make(DType::fp32, outShape);
    const std::int64_t lda = x.shape[xr - 1], ldb = y.shape[yr - 1];
    if (yb.empty() && !tx) {
        // Batches of x fold into the rows of one product.
        sgemm(false, ty, elementCount(xb) * M, N, Kx, x.f(), lda, y.f(), ldb, 0.0f, r.f(), N);
    } else {
        const std::int64_t xm = M * Kx, ym = Kx * N;
        forEachBroadcast(batch, xb, yb, [&](std::int64_t o, std::int64_t a, std::int64_t b) {
            sgemm(tx, ty, M, N, Kx, x.f() + a * xm, lda, y.f() + b * ym, ldb, 0.0f, r.f() + o * M * N, N);
        });
    }
    Shape finalShape = batch;
    if (!xVec) finalShape.push_back(M);
    if (!yVec) finalShape.push_back(N);
    ctx.set(0, r.reshaped(finalShape));
}

} // namespace

void registerLinearOps(KernelTable& t) {
    t["linear"] = linearOp;
    t["matmul"] = matmulOp;
}

} // namespace coreml::mil
