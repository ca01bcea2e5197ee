// read_state / write_state: the state parameter's variable carries the state's name; the buffer lives in the
// MLState of the prediction.
#include "Platform/CoreML/MIL/OpHelpers.hpp"
#include "Platform/CoreML/MLState.hpp"

#include <cstring>

namespace coreml::mil {

namespace {

// The input must be a string tensor with exactly one string, the state's name, which is looked up
// in the current prediction's state object. The op fails if there is no state or no buffer of that
// name.
std::shared_ptr<MLMultiArray> stateBuffer(OpContext& ctx) {
    const Tensor& marker = ctx.in("input");
    if (!isString(marker.dtype) || !marker.strings || marker.strings->size() != 1) ctx.fail("input must be a state parameter");
    if (!ctx.state()) ctx.fail("no state for this prediction");
    auto buf = ctx.state()->multiArray((*marker.strings)[0]);
    if (!buf) ctx.fail("the state object has no buffer '" + (*marker.strings)[0] + "'");
    return buf;
}

// Copies the whole state buffer into a new tensor of the buffer's shape, in the dtype the op
// declares for output 0, reading floats or int32 values to match that tensor's storage.
void readStateOp(OpContext& ctx) {
    auto buf = stateBuffer(ctx);
    const DType dt = ctx.outDType(0);
    Tensor r = Tensor::make(dt, buf->shape());
    if (r.isFloat()) {
        readFloats(*buf, r.f());
    } else {
        const auto v = readInt32s(*buf);
        // The empty check keeps memcpy from receiving the pointer of an empty vector. Each int32
        // is 4 bytes.
        if (!v.empty()) std::memcpy(r.i(), v.data(), v.size() * 4);
    }
    ctx.set(0, std::move(r));
}

// Overwrites the state buffer with data, which must match the buffer's shape exactly. The write is
// chosen by data's storage kind, and the op sets no output.
void writeStateOp(OpContext& ctx) {
    auto buf = stateBuffer(ctx);
    const Tensor& data = ctx.in("data");
    if (data.shape != buf->shape()) ctx.fail("data shape " + shapeString(data.shape) + " differs from the state's " + shapeString(buf->shape()));
    if (data.isFloat()) writeFloats(*buf, std::span<const float>(data.f(), data.size()));
    else writeInt32s(*buf, std::span<const std::int32_t>(data.i(), data.size()));
}

} // namespace

// Maps read_state and write_state to their kernels in the dispatch table.
void registerStateOps(KernelTable& t) {
    t["read_state"] = readStateOp;
    t["write_state"] = writeStateOp;
}

} // namespace coreml::mil
