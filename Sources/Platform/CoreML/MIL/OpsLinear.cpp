// linear and matmul: with a weight prepared at load through weightProduct, otherwise on oneDNN's sgemm, but for
// batches of mid-sized products of two values (attention heads), each on one thread, which run our blocked kernel
// (or its bf16 form, in models whose weight products run in integers).
#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/GemmBlocked.hpp"
#include "Platform/CoreML/MIL/OpHelpers.hpp"
#include "Platform/CoreML/MIL/PackedWeight.hpp"
#include "Platform/CoreML/MIL/RowMemo.hpp"

namespace coreml::mil {

namespace {

// The values of rows x holds quantised (see QuantizedStorage), for a product that takes another path.
Tensor quantizedValues(const Tensor& x, const QuantizedInput& in) {
    Tensor values = Tensor::make(DType::fp32, x.shape);
    in.values(values.f());
    return values;
}

// x [..., K] times the prepared weight: [..., N] (a vector x gives a vector).
Tensor packedProduct(OpContext& ctx, const Tensor& xIn, const PackedWeight& w, const Tensor* biasIn) {
    // The input and bias read where they are when they hold floats (as they do but in models of other types).
    Tensor converted;
    const Tensor* x = xIn.isFloat() ? &xIn : &(converted = convertTo(xIn, DType::fp32));
    if (x->rank() < 1 || x->shape.back() != w.K)
        ctx.fail("input " + shapeString(x->shape) + " does not match the weight's " + std::to_string(w.K) + " inputs");
    Shape outShape = x->shape;
    outShape.back() = w.N;
    Tensor r = Tensor::make(DType::fp32, std::move(outShape));
    Tensor biasConverted;
    const float* bias = nullptr;
    if (biasIn) {
        const Tensor& b = biasIn->isFloat() ? *biasIn : (biasConverted = convertTo(*biasIn, DType::fp32));
        if (b.count() != w.N) ctx.fail("bias must have " + std::to_string(w.N) + " values");
        bias = b.f();
    }
    const std::int64_t rows = w.N == 0 ? 0 : r.count() / w.N;
    const Activation act = ctx.node().fusedRelu   ? Activation::relu
                           : ctx.node().fusedSilu ? Activation::silu
                                                  : Activation::none;
    Residual residual;
    if (const Tensor* sum = ctx.opt("residual")) {
        if (sum->dtype != DType::fp32 || sum->shape != r.shape)
            ctx.fail("the residual " + shapeString(sum->shape) + " does not match the result " + shapeString(r.shape));
        residual = {sum->f(), ctx.node().residualFactor};
    }
    const std::shared_ptr<const void> biasOwner =
        biasIn ? productOwner(biasConverted.data ? biasConverted.data : biasIn->data) : nullptr;
    if (const QuantizedInput* in = quantizedInput(x->data)) {
        if (in->M == rows && takesQuantized(*in, w)) {
            quantizedProduct(*in, w, bias, r.f(), act, {nullptr, biasOwner, ctx.node().onlyProductsRead ? r.data : nullptr}, residual);
            return r;
        }
        converted = quantizedValues(*x, *in);
        x = &converted;
    }
    const float* xs = x->f();
    const std::shared_ptr<const void> xOwner = productOwner(x->data);
    // Many rows go through the node's memo of the prediction before: only rows it has not seen are multiplied (as
    // rows of a many-row product, whatever their count). The memo holds the products, so a residual goes into
    // another value.
    if (RowMemo* memo = ctx.node().rowMemo.get(); memo && rows > kFewRows &&
        memo->run(xs, xOwner, rows, w.K, r.f(), r.data, w.N, [&](const float* in, std::int64_t M, float* ys) {
            weightProduct(in, M, w, bias, ys, act, {in == xs ? xOwner : nullptr, biasOwner}, true);
        })) {
        if (!residual.values) return r;
        Tensor sum = Tensor::make(DType::fp32, r.shape);
        addResidual(r.f(), rows, w.N, residual, sum.f());
        return sum;
    }
    const ProductInputs owners{xOwner, biasOwner, ctx.node().onlyProductsRead ? r.data : nullptr};
    // A single row the node was asked the call before gives that call's product; a residual is added to it after,
    // as the few-row products add one.
    if (RowMemo* memo = ctx.node().rowMemo.get(); memo && rows == 1 &&
        memo->runRow(xs, w.K, r.f(), w.N, [&](const float* in, std::int64_t M, float* ys) {
            weightProduct(in, M, w, bias, ys, act, owners);
        })) {
        if (residual.values) addResidual(r.f(), rows, w.N, residual, r.f());
        return r;
    }
    weightProduct(xs, rows, w, bias, r.f(), act, owners, false, residual);
    return r;
}

} // namespace

// Many rows in blocks (feedForwardProduct); otherwise the two products in turn, as the linear ops would run them.
void feedForwardOp(OpContext& ctx) {
    const Node& node = ctx.node();
    const PackedWeight& w1 = *node.packedWeight;
    const PackedWeight& w2 = *node.packedSecondWeight;
    Tensor x = asFloat(ctx.in("x"));
    if (x.rank() < 1 || x.shape.back() != w1.K)
        ctx.fail("input " + shapeString(x.shape) + " does not match the weight's " + std::to_string(w1.K) + " inputs");
    Shape hiddenShape = x.shape, outShape = x.shape;
    hiddenShape.back() = w1.N;
    outShape.back() = w2.N;
    Tensor b1, b2;
    if (const Tensor* in = ctx.opt("hidden_bias")) {
        b1 = asFloat(*in);
        if (b1.count() != w1.N) ctx.fail("hidden_bias must have " + std::to_string(w1.N) + " values");
    }
    if (const Tensor* in = ctx.opt("bias")) {
        b2 = asFloat(*in);
        if (b2.count() != w2.N) ctx.fail("bias must have " + std::to_string(w2.N) + " values");
    }
    Residual residual;
    if (const Tensor* sum = ctx.opt("residual")) {
        if (sum->dtype != DType::fp32 || sum->shape != outShape)
            ctx.fail("the residual " + shapeString(sum->shape) + " does not match the result " + shapeString(outShape));
        residual = {sum->f(), node.residualFactor};
    }
    Tensor r = Tensor::make(DType::fp32, outShape);
    const std::int64_t rows = x.count() / std::max<std::int64_t>(w1.K, 1);
    const Activation act = node.hiddenSilu ? Activation::silu : Activation::relu;
    const float* bias1 = b1.data ? b1.f() : nullptr;
    const float* bias2 = b2.data ? b2.f() : nullptr;
    // Rows held quantised go to the first product as they are where it takes them so, else as values.
    const QuantizedInput* quantized = quantizedInput(x.data);
    if (quantized && !(quantized->M == rows && takesQuantized(*quantized, w1))) {
        x = quantizedValues(x, *quantized);
        quantized = nullptr;
    }
    const std::shared_ptr<const void> xOwner = quantized ? nullptr : productOwner(x.data);
    const std::shared_ptr<const void> yOwner = node.onlyProductsRead ? r.data : nullptr;
    if (rows > 0 && w1.N > 0 && w2.N > 0 &&
        feedForwardProduct(quantized ? nullptr : x.f(), rows, w1, bias1, act, w2, bias2, r.f(), {xOwner, nullptr, yOwner},
                           residual, quantized)) {
        ctx.set(0, std::move(r));
        return;
    }
    Tensor hidden = Tensor::make(DType::fp32, hiddenShape);
    const ProductInputs hiddenOwners{xOwner, b1.data ? productOwner(b1.data) : nullptr, hidden.data};
    if (quantized)
        quantizedProduct(*quantized, w1, bias1, hidden.f(), act, hiddenOwners);
    else
        weightProduct(x.f(), rows, w1, bias1, hidden.f(), act, hiddenOwners);
    weightProduct(hidden.f(), rows, w2, bias2, r.f(), Activation::none,
                  {productOwner(hidden.data), b2.data ? productOwner(b2.data) : nullptr, yOwner}, false, residual);
    ctx.set(0, std::move(r));
}

namespace {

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

// One operand of a product as sgemm reads it: batch axes (shape, strides) and one matrix per batch entry,
// stored as rows of `ld` elements, read transposed when `trans`. A transposed input the planner folded into
// the product is read in place this way.
struct Operand {
    const float* data = nullptr;
    Shape batch;
    std::vector<std::int64_t> batchStrides;
    std::int64_t rows = 0, cols = 0; // of the operand the product uses (after transpose_x / transpose_y)
    bool trans = false;
    std::int64_t ld = 0;
};

// `in` read through `perm` as the matrix operand of a product; `vectorAsRow`: a rank-1 value is a row ([1, K], for
// x) or else a column ([K, 1], for y). Reads `in` in place when it holds floats whose axes can be read by rows of one
// stride, else `holder`, which then holds its values as floats, copied in the order read where need be (`holder` may
// be `in`).
Operand operand(const OpContext& ctx, const Tensor& in, Tensor& holder, const std::vector<std::int64_t>* perm, bool transposeFlag,
                bool vectorAsRow) {
    const Tensor* t = &in;
    if (!in.isFloat()) {
        holder = convertTo(in, DType::fp32);
        t = &holder;
    }
    const std::size_t stored = t->shape.size();
    if (perm && perm->size() != stored)
        ctx.fail("axis order of " + std::to_string(perm->size()) + " axes for a value of shape " + shapeString(t->shape));
    // The axes as read, their strides and the stored ones' strides: on the stack for up to this many axes (a
    // product's operands have a few).
    constexpr std::size_t kMostAxes = 8;
    std::int64_t room[3 * kMostAxes];
    std::vector<std::int64_t> more(stored > kMostAxes ? 3 * stored : 0);
    std::int64_t* const shape = more.empty() ? room : more.data();
    std::int64_t* const strides = shape + std::max(stored, kMostAxes);
    std::int64_t* const storedStrides = strides + std::max(stored, kMostAxes);
    std::size_t r = stored;
    for (std::size_t i = stored, step = 1; i-- > 0;) {
        storedStrides[i] = static_cast<std::int64_t>(step);
        step *= static_cast<std::size_t>(t->shape[i]);
    }
    for (std::size_t i = 0; i < stored; ++i) {
        const std::int64_t p = perm ? (*perm)[i] : static_cast<std::int64_t>(i);
        if (p < 0 || p >= static_cast<std::int64_t>(stored)) ctx.fail("axis " + std::to_string(p) + " out of range");
        shape[i] = t->shape[static_cast<std::size_t>(p)];
        strides[i] = storedStrides[static_cast<std::size_t>(p)];
    }
    if (r == 1) {
        const std::int64_t k = shape[0];
        r = 2;
        if (vectorAsRow) {
            shape[0] = 1, shape[1] = k, strides[0] = k, strides[1] = 1;
        } else {
            shape[0] = k, shape[1] = 1, strides[0] = 1, strides[1] = 1;
        }
        transposeFlag = false;
    }
    std::int64_t a = shape[r - 2], b = shape[r - 1], sa = strides[r - 2], sb = strides[r - 1];
    // Stored as rows of the last axis (sb = 1) or, read transposed, of the one before it (sa = 1).
    bool byRows = b == 1 || sb == 1, byColumns = !byRows && (a == 1 || sa == 1);
    std::int64_t ld = byRows ? (a <= 1 ? std::max<std::int64_t>(b, 1) : sa) : (b <= 1 ? std::max<std::int64_t>(a, 1) : sb);
    if ((!byRows && !byColumns) || ld < (byRows ? b : a)) {
        const Shape read(shape, shape + r);
        Tensor copy = viewCopy(*t, 0, read, std::vector<std::int64_t>(strides, strides + r));
        holder = std::move(copy);
        t = &holder;
        for (std::size_t i = r, step = 1; i-- > 0;) {
            strides[i] = static_cast<std::int64_t>(step);
            step *= static_cast<std::size_t>(shape[i]);
        }
        byRows = true;
        ld = std::max<std::int64_t>(b, 1);
    }
    Operand o;
    o.data = t->f();
    o.batch.assign(shape, shape + r - 2);
    o.batchStrides.assign(strides, strides + r - 2);
    o.rows = transposeFlag ? b : a;
    o.cols = transposeFlag ? a : b;
    const bool storedTransposed = !byRows;
    o.trans = transposeFlag != storedTransposed;
    o.ld = ld;
    return o;
}

// Whether a folded transpose of a product's result of rank r keeps its rows rows (its last axis last).
bool rowsKept(const std::vector<std::int64_t>& outPerm, std::size_t r) {
    return outPerm.size() == r && outPerm[r - 1] == static_cast<std::int64_t>(r - 1);
}

// The shape a product's result [..., M, N] is stored in and the strides it is written at: through the folded
// transpose `outPerm` when `permuted`, else as laid out.
std::pair<Shape, std::vector<std::int64_t>> resultLayout(const OpContext& ctx, const Shape& outShape,
                                                         const std::vector<std::int64_t>& outPerm, bool permuted) {
    std::vector<std::int64_t> strides = rowMajorStrides(outShape);
    if (!permuted) return {outShape, strides};
    Shape stored = permutedShape(ctx, outShape, &outPerm).shape;
    const auto fs = rowMajorStrides(stored);
    for (std::size_t i = 0; i < outShape.size(); ++i) strides[static_cast<std::size_t>(outPerm[i])] = fs[i];
    return {std::move(stored), strides};
}

// Offset of batch entry `e` (row-major over the broadcast batch shape `batch`, the last axis fastest) in an operand
// of batch shape `in` read at the first `in.size()` of `strides`: its axes of 1 are broadcast and add nothing.
std::int64_t batchOffset(const Shape& batch, std::int64_t e, const Shape& in, const std::vector<std::int64_t>& strides) {
    std::int64_t off = 0;
    const std::size_t skip = batch.size() - in.size();
    for (std::size_t d = batch.size(); d-- > 0;) {
        const std::int64_t at = e % batch[d];
        e /= batch[d];
        if (d >= skip && in[d - skip] != 1) off += at * strides[d - skip];
    }
    return off;
}

// One batch entry of a product of two values, on the calling thread: C (rows ldc apart) = A · B, then + sum and
// · its factor when sum.values is set (each step rounded as the add and mul ops round it). `blocked`: our blocked
// kernel (bf16 inputs when `halves`), else sgemm and the sum after it.
void entryProduct(bool blocked, bool halves, const Operand& a, const Operand& b, std::int64_t M, std::int64_t N, std::int64_t K,
                  const float* A, const float* B, float* C, std::int64_t ldc, const gemm::ProductSum& sum) {
    if (blocked) {
        if (halves)
            gemm::bf16ValueProduct(b.trans, M, N, K, A, a.ld, B, b.ld, C, ldc, sum);
        else
            gemm::valueProduct(b.trans, M, N, K, A, a.ld, B, b.ld, C, ldc, sum);
        return;
    }
    sgemm(a.trans, b.trans, M, N, K, A, a.ld, B, b.ld, 0.0f, C, ldc);
    if (!sum.values) return;
    for (std::int64_t m = 0; m < M; ++m)
        for (std::int64_t n = 0; n < N; ++n) {
            const float v = sum.values[m * sum.ld + n] + C[m * ldc + n];
            C[m * ldc + n] = sum.factor != 1.0f ? v * sum.factor : v;
        }
}

// Whether a product of two values runs our blocked kernel: too large for the small-product loop, each on one
// thread, x read by rows (oneDNN reached ~0.7 of the vector peak on a conformer's 188 x 188 x 128 heads, spending
// the rest on its set-up and on reading the heads' rows 4 KiB apart unpacked).
bool blockedProduct(const Operand& a, std::int64_t K, double macs, bool eachOnOneThread) {
    return !a.trans && K > 0 && macs > static_cast<double>(kSmallProductMacs) && eachOnOneThread &&
           gemmKernels() == GemmKernels::avx512;
}

// A product of two values as a matmul node reads it: its inputs prefix + "x", "y", "transpose_x" and "transpose_y",
// their operands and the shape of the product.
struct ValuesProduct {
    Tensor x, y;
    const std::vector<std::int64_t>* xPerm = nullptr;
    Operand a, b;
    bool xVec = false, yVec = false;
    Shape batch, outShape; // outShape: batch, M, N
    std::int64_t M = 0, N = 0, K = 0;
};

ValuesProduct valuesProduct(const OpContext& ctx, const std::string& prefix) {
    ValuesProduct p;
    p.x = asFloat(ctx.in(prefix + "x"));
    p.y = asFloat(ctx.in(prefix + "y"));
    if (p.x.rank() == 0 || p.y.rank() == 0) ctx.fail("matmul operands must have rank >= 1");
    p.xVec = p.x.rank() == 1;
    p.yVec = p.y.rank() == 1;
    p.xPerm = ctx.permutation(prefix + "x");
    p.a = operand(ctx, p.x, p.x, p.xPerm, ctx.boolParam(prefix + "transpose_x", false), true);
    p.b = operand(ctx, p.y, p.y, ctx.permutation(prefix + "y"), ctx.boolParam(prefix + "transpose_y", false), false);
    p.M = p.a.rows;
    p.K = p.a.cols;
    p.N = p.b.cols;
    if (p.b.rows != p.K) ctx.fail("inner dimensions differ: " + shapeString(p.x.shape) + " x " + shapeString(p.y.shape));
    p.batch = broadcastShapes(ctx, p.a.batch, p.b.batch);
    p.outShape = p.batch;
    p.outShape.push_back(p.M);
    p.outShape.push_back(p.N);
    return p;
}

// How the batch entries of a product run, when each is a product of its own (not folded into one sgemm).
struct EntryPlan {
    bool perThread = false; // each entry on one thread
    bool blocked = false;   // our blocked kernel, not sgemm
    bool halves = false;    // its bf16 form
};

EntryPlan entryPlan(const OpContext& ctx, const ValuesProduct& p) {
    // Small products (attention heads) one per thread, each on that thread alone: handing every one of them
    // to oneDNN's threads costs a wake-up and a join per product. Large ones keep oneDNN's threads when
    // there are too few of them to fill ours. All of them on the calling thread when they take too little
    // to be worth handing out: a streaming chunk's 8 heads of 7 x 77 x 128 (shared on 4 threads at load 9,
    // its attention products took 10 ms a chunk against 1.3 ms on one).
    const std::int64_t entries = elementCount(p.batch);
    const double macs = static_cast<double>(p.M) * static_cast<double>(p.N) * static_cast<double>(p.K);
    // The kernel, and so the result's bits, goes by the entries that a quiet machine shares out: a busy one leaves
    // those worth less than kSplitNanoseconds on the calling thread, one after the other, with the same kernel.
    const std::int64_t work = static_cast<std::int64_t>(macs) * entries;
    const bool shared = entries > 1 && static_cast<double>(work) * kProductMacNs >= kQuietSplitNanoseconds &&
                        (entries >= parallelThreads() || macs <= 2097152.0);
    EntryPlan plan;
    plan.perThread = shared && worthSplitting(work, kProductMacNs);
    plan.blocked = blockedProduct(p.a, p.K, macs, shared || parallelThreads() == 1);
    // Their inputs rounded to bf16 where the planner allows it and the CPU has AVX-512 BF16.
    plan.halves = plan.blocked && ctx.node().bf16Values && gemm::bf16ValueProductRuns();
    return plan;
}

// Whether the batches of x fold into the rows of one sgemm.
bool foldsBatches(const ValuesProduct& p, bool writePermuted) {
    return p.b.batch.empty() && !p.a.trans && !p.xPerm && !writePermuted;
}

// p's product, plus `sumIn` (laid out as the product) and then times `factor` when given, written through `outPerm`.
Tensor productOf(OpContext& ctx, const ValuesProduct& p, const Tensor* sumIn, float factor, const std::vector<std::int64_t>& outPerm) {
    const Operand& a = p.a;
    const Operand& b = p.b;
    const std::int64_t M = p.M, N = p.N, K = p.K;
    const Shape& batch = p.batch;
    const Shape& outShape = p.outShape;
    const std::size_t r = outShape.size();

    // The result is written through the folded transpose of it when the product's rows stay rows of it.
    const bool permuteOut = !outPerm.empty();
    const bool writePermuted = permuteOut && !p.xVec && !p.yVec && rowsKept(outPerm, r);
    const auto [stored, outStrides] = resultLayout(ctx, outShape, outPerm, writePermuted);
    Tensor out = Tensor::make(DType::fp32, stored);
    const std::int64_t ldc = M <= 1 ? std::max<std::int64_t>(N, 1) : outStrides[r - 2];
    // A value the planner folded in (an add of this product and another, and a mul of the sum by a constant): the
    // result is (sum + product) · factor, rounded as the two ops round it.
    gemm::ProductSum sum;
    if (sumIn) {
        if (sumIn->dtype != DType::fp32 || sumIn->shape != outShape || permuteOut || p.xVec || p.yVec)
            ctx.fail("the sum " + shapeString(sumIn->shape) + " does not match the product " + shapeString(outShape));
        sum = {sumIn->f(), N, factor};
    }
    // What sgemm leaves for the sum to do afterwards.
    const auto addSum = [&](float* c, const float* values) {
        for (std::int64_t m = 0; m < M; ++m)
            for (std::int64_t n = 0; n < N; ++n) {
                const float v = values[m * N + n] + c[m * ldc + n];
                c[m * ldc + n] = sum.factor != 1.0f ? v * sum.factor : v;
            }
    };
    if (foldsBatches(p, writePermuted)) {
        // Batches of x fold into the rows of one product.
        sgemm(false, b.trans, elementCount(a.batch) * M, N, K, a.data, a.ld, b.data, b.ld, 0.0f, out.f(), ldc);
        if (sumIn) {
            const std::int64_t rows = elementCount(a.batch);
            parallelForEach(rows, rows * M * N >= (1 << 16), [&](std::int64_t i) {
                addSum(out.f() + i * M * ldc, sum.values + i * M * N);
            });
        }
    } else {
        const Shape outBatch(outShape.begin(), outShape.end() - 2);
        const std::vector<std::int64_t> outBatchStrides(outStrides.begin(), outStrides.end() - 2);
        const EntryPlan plan = entryPlan(ctx, p);
        parallelForEach(elementCount(batch), plan.perThread, [&](std::int64_t e) {
            const float* A = a.data + batchOffset(batch, e, a.batch, a.batchStrides);
            const float* B = b.data + batchOffset(batch, e, b.batch, b.batchStrides);
            float* C = out.f() + batchOffset(batch, e, outBatch, outBatchStrides);
            gemm::ProductSum entrySum = sum;
            if (sumIn) entrySum.values += C - out.f(); // laid out as the result (no folded transpose)
            entryProduct(plan.blocked, plan.halves, a, b, M, N, K, A, B, C, ldc, entrySum);
        });
    }
    if (writePermuted) return out;
    Shape finalShape = batch;
    if (!p.xVec) finalShape.push_back(M);
    if (!p.yVec) finalShape.push_back(N);
    out = out.reshaped(finalShape);
    if (permuteOut) {
        const StridedShape f = permutedShape(ctx, out.shape, &outPerm);
        out = viewCopy(out, 0, f.shape, f.strides);
    }
    return out;
}

// (s + p) · factor, where s is the product the planner joined to p's node ("sum_x", "sum_y", ...: Planner::
// fuseProductPairs), when both run the bf16 kernel entry by entry as their own nodes would: each entry's two products
// in one pass (gemm::bf16ValueProductPair), the sum's y from the node's panels when made at load. Null otherwise.
std::optional<Tensor> pairedProduct(OpContext& ctx, const ValuesProduct& p, const ValuesProduct& s, float factor) {
    if (p.xVec || p.yVec || s.xVec || s.yVec || p.batch != s.batch || p.M != s.M || p.N != s.N || !ctx.node().outputPerm.empty() ||
        foldsBatches(p, false) || foldsBatches(s, false) || !entryPlan(ctx, p).halves || !entryPlan(ctx, s).halves)
        return std::nullopt;
    const std::int64_t M = p.M, N = p.N;
    const Shape& batch = p.batch;
    Tensor out = Tensor::make(DType::fp32, p.outShape);
    const std::vector<std::uint16_t>* panels = ctx.node().sumPanels.get();
    const std::int64_t panelsSize = gemm::bf16PanelsSize(N, s.K);
    const std::vector<std::int64_t> panelStrides = rowMajorStrides(s.b.batch);
    if (panels && static_cast<std::int64_t>(panels->size()) != elementCount(s.b.batch) * panelsSize) panels = nullptr;
    const std::int64_t entries = elementCount(batch);
    const double macs = static_cast<double>(M) * static_cast<double>(N) * static_cast<double>(p.K + s.K);
    parallelForEach(entries, entries > 1 && worthSplitting(static_cast<std::int64_t>(macs) * entries, kProductMacNs), [&](std::int64_t e) {
        gemm::Bf16Addend addend;
        addend.K = s.K;
        addend.X = s.a.data + batchOffset(batch, e, s.a.batch, s.a.batchStrides);
        addend.ldx = s.a.ld;
        if (panels) {
            addend.panels = panels->data() + batchOffset(batch, e, s.b.batch, panelStrides) * panelsSize;
        } else {
            addend.transY = s.b.trans;
            addend.Y = s.b.data + batchOffset(batch, e, s.b.batch, s.b.batchStrides);
            addend.ldy = s.b.ld;
        }
        gemm::bf16ValueProductPair(p.b.trans, M, N, p.K, p.a.data + batchOffset(batch, e, p.a.batch, p.a.batchStrides), p.a.ld,
                                   p.b.data + batchOffset(batch, e, p.b.batch, p.b.batchStrides), p.b.ld, addend,
                                   out.f() + e * M * N, N, factor);
    });
    return out;
}

void matmulOp(OpContext& ctx) {
    if (const auto& packed = ctx.node().packedWeight) {
        if (ctx.in("x").rank() == 0) ctx.fail("matmul operands must have rank >= 1");
        Tensor x = ctx.in("x");
        if (const auto* perm = ctx.permutation("x")) {
            const StridedShape v = permutedShape(ctx, x.shape, perm);
            x = viewCopy(x, 0, v.shape, v.strides);
        }
        ctx.set(0, packedProduct(ctx, x, *packed, nullptr));
        return;
    }
    const ValuesProduct p = valuesProduct(ctx, "");
    const float factor = ctx.node().fusedScale == Node::FusedScale::result ? ctx.node().fusedFactor : 1.0f;
    if (ctx.has("sum_y")) {
        // Two products summed: together where the kernels allow, else each as its own node makes it.
        const ValuesProduct s = valuesProduct(ctx, "sum_");
        if (auto out = pairedProduct(ctx, p, s, factor)) {
            ctx.set(0, std::move(*out));
            return;
        }
        const Tensor sums = productOf(ctx, s, nullptr, 1.0f, {});
        ctx.set(0, productOf(ctx, p, &sums, factor, ctx.node().outputPerm));
        return;
    }
    ctx.set(0, productOf(ctx, p, ctx.opt("sum"), factor, ctx.node().outputPerm));
}

} // namespace

void attentionHeadsOp(OpContext& ctx) {
    // Each operand read in place, or from its holder (a copy in the order read, or as floats).
    const Tensor &x = ctx.in("x"), &y = ctx.in("y"), &v = ctx.in("values");
    Tensor xHeld, yHeld, vHeld;
    const Operand a = operand(ctx, x, xHeld, ctx.permutation("x"), ctx.boolParam("transpose_x", false), true);
    const Operand b = operand(ctx, y, yHeld, ctx.permutation("y"), ctx.boolParam("transpose_y", false), false);
    const Operand c = operand(ctx, v, vHeld, ctx.permutation("values"), ctx.boolParam("values_transpose", false), false);
    const std::int64_t M = a.rows, K = a.cols, N = b.cols, D = c.cols;
    if (b.rows != K || c.rows != N)
        ctx.fail("inner dimensions differ: " + shapeString(x.shape) + " x " + shapeString(y.shape) + " x " + shapeString(v.shape));
    const Shape batch = broadcastShapes(ctx, a.batch, b.batch);
    // The position scores added to the scores before the softmax, made here too when given.
    const bool positions = ctx.has("sum_x");
    Tensor pxHeld, pyHeld;
    Operand pa, pb;
    if (positions) {
        pa = operand(ctx, ctx.in("sum_x"), pxHeld, ctx.permutation("sum_x"), ctx.boolParam("sum_transpose_x", false), true);
        pb = operand(ctx, ctx.in("sum_y"), pyHeld, ctx.permutation("sum_y"), ctx.boolParam("sum_transpose_y", false), false);
        if (pa.rows != M || pb.rows != pa.cols || pb.cols != N || broadcastShapes(ctx, pa.batch, pb.batch) != batch)
            ctx.fail("the position scores do not match the scores " + shapeString(batch));
    }
    if (broadcastShapes(ctx, batch, c.batch) != batch) ctx.fail("the values do not match the scores " + shapeString(batch));
    const std::int64_t entries = elementCount(batch);
    // The result's shape [batch..., M, D], its batch axes (the scores') first.
    Shape outShape = batch;
    outShape.push_back(M);
    outShape.push_back(D);
    const std::size_t r = outShape.size();
    // The result written through the folded transpose of it when its rows stay rows, else copied into that order.
    const std::vector<std::int64_t>& outPerm = ctx.node().outputPerm;
    const bool writePermuted = rowsKept(outPerm, r);
    // Not a structured binding: the loop below captures the strides, which clang 16 cannot under OpenMP.
    const auto layout = resultLayout(ctx, outShape, outPerm, writePermuted);
    const Shape& stored = layout.first;
    const std::vector<std::int64_t>& outStrides = layout.second;
    Tensor out = Tensor::make(DType::fp32, stored);
    const std::int64_t ldc = outStrides[r - 2];
    const double scoreMacs = static_cast<double>(M) * static_cast<double>(N) * static_cast<double>(K);
    const double positionMacs = positions ? static_cast<double>(M) * static_cast<double>(N) * static_cast<double>(pa.cols) : 0.0;
    const double mixMacs = static_cast<double>(M) * static_cast<double>(D) * static_cast<double>(N);
    // Each head on one thread, as the products of a head each run when shared.
    const bool halves = ctx.node().bf16Values && gemm::bf16ValueProductRuns();
    const Operand rows{nullptr, {}, {}, M, N, false, N}; // the softmax's rows, as the values' product reads them
    const bool scoreBlocked = blockedProduct(a, K, scoreMacs, true), mixBlocked = blockedProduct(rows, N, mixMacs, true);
    const bool positionBlocked = positions && blockedProduct(pa, pa.cols, positionMacs, true);
    const gemm::ProductSum scale{nullptr, N, ctx.node().fusedScale == Node::FusedScale::result ? ctx.node().fusedFactor : 1.0f};
    const double macs = static_cast<double>(entries) * (scoreMacs + positionMacs + mixMacs);
    // An entry's offset in each operand (in the result: batchOffset(batch, e, batch, outStrides), its batch axes first).
    const auto offset = [&](const Operand& o, std::int64_t e) { return batchOffset(batch, e, o.batch, o.batchStrides); };
    parallelForEach(entries, entries > 1 && worthSplitting(static_cast<std::int64_t>(macs), kProductMacNs), [&](std::int64_t e) {
        thread_local std::vector<float> scratch;
        if (scratch.size() < static_cast<std::size_t>(2 * M * N)) scratch.resize(static_cast<std::size_t>(2 * M * N));
        float* const scores = scratch.data();
        float* const sums = scratch.data() + M * N;
        const float* const keys = b.data + offset(b, e);
        const float* const values = c.data + offset(c, e);
        const float* const places = positions ? pb.data + offset(pb, e) : nullptr;
        gemm::ProductSum sum;
        if (positions) {
            entryProduct(positionBlocked, halves && positionBlocked, pa, pb, M, N, pa.cols, pa.data + offset(pa, e), places, sums, N, {});
            sum = scale;
            sum.values = sums;
        }
        entryProduct(scoreBlocked, halves && scoreBlocked, a, b, M, N, K, a.data + offset(a, e), keys, scores, N, sum);
        for (std::int64_t m = 0; m < M; ++m) softmaxRow(scores + m * N, N, scores + m * N);
        entryProduct(mixBlocked, halves && mixBlocked, rows, c, M, D, N, scores, values,
                     out.f() + batchOffset(batch, e, batch, outStrides), ldc, {});
    });
    if (writePermuted || outPerm.empty()) {
        ctx.set(0, std::move(out));
        return;
    }
    const StridedShape f = permutedShape(ctx, out.shape, &outPerm);
    ctx.set(0, viewCopy(out, 0, f.shape, f.strides));
}

std::shared_ptr<const std::vector<std::uint16_t>> prepareSumPanels(OpContext& ctx) {
    if (!ctx.node().bf16Values || !gemm::bf16ValueProductRuns() || !ctx.has("sum_y")) return nullptr;
    Tensor y = asFloat(ctx.in("sum_y"));
    if (y.rank() < 2) return nullptr;
    const Operand b = operand(ctx, y, y, ctx.permutation("sum_y"), ctx.boolParam("sum_transpose_y", false), false);
    const std::int64_t size = gemm::bf16PanelsSize(b.cols, b.rows), entries = elementCount(b.batch);
    auto panels = std::make_shared<std::vector<std::uint16_t>>(static_cast<std::size_t>(entries * size));
    for (std::int64_t e = 0; e < entries; ++e)
        gemm::bf16Panels(b.trans, b.cols, b.rows, b.data + batchOffset(b.batch, e, b.batch, b.batchStrides), b.ld,
                         panels->data() + e * size);
    return panels;
}

bool linearTogether(std::vector<OpContext>& contexts) {
    if (contexts.size() < 2) return false;
    const Node& node = contexts.front().node();
    if (node.type != "linear" || !node.packedWeight || !node.packedWeight->int8Arithmetic() || !node.outputPerm.empty())
        return false;
    const PackedWeight& w = *node.packedWeight;
    const Tensor& first = contexts.front().in("x");
    // Anything out of the ordinary is left to the node's own kernel, context by context, which reports it.
    std::int64_t rows = 0;
    bool same = true; // every context reads the same rows (a joint's decoder output against several frames)
    for (OpContext& c : contexts) {
        const Tensor& x = c.in("x");
        if (x.dtype != DType::fp32 || !x.data || quantizedInput(x.data) || x.rank() < 1 || x.shape.back() != w.K) return false;
        if (const Tensor* sum = c.opt("residual")) {
            Shape outShape = x.shape;
            outShape.back() = w.N;
            if (sum->dtype != DType::fp32 || sum->shape != outShape) return false;
        }
        same = same && x.data == first.data && x.shape == first.shape;
        rows += x.count() / w.K;
    }
    // Each row's result has the bits it has alone only while the rows together stay few (see weightProduct).
    if (!same && rows > kFewRows) return false;
    Tensor b;
    if (const Tensor* biasIn = contexts.front().opt("bias")) {
        b = asFloat(*biasIn);
        if (b.count() != w.N) return false;
    }
    const float* bias = b.data ? b.f() : nullptr;
    const Activation act = node.fusedRelu ? Activation::relu : node.fusedSilu ? Activation::silu : Activation::none;

    const std::int64_t productRows = same ? first.count() / w.K : rows;
    Tensor y = Tensor::make(DType::fp32, {productRows, w.N});
    const auto multiply = [&](const float* xs, std::int64_t M, float* ys) { weightProduct(xs, M, w, bias, ys, act); };
    if (same) {
        // One row the node was asked the call before gives that call's product.
        RowMemo* memo = node.rowMemo.get();
        if (!(memo && productRows == 1 && memo->runRow(first.f(), w.K, y.f(), w.N, multiply))) multiply(first.f(), productRows, y.f());
    } else {
        Tensor gathered = Tensor::make(DType::fp32, {rows, w.K});
        float* to = gathered.f();
        for (OpContext& c : contexts) {
            const Tensor& x = c.in("x");
            to = std::copy(x.f(), x.f() + x.count(), to);
        }
        multiply(gathered.f(), rows, y.f());
    }
    // Each context's result in a value of its own, its residual added after the activation (Residual's rule).
    std::int64_t at = 0;
    for (OpContext& c : contexts) {
        const Tensor& x = c.in("x");
        Shape outShape = x.shape;
        outShape.back() = w.N;
        Tensor r = Tensor::make(DType::fp32, outShape);
        const std::int64_t m = x.count() / w.K;
        const float* product = y.f() + (same ? 0 : at) * w.N;
        if (const Tensor* sum = c.opt("residual"))
            addResidual(product, m, w.N, {sum->f(), node.residualFactor}, r.f());
        else
            std::copy(product, product + m * w.N, r.f());
        at += m;
        c.set(0, std::move(r));
    }
    return true;
}

void registerLinearOps(KernelTable& t) {
    t["linear"] = linearOp;
    t["matmul"] = matmulOp;
}

} // namespace coreml::mil
