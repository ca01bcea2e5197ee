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

// A joined linear's inputs, checked as its own node would need them; `ok` false for anything it would take
// otherwise (or report), which then runs as its own node.
struct Member {
    bool ok = false;
    const PackedWeight* w = nullptr;
    const Tensor* x = nullptr;
    const Tensor* biasIn = nullptr;
    Residual residual;
    Shape outShape;
    std::int64_t rows = 0;

    explicit Member(OpContext& c) {
        const Node& node = c.node();
        if (node.type != "linear" || !node.packedWeight || node.fusedRelu || node.fusedSilu || !node.outputPerm.empty()) return;
        w = node.packedWeight.get();
        x = &c.in("x");
        if (x->dtype != DType::fp32 || !x->data || quantizedInput(x->data) || x->rank() < 1 || w->K <= 0 || x->shape.back() != w->K)
            return;
        biasIn = c.opt("bias");
        if (biasIn && (biasIn->dtype != DType::fp32 || biasIn->count() != w->N)) return;
        outShape = x->shape;
        outShape.back() = w->N;
        const Tensor* sum = c.opt("residual");
        if (sum && (sum->dtype != DType::fp32 || sum->shape != outShape)) return;
        residual = sum ? Residual{sum->f(), node.residualFactor} : Residual{};
        rows = x->count() / w->K;
        ok = true;
    }
    const float* bias() const { return biasIn ? biasIn->f() : nullptr; }
    // Many rows a memo serves, of which it leaves a few to the loop (as rows of a many-row product).
    bool memoised(const Node& node) const { return ok && rows > kFewRows && node.rowMemo && groupTakes(*w, kFewRows, true); }
};

// Memoised products of the same rows, served by the first one's memo (members `at` of the group's).
struct MemoRows {
    std::vector<std::size_t> at;
    const float* xs = nullptr;
    std::shared_ptr<const void> xOwner;
    // Where the memo expects its kept rows: its compares and copies run in the loop, its end after it.
    std::unique_ptr<RowMemo::Expected> expected;
};

// A member's product of rows [from, from + count) of `in` into `out`, made now, as rows of a many-row product.
void multiplyNow(const Member& m, const MemoRows& memo, const float* in, std::int64_t count, float* out) {
    weightProduct(in, count, *m.w, m.bias(), out, Activation::none,
                  {in == memo.xs ? memo.xOwner : nullptr, m.biasIn ? productOwner(m.biasIn->data) : nullptr}, true);
}

// Products left for the group's loop, and what must follow it: the memos' ends, then the residuals of memoised
// products (the memo holds the products, so each residual goes into another value, once they are made).
struct Pending {
    std::vector<GroupedProduct> products;
    std::vector<GroupedWork> beside;
    std::vector<MemoRows> memos;
    struct Sum {
        Tensor product;
        float* total;
        std::int64_t rows, N;
        Residual residual;
    };
    std::vector<Sum> sums;
};

// Readies a few-row product for the loop: its result set in c (filled once the loop has run). False (nothing done)
// for one that goes elsewhere; a single row goes through its node's memo of its last row (packedProduct).
bool readyFewRows(OpContext& c, const Member& m, Pending& pending) {
    if (!m.ok || m.rows <= 1 || m.rows > kFewRows || !groupTakes(*m.w, m.rows, false)) return false;
    Tensor r = Tensor::make(DType::fp32, m.outShape);
    pending.products.push_back({m.x->f(), m.rows, m.w, m.bias(), r.f(), false, m.residual});
    c.set(0, std::move(r));
    return true;
}

// Readies the memoised many-row products of members `rows.at` (all of the same rows), served by the first one's memo
// as packedProduct's memo serves one: rows it has not seen are multiplied as rows of a many-row product, a few in
// place left for the loop, others (or rows gathered into the memo's own copy, gone once it returns) made now.
// Their results are set in their contexts and the members marked readied; nothing is done when the memo does not
// take them.
void readyMemoised(std::vector<OpContext>& contexts, const std::vector<Member>& members, MemoRows rows, Pending& pending,
                   std::vector<bool>& readied) {
    const Member& lead = members[rows.at.front()];
    RowMemo* memo = contexts[rows.at.front()].node().rowMemo.get();
    const float* xs = lead.x->f();
    const std::int64_t M = lead.rows, K = lead.w->K;
    rows.xs = xs;
    rows.xOwner = productOwner(lead.x->data);
    std::vector<Tensor> products;
    std::vector<RowMemo::Result> results;
    products.reserve(rows.at.size());
    results.reserve(rows.at.size());
    for (const std::size_t i : rows.at) {
        products.push_back(Tensor::make(DType::fp32, members[i].outShape));
        results.push_back({products.back().f(), products.back().data, members[i].w->N});
    }
    // Rows of xs, a few of them, wait for the loop; others are made now.
    const auto multiply = [&](std::size_t r, const float* in, std::int64_t count, float* out) {
        const Member& m = members[rows.at[r]];
        if (count <= kFewRows && in >= xs && in + count * K <= xs + M * K)
            pending.products.push_back({in, count, m.w, m.bias(), out, true, {}});
        else
            multiplyNow(m, rows, in, count, out);
    };
    // Where the memo expects the kept rows where they were the call before, their compares and copies run in the
    // loop beside the panels, and the memo's end follows it (before any residual, which reads the products).
    if ((rows.expected = memo->expect(xs, rows.xOwner, M, K, results))) {
        const RowMemo::Expected& expected = *rows.expected;
        for (std::size_t r = 0; r < rows.at.size() && expected.count > 0; ++r)
            multiply(r, xs + expected.first * K, expected.count, results[r].y + expected.first * results[r].N);
        pending.beside.push_back({expected.pieces(), [](void* e, std::int64_t p0, std::int64_t p1) {
                                      static_cast<RowMemo::Expected*>(e)->copy(p0, p1);
                                  },
                                  rows.expected.get()});
    } else if (!memo->runEach(xs, rows.xOwner, M, K, results, multiply)) {
        return;
    }
    for (std::size_t r = 0; r < rows.at.size(); ++r) {
        const Member& m = members[rows.at[r]];
        OpContext& c = contexts[rows.at[r]];
        readied[rows.at[r]] = true;
        if (!m.residual.values) {
            c.set(0, std::move(products[r]));
            continue;
        }
        Tensor total = Tensor::make(DType::fp32, m.outShape);
        pending.sums.push_back({std::move(products[r]), total.f(), M, m.w->N, m.residual});
        c.set(0, std::move(total));
    }
    if (rows.expected) pending.memos.push_back(std::move(rows));
}

} // namespace

void linearGroupOp(OpContext& ctx) {
    const Node& group = ctx.node();
    const std::size_t count = group.joined.size();
    std::vector<std::vector<Tensor>> results(count);
    std::vector<OpContext> contexts;
    std::vector<Member> members;
    contexts.reserve(count);
    members.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        results[i].resize(group.joined[i].outputTypes.size());
        contexts.push_back(ctx.joinedContext(group.joined[i], results[i]));
        members.emplace_back(contexts.back());
    }
    Pending pending;
    std::vector<bool> readied(count, false);
    // Memoised products of the same rows (a layer's keys and values) share the first one's memo.
    for (std::size_t i = 0; i < count; ++i) {
        if (readied[i] || !members[i].memoised(group.joined[i])) continue;
        MemoRows rows;
        rows.at.push_back(i);
        for (std::size_t j = i + 1; j < count; ++j)
            if (!readied[j] && members[j].memoised(group.joined[j]) && members[j].x->f() == members[i].x->f() &&
                members[j].x->shape == members[i].x->shape)
                rows.at.push_back(j);
        readyMemoised(contexts, members, std::move(rows), pending, readied);
    }
    for (std::size_t i = 0; i < count; ++i)
        if (!readied[i] && !readyFewRows(contexts[i], members[i], pending)) group.joined[i].kernel(contexts[i]);
    weightProducts(pending.products, pending.beside);
    for (MemoRows& rows : pending.memos) {
        const auto multiply = [&rows, &members](std::size_t r, const float* in, std::int64_t M, float* out) {
            multiplyNow(members[rows.at[r]], rows, in, M, out);
        };
        rows.expected->finish(multiply);
        rows.expected.reset();
    }
    for (const Pending::Sum& sum : pending.sums) addResidual(sum.product.f(), sum.rows, sum.N, sum.residual, sum.total);
    std::size_t at = 0;
    for (auto& r : results)
        for (Tensor& t : r) ctx.set(at++, std::move(t));
}

} // namespace coreml::mil
