/*
 * Builds the table that maps each op type name to its kernel, filled by every register function
 * the first time it is needed, and answers lookups by name. findKernel returns null for a name no
 * register function added. isStatefulOp marks the state ops and every op whose name begins with
 * "random_".
 */
#include "Platform/CoreML/MIL/OpHelpers.hpp"

namespace coreml::mil {

namespace {

const KernelTable& table() {
    // A function-local static is built once, on the first call, and C++ makes that first build
    // thread-safe, so concurrent first lookups all see the finished table.
    static const KernelTable t = [] {
        KernelTable k;
        registerElementwiseOps(k);
        registerLinearOps(k);
        registerShapeOps(k);
        registerReduceOps(k);
        registerGatherOps(k);
        registerConvOps(k);
        registerStateOps(k);
        registerRecurrentOps(k);
        registerCompressionOps(k);
        registerMiscOps(k);
        registerConvTransposeOps(k);
        registerEinsumOps(k);
        registerRnnOps(k);
        registerSparseCompressionOps(k);
        registerResizeOps(k);
        registerRearrangeOps(k);
        registerRandomOps(k);
        registerControlFlowOps(k);
        return k;
    }();
    return t;
}

} // namespace

Kernel findKernel(std::string_view type) {
    const auto& t = table();
    auto it = t.find(type);
    return it == t.end() ? nullptr : it->second;
}

bool isStatefulOp(std::string_view type) {
    // rfind with a start position of 0 can only match at the front, so this is a starts-with test
    // on the prefix "random_".
    return type == "read_state" || type == "write_state" || type.rfind("random_", 0) == 0;
}

} // namespace coreml::mil
