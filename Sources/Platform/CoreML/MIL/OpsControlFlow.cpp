// Control flow and lists: `cond` runs one of its two blocks, `while_loop` runs its condition block and body
// block over the loop-carried values until the condition is false, and the list ops make, read, write,
// gather and scatter list values that grow as they are written.
//
// A loop runs its blocks one iteration after the other from this kernel, so its depth on the stack does not
// depend on the iteration count; each iteration's intermediates are freed when the iteration ends, and a list
// that only the loop holds is written in place.
#include "Platform/CoreML/MIL/OpHelpers.hpp"
#include "Platform/CoreML/MLModelError.hpp"

#include <cstring>

namespace coreml::mil {

namespace {

// Bounds on what a list may grow to, whatever indices a model computes from its inputs.
constexpr std::int64_t kMaxListLength = std::int64_t{1} << 20;
constexpr std::int64_t kMaxListElements = std::int64_t{1} << 28;

bool truth(const OpContext& ctx, const Tensor& t, const char* what) {
    if (t.list || isString(t.dtype) || t.count() != 1)
        ctx.fail(std::string(what) + " must be a single boolean");
    return t.number(0) != 0;
}

void condOp(OpContext& ctx) {
    if (ctx.blockCount() != 2) ctx.fail("cond needs a true block and a false block");
    const bool pred = truth(ctx, ctx.in("pred"), "pred");
    auto results = ctx.runBlock(pred ? 0 : 1, {});
    if (results.size() != ctx.outputCount())
        ctx.fail("the " + std::string(pred ? "true" : "false") + " block returns " +
                 std::to_string(results.size()) + " values for " + std::to_string(ctx.outputCount()) +
                 " results");
    for (std::size_t i = 0; i < results.size(); ++i)
        ctx.set(i, std::move(results[i]));
}

void whileLoopOp(OpContext& ctx) {
    if (ctx.blockCount() != 2) ctx.fail("while_loop needs a condition block and a body block");
    std::vector<Tensor> carried;
    for (const Tensor* t : ctx.list("loop_vars"))
        carried.push_back(*t);
    if (carried.size() != ctx.outputCount())
        ctx.fail(std::to_string(carried.size()) + " loop variables for " + std::to_string(ctx.outputCount()) +
                 " results");
    while (true) {
        const auto c = ctx.runBlock(0, carried);
        if (c.size() != 1) ctx.fail("the condition block must return one value");
        if (!truth(ctx, c[0], "the loop condition")) break;
        carried = ctx.runBlock(1, std::move(carried));
        if (carried.size() != ctx.outputCount())
            ctx.fail("the body returns " + std::to_string(carried.size()) + " values for " +
                     std::to_string(ctx.outputCount()) + " loop variables");
    }
    for (std::size_t i = 0; i < carried.size(); ++i)
        ctx.set(i, std::move(carried[i]));
}

// ---- lists

const ListValue& listOf(const OpContext& ctx, const Tensor& t) {
    if (!t.list) ctx.fail("'ls' is not a list");
    return *t.list;
}

// The list input, owned by this op alone so it can be changed: taken when nothing else holds it, copied
// otherwise.
Tensor writableList(OpContext& ctx) {
    Tensor ls = ctx.take("ls");
    listOf(ctx, ls);
    if (ls.list.use_count() > 1) ls.list = std::make_shared<ListValue>(*ls.list);
    return ls;
}

bool knownShape(const Shape& s) {
    return std::none_of(s.begin(), s.end(), [](std::int64_t d) { return d < 0; });
}

std::int64_t indexParam(const OpContext& ctx, const Tensor& t) {
    if (t.list || isString(t.dtype) || t.count() != 1) ctx.fail("'index' must be a single integer");
    return static_cast<std::int64_t>(t.number(0));
}

void checkGrowth(const OpContext& ctx, const ListValue& l, std::int64_t length) {
    std::int64_t perElement = 1;
    for (auto d : l.elemShape)
        perElement *= std::max<std::int64_t>(d, 1);
    if (length > kMaxListLength || length * perElement > kMaxListElements)
        throw MLModelError(MLModelError::Kind::allocationFailed,
                           "a list of " + std::to_string(length) + " elements is beyond the size limit",
                           MLModelError::Context("model.mil", ctx.node().line, ctx.node().type));
}

// Stores `value` at `index`, growing a dynamic list; unwritten elements in between stay empty (read as
// zeros).
void store(const OpContext& ctx, ListValue& l, std::int64_t index, Tensor value) {
    const auto length = static_cast<std::int64_t>(l.items.size());
    if (index < 0) ctx.fail("list index " + std::to_string(index) + " is negative");
    if (index >= length) {
        if (!l.dynamic)
            ctx.fail("list index " + std::to_string(index) + " is past the end of a fixed-length list of " +
                     std::to_string(length));
        checkGrowth(ctx, l, index + 1);
        l.items.resize(static_cast<std::size_t>(index + 1));
    }
    if (value.list) ctx.fail("a list cannot hold lists");
    bool fits = value.shape.size() == l.elemShape.size();
    for (std::size_t d = 0; fits && d < l.elemShape.size(); ++d)
        fits = l.elemShape[d] < 0 || l.elemShape[d] == value.shape[d];
    if (!fits)
        ctx.fail("element of shape " + shapeString(value.shape) + " written to a list of " +
                 shapeString(l.elemShape));
    if (!knownShape(l.elemShape)) l.elemShape = value.shape;
    if (isFloat(l.dtype) != value.isFloat() || isString(l.dtype) != isString(value.dtype))
        value = convertTo(value, l.dtype);
    value.dtype = l.dtype;
    l.items[static_cast<std::size_t>(index)] = std::move(value);
}

Tensor element(const OpContext& ctx, const ListValue& l, std::int64_t index) {
    if (index < 0 || index >= static_cast<std::int64_t>(l.items.size()))
        ctx.fail("list index " + std::to_string(index) + " is outside a list of " +
                 std::to_string(l.items.size()));
    const Tensor& t = l.items[static_cast<std::size_t>(index)];
    if (t.data || t.strings) return t;
    if (!knownShape(l.elemShape))
        ctx.fail("list element " + std::to_string(index) + " was never written and its shape is unknown");
    return Tensor::zeros(l.dtype, l.elemShape);
}

// make_list(init_length = 1, dynamic_length = true, elem_shape, dtype = "fp32"): the element shape and type
// come from the parameters, else from the declared list type.
void makeListOp(OpContext& ctx) {
    auto l = std::make_shared<ListValue>();
    const ValueType& declared = ctx.outType(0);
    if (declared.kind != ValueType::Kind::list || declared.elements.empty())
        ctx.fail("make_list must declare a list result");
    l->dtype = declared.elements[0].dtype;
    l->elemShape = declared.elements[0].dims;
    if (ctx.has("dtype")) {
        const auto d = dtypeFromName(ctx.stringParam("dtype", "fp32"));
        if (!d) ctx.fail("unknown dtype");
        l->dtype = *d;
    }
    if (ctx.has("elem_shape")) {
        const auto parts = ctx.list("elem_shape");
        Shape s;
        if (parts.size() == 1 && parts[0]->rank() == 1)
            s = parts[0]->toInts();
        else
            for (const Tensor* p : parts)
                s.push_back(indexParam(ctx, *p));
        if (!s.empty() || parts.size() == 1) l->elemShape = s;
    }
    l->dynamic = ctx.boolParam("dynamic_length", true);
    const std::int64_t length = ctx.intParam("init_length", 1);
    if (length < 0) ctx.fail("init_length must not be negative");
    checkGrowth(ctx, *l, length);
    l->items.resize(static_cast<std::size_t>(length));
    Tensor t;
    t.list = std::move(l);
    ctx.set(0, std::move(t));
}

void listLengthOp(OpContext& ctx) {
    ctx.set(0, Tensor::scalarInt(static_cast<std::int32_t>(listOf(ctx, ctx.in("ls")).items.size())));
}

void listReadOp(OpContext& ctx) {
    ctx.set(0, element(ctx, listOf(ctx, ctx.in("ls")), indexParam(ctx, ctx.in("index"))));
}

void listWriteOp(OpContext& ctx) {
    Tensor ls = writableList(ctx);
    store(ctx, *ls.list, indexParam(ctx, ctx.in("index")), ctx.in("value"));
    ctx.set(0, std::move(ls));
}

// The elements at `indices` stacked on a new first axis.
void listGatherOp(OpContext& ctx) {
    const ListValue& l = listOf(ctx, ctx.in("ls"));
    const auto indices = ctx.intsParam("indices");
    std::vector<Tensor> items;
    for (auto i : indices)
        items.push_back(element(ctx, l, i));
    Shape elem = items.empty() ? l.elemShape : items[0].shape;
    for (auto& d : elem)
        d = std::max<std::int64_t>(d, 0);
    Shape shape{static_cast<std::int64_t>(items.size())};
    shape.insert(shape.end(), elem.begin(), elem.end());
    Tensor r = Tensor::make(l.dtype, shape);
    const std::int64_t each = elementCount(elem);
    for (std::size_t k = 0; k < items.size(); ++k) {
        const auto o = static_cast<std::int64_t>(k) * each;
        if (isString(l.dtype))
            std::copy(items[k].strings->begin(), items[k].strings->end(), r.strings->begin() + o);
        else if (each)
            std::memcpy(static_cast<char*>(r.data.get()) + o * 4, items[k].data.get(),
                        static_cast<std::size_t>(each) * 4);
    }
    ctx.set(0, std::move(r));
}

// Writes value[k] at indices[k].
void listScatterOp(OpContext& ctx) {
    Tensor ls = writableList(ctx);
    const auto indices = ctx.intsParam("indices");
    const Tensor& value = ctx.in("value");
    if (value.rank() < 1 || value.shape[0] != static_cast<std::int64_t>(indices.size()))
        ctx.fail("value of shape " + shapeString(value.shape) + " does not hold one element per index (" +
                 std::to_string(indices.size()) + ")");
    const Shape elem(value.shape.begin() + 1, value.shape.end());
    const std::int64_t each = elementCount(elem);
    for (std::size_t k = 0; k < indices.size(); ++k) {
        const auto start = static_cast<std::int64_t>(k) * each;
        Tensor part = viewCopy(value, start, elem, rowMajorStrides(elem));
        store(ctx, *ls.list, indices[k], std::move(part));
    }
    ctx.set(0, std::move(ls));
}

} // namespace

void registerControlFlowOps(KernelTable& t) {
    t["cond"] = condOp;
    t["while_loop"] = whileLoopOp;
    t["make_list"] = makeListOp;
    t["list_length"] = listLengthOp;
    t["list_read"] = listReadOp;
    t["list_write"] = listWriteOp;
    t["list_gather"] = listGatherOp;
    t["list_scatter"] = listScatterOp;
}

} // namespace coreml::mil
