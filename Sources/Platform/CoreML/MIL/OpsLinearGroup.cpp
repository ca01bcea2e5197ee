// linear_group: linears over integer weights that the planner runs as one node (Planner::joinReadyProducts).
// Each one's rows go where its own node would take them, but the products that run over the panels wait and then
// run together, in one loop (weightProducts): a conformer layer's queries, keys and values are one hand-out of
// work to the threads and one wait for the last of them, not three.
#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/OpHelpers.hpp"
#include "Platform/CoreML/MIL/PackedWeight.hpp"
#include "Platform/CoreML/MIL/RowMemo.hpp"

#include <functional>

namespace coreml::mil {

namespace {

// Readies the product of linear node c.node() for the group's loop: its result is set in c (filled once the loop
// has run), `products` gets what the loop must compute and `after` what must follow it. False (nothing done) for
// anything but a few-row product over the panels or a many-row one whose memo leaves a few rows to multiply: the
// node then runs as it would alone.
bool ready(OpContext& c, std::vector<GroupedProduct>& products, std::vector<std::function<void()>>& after) {
    const Node& node = c.node();
    if (node.type != "linear" || !node.packedWeight || node.fusedRelu || node.fusedSilu || !node.outputPerm.empty()) return false;
    const PackedWeight& w = *node.packedWeight;
    const Tensor& x = c.in("x");
    if (x.dtype != DType::fp32 || !x.data || quantizedInput(x.data) || x.rank() < 1 || w.K <= 0 || x.shape.back() != w.K)
        return false;
    const Tensor* biasIn = c.opt("bias");
    if (biasIn && (biasIn->dtype != DType::fp32 || biasIn->count() != w.N)) return false;
    Shape outShape = x.shape;
    outShape.back() = w.N;
    const Tensor* sum = c.opt("residual");
    if (sum && (sum->dtype != DType::fp32 || sum->shape != outShape)) return false;
    const std::int64_t rows = x.count() / w.K, K = w.K, N = w.N;
    const float* bias = biasIn ? biasIn->f() : nullptr;
    const Residual residual = sum ? Residual{sum->f(), node.residualFactor} : Residual{};
    // One row goes through the node's memo of its last row (packedProduct).
    if (rows > 1 && rows <= kFewRows) {
        if (!groupTakes(w, rows, false)) return false;
        Tensor r = Tensor::make(DType::fp32, outShape);
        products.push_back({x.f(), rows, &w, bias, r.f(), false, residual});
        c.set(0, std::move(r));
        return true;
    }
    RowMemo* memo = node.rowMemo.get();
    if (rows <= kFewRows || !memo || !groupTakes(w, kFewRows, true)) return false;
    Tensor r = Tensor::make(DType::fp32, outShape);
    const float* xs = x.f();
    const std::shared_ptr<const void> xOwner = productOwner(x.data);
    const std::shared_ptr<const void> biasOwner = biasIn ? productOwner(biasIn->data) : nullptr;
    // As packedProduct's memo: rows it has not seen are multiplied as rows of a many-row product. A few in place
    // wait for the loop; others (or rows gathered into the memo's own copy, gone once it returns) are made now.
    const bool taken = memo->run(xs, xOwner, rows, K, r.f(), r.data, N, [&](const float* in, std::int64_t M, float* out) {
        if (M <= kFewRows && in >= xs && in + M * K <= xs + rows * K)
            products.push_back({in, M, &w, bias, out, true, {}});
        else
            weightProduct(in, M, w, bias, out, Activation::none, {in == xs ? xOwner : nullptr, biasOwner}, true);
    });
    if (!taken) return false;
    if (residual.values) {
        // The memo holds the products, so the residual goes into another value, once they are made.
        Tensor total = Tensor::make(DType::fp32, outShape);
        after.push_back([product = r, total, rows, N, residual] { addResidual(product.f(), rows, N, residual, total.f()); });
        c.set(0, std::move(total));
    } else {
        c.set(0, std::move(r));
    }
    return true;
}

} // namespace

void linearGroupOp(OpContext& ctx) {
    const Node& group = ctx.node();
    std::vector<std::vector<Tensor>> results(group.joined.size());
    std::vector<GroupedProduct> products;
    std::vector<std::function<void()>> after;
    for (std::size_t i = 0; i < group.joined.size(); ++i) {
        const Node& node = group.joined[i];
        results[i].resize(node.outputTypes.size());
        OpContext c = ctx.joinedContext(node, results[i]);
        if (!ready(c, products, after)) node.kernel(c);
    }
    weightProducts(products);
    for (const auto& f : after) f();
    std::size_t at = 0;
    for (auto& r : results)
        for (Tensor& t : r) ctx.set(at++, std::move(t));
}

} // namespace coreml::mil
