// einsum of two operands as batched sgemm: labels shared by both operands and the output are batch dims, shared
// labels missing from the output are summed over (the matrix product), every other label belongs to one operand and
// the output (the forms converters emit: nchw,nwhu->nchu, chw,whr->chr, and their relatives).
#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/OpHelpers.hpp"

#include <cctype>
#include <map>

namespace coreml::mil {

namespace {

// Copies `t` (dims labelled `from`) into the label order `to`.
Tensor permuted(const Tensor& t, const std::string& from, const std::string& to) {
    // Each label of `to` takes the size and row-major stride of the same label in `from`, so the
    // copy walks t in the new order.
    Shape shape;
    std::vector<std::int64_t> strides;
    const auto st = rowMajorStrides(t.shape);
    for (char c : to) {
        const auto d = from.find(c);
        shape.push_back(t.shape[d]);
        strides.push_back(st[d]);
    }
    return viewCopy(t, 0, shape, strides);
}

// For nchw,nwhu->nchu the sets are batch "nh", freeA "c", contract "w" and freeB "u". a is copied
// as nhcw and b as nhwu, and n*h products of a c×w block by a w×u block fill R as n,h,c,u. R is
// then permuted to nchu.
void einsumOp(OpContext& ctx) {
    const auto values = ctx.list("values");
    // Only two operands are handled.
    if (values.size() != 2) ctx.unsupported("einsum of " + std::to_string(values.size()) + " operands");
    const std::string eq = ctx.stringParam("equation", "");
    std::string la, lb, lo;
    {
        const auto arrow = eq.find("->"), comma = eq.find(',');
        // The comma must come before the arrow. Only the first comma splits, so a third operand's
        // comma stays in lb and fails the letter check below.
        if (arrow == std::string::npos || comma == std::string::npos || comma > arrow) ctx.unsupported("equation \"" + eq + "\"");
        la = eq.substr(0, comma);
        lb = eq.substr(comma + 1, arrow - comma - 1);
        lo = eq.substr(arrow + 2);
        for (auto* s : {&la, &lb, &lo}) std::erase(*s, ' ');
    }
    const Tensor a = asFloat(*values[0]), b = asFloat(*values[1]);
    // Each label must name exactly one dimension of its operand.
    if (static_cast<int>(la.size()) != a.rank() || static_cast<int>(lb.size()) != b.rank())
        ctx.fail("equation \"" + eq + "\" does not match the operand ranks");
    const auto unique = [](const std::string& s) {
        for (std::size_t i = 0; i < s.size(); ++i)
            if (!std::isalpha(static_cast<unsigned char>(s[i])) || s.find(s[i], i + 1) != std::string::npos) return false;
        return true;
    };
    // Repeated labels (diagonals, traces) and any character that is not a letter are rejected.
    if (!unique(la) || !unique(lb) || !unique(lo)) ctx.unsupported("equation \"" + eq + "\" (repeated or non-letter labels)");
    std::string batch, contract, freeA, freeB;
    std::map<char, std::int64_t> size;
    for (std::size_t i = 0; i < la.size(); ++i) size[la[i]] = a.shape[i];
    for (std::size_t i = 0; i < lb.size(); ++i) {
        auto it = size.find(lb[i]);
        // A label shared by both operands must have the same size in each.
        if (it != size.end() && it->second != b.shape[i]) ctx.fail("label " + std::string(1, lb[i]) + " has two sizes");
        size[lb[i]] = b.shape[i];
    }
    // A label of a that is also in b is a batch label if it is in the output, and contracted
    // otherwise. A label only in a must reach the output.
    for (char c : la) {
        const bool inB = lb.find(c) != std::string::npos, inOut = lo.find(c) != std::string::npos;
        if (inB && inOut) batch += c;
        else if (inB) contract += c;
        else if (inOut) freeA += c;
        else ctx.unsupported("equation \"" + eq + "\" sums over a label of one operand");
    }
    // Labels b shares with a were sorted in the loop above, so only labels that b alone has are
    // checked here.
    for (char c : lb) {
        const bool inA = la.find(c) != std::string::npos, inOut = lo.find(c) != std::string::npos;
        if (!inA && inOut) freeB += c;
        else if (!inA) ctx.unsupported("equation \"" + eq + "\" sums over a label of one operand");
    }
    for (char c : lo)
        if (!size.count(c)) ctx.fail("output label " + std::string(1, c) + " is in no operand");
    // An empty label string gives 1. With no batch labels one product runs, and with no contracted
    // label K is 1.
    const auto prod = [&](const std::string& s) {
        std::int64_t n = 1;
        for (char c : s) n *= size[c];
        return n;
    };
    const std::int64_t NB = prod(batch), M = prod(freeA), N = prod(freeB), K = prod(contract);
    const Tensor A = permuted(a, la, batch + freeA + contract), B = permuted(b, lb, batch + contract + freeB);
    Shape rShape;
    for (char c : batch + freeA + freeB) rShape.push_back(size[c]);
    Tensor R = Tensor::make(DType::fp32, rShape);
    // The permuted copies are row-major in batch-first order. Batch i's blocks therefore start at
    // i*M*K, i*K*N and i*M*N, with row lengths K, N and N.
    for (std::int64_t i = 0; i < NB; ++i) sgemm(false, false, M, N, K, A.f() + i * M * K, K, B.f() + i * K * N, N, 0.0f, R.f() + i * M * N, N);
    ctx.set(0, permuted(R, batch + freeA + freeB, lo));
}

} // namespace

void registerEinsumOps(KernelTable& t) { t["einsum"] = einsumOp; }

} // namespace coreml::mil
