// Running a planned function: inputs checked and converted, nodes run in order, outputs written into new
// arrays or into the caller's output backings.
#include "Platform/CoreML/MIL/Executable.hpp"
#include "Platform/CoreML/MIL/BufferCache.hpp"
#include "Platform/CoreML/MIL/Gemm.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/MemoryBudget.hpp"
#include "Platform/CoreML/ThreadPool.hpp"

#include <algorithm>
#include <cstring>

namespace coreml::mil {

using Kind = MLModelError::Kind;

namespace {

// Returns the half-open byte span [start, start + storageExtent × element size) that the array's
// storage covers. bindInputs compares these spans to find inputs that share memory with an output
// backing.
std::pair<const std::uint8_t*, const std::uint8_t*> byteRange(const MLMultiArray& a) {
    const auto* p = static_cast<const std::uint8_t*>(a.dataPointer());
    return {p, p + a.storageExtent() * static_cast<std::int64_t>(elementSize(a.dataType()))};
}

std::string shapeText(const std::vector<std::int64_t>& s) { return shapeString(s); }

// The rank is checked first. When the constraint lists enumerated shapes, an exact match returns
// at once and skips the per-dimension checks. Otherwise a fixed dimension (≥ 0) must match
// exactly. A flexible dimension (< 0) is checked only when there is a range constraint that covers
// its index. Example: declared [1, -1] with range (1, 512) for dimension 1 accepts [1, 300] and
// rejects [1, 600].
void checkInputShape(const MLFeatureDescription& desc, const ValueType& type, const std::vector<std::int64_t>& shape) {
    // fail always throws, so every call below ends the check.
    const auto fail = [&](const std::string& why) {
        throw MLModelError(Kind::invalidInput, why, MLModelError::featureContext(desc.name));
    };
    if (shape.size() != type.dims.size())
        fail("has shape " + shapeText(shape) + ", the model expects rank " + std::to_string(type.dims.size()) + " " +
             shapeText(type.dims));
    const auto& c = desc.multiArrayConstraint;
    if (c && c->shapeConstraint.type == MLMultiArrayShapeConstraint::Type::enumerated) {
        for (const auto& allowed : c->shapeConstraint.enumeratedShapes)
            if (allowed == shape) return;
        fail("shape " + shapeText(shape) + " is not one of the model's enumerated shapes");
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (type.dims[i] >= 0) {
            if (shape[i] != type.dims[i])
                fail("has shape " + shapeText(shape) + ", the model expects " + shapeText(type.dims));
        } else if (c && c->shapeConstraint.type == MLMultiArrayShapeConstraint::Type::range &&
                   i < c->shapeConstraint.sizeRangeForDimension.size()) {
            const auto [lo, hi] = c->shapeConstraint.sizeRangeForDimension[i];
            // A negative upper bound means no upper limit; the message then ends in "..." with no
            // number after it.
            if (shape[i] < lo || (hi >= 0 && shape[i] > hi))
                fail("dimension " + std::to_string(i) + " is " + std::to_string(shape[i]) + ", allowed " +
                     std::to_string(lo) + "..." + (hi >= 0 ? std::to_string(hi) : std::string()));
        }
    }
}

// `arr` as a value: read in place when `mayAlias` allows it (its storage then marked as on loan: see
// LoanedStorage; `loans` keeps a second reference for the prediction, so that the value never counts as the
// runtime's alone), else a copy.
Tensor toTensor(const std::shared_ptr<MLMultiArray>& arr, DType dtype, bool mayAlias, std::vector<std::shared_ptr<void>>& loans) {
    Tensor t;
    t.dtype = dtype;
    if (isFloat(dtype)) {
        // The in-place read needs four things: a float dtype, float32 storage, a contiguous layout
        // and at least one element. Anything else takes one of the copying paths below.
        if (mayAlias && arr->dataType() == MLMultiArrayDataType::float32 && arr->isContiguous() && arr->count() > 0) {
            t.shape = arr->shape();
            // The LoanedStorage deleter holds `arr`, so the caller's array stays alive for as long
            // as any Tensor refers to its memory.
            t.data = std::shared_ptr<void>(arr->dataPointer(), LoanedStorage{arr});
            loans.push_back(t.data);
            return t;
        }
        // readFloats converts whatever element type the array holds into the new float buffer.
        t = Tensor::make(dtype, arr->shape());
        readFloats(*arr, t.f());
    } else if (arr->dataType() == MLMultiArrayDataType::int32 && arr->isContiguous()) {
        t = Tensor::make(dtype, arr->shape());
        if (arr->count() > 0) std::memcpy(t.i(), arr->dataPointer(), static_cast<std::size_t>(arr->count()) * 4);
    } else {
        t = Tensor::make(dtype, arr->shape());
        const auto v = readInt32s(*arr);
        if (!v.empty()) std::memcpy(t.i(), v.data(), v.size() * 4);
    }
    return t;
}

// A new array for `t`'s values copied out, written whole by writeTensor: from the process's BufferCache where the C
// library would serve it from its large bins (see BufferCache::kSmallestBlock), which a model run once a token
// would otherwise ask for its outputs every time.
std::shared_ptr<MLMultiArray> outputArray(const Tensor& t, MLMultiArrayDataType type) {
    const auto bytes = static_cast<std::size_t>(t.count()) * elementSize(type);
    // String tensors, and blocks smaller than kSmallestBlock, get an ordinary array and bypass the
    // cache.
    if (isString(t.dtype) || bytes < BufferCache::kSmallestBlock) return MLMultiArray::make(t.shape, type);
    void* block = BufferCache::process().acquire(bytes);
    if (!block) throw MLModelError(Kind::allocationFailed, "out of memory for " + std::to_string(bytes) + " bytes");
    // If building the array throws, the block is given back here. Once the array exists, its
    // deleter returns the block with the same byte count it was acquired with.
    try {
        return MLMultiArray::make(block, t.shape, type, contiguousStrides(t.shape),
                                  [bytes](void* p) { BufferCache::process().release(p, bytes); });
    } catch (...) {
        BufferCache::process().release(block, bytes);
        throw;
    }
}

// String tensors are not written. Float tensors go through writeFloats and all others through
// writeInt32s, each of which converts to the array's own element type.
void writeTensor(const Tensor& t, MLMultiArray& arr) {
    if (t.isFloat()) {
        writeFloats(arr, std::span<const float>(t.f(), t.size()));
    } else if (!isString(t.dtype)) {
        writeInt32s(arr, std::span<const std::int32_t>(t.i(), t.size()));
    }
}

// A state made by another function of the program is accepted when its buffer of this name has the declared
// shape and element type.
void checkStateBuffer(const MLState& state, const Executable::Param& p) {
    const auto buffer = state.multiArray(p.name);
    if (!buffer) throw MLModelError(Kind::invalidInput, "the state object has no buffer of this name", MLModelError::featureContext(p.name));
    // The rank and element type must match exactly. A declared dimension below zero accepts any
    // size in the buffer.
    bool same = buffer->shape().size() == p.type.dims.size() && buffer->dataType() == arrayTypeFor(p.type.dtype);
    for (std::size_t d = 0; same && d < p.type.dims.size(); ++d) same = p.type.dims[d] < 0 || p.type.dims[d] == buffer->shape()[d];
    if (!same)
        throw MLModelError(Kind::invalidInput,
                           "state buffer is " + std::string(toString(buffer->dataType())) + " " + shapeString(buffer->shape()) +
                               ", this function declares " + std::string(toString(arrayTypeFor(p.type.dtype))) + " " +
                               shapeString(p.type.dims),
                           MLModelError::featureContext(p.name));
}

// An input bound with the dimensions of the reshape that was its only reader: the reshape's check of the count.
void reshapeBound(Tensor& t, const Executable::Param& p) {
    // Only the element counts are compared. Example: [2, 3] bound to [6] passes and takes shape
    // [6], while [2, 4] against [6] is rejected.
    if (elementCount(t.shape) != elementCount(p.boundShape))
        throw MLModelError(Kind::invalidInput, "has shape " + shapeString(t.shape) + ", the model reshapes it to " + shapeString(p.boundShape),
                           MLModelError::featureContext(p.name));
    t.shape = p.boundShape;
}

} // namespace

// For each result, in this order: a list must be declared a list and the reverse; a missing buffer
// is allowed only when there are zero elements; the value is converted to the declared dtype;
// finally the shape is checked, where negative declared dimensions match any size.
void finishOutputs(const Node& node, std::vector<Tensor>& out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const ValueType& type = node.outputTypes[i];
        Tensor& t = out[i];
        if (t.list || type.kind == ValueType::Kind::list) {
            // Either mismatch between produced and declared list-ness is an error. Matching lists
            // skip the tensor checks.
            if (!t.list || type.kind != ValueType::Kind::list)
                throw MLModelError(Kind::predictionFailed, "result '" + node.outputNames[i] + "' is declared " + typeString(type),
                                   MLModelError::Context("model.mil", node.line, node.type));
            continue;
        }
        if (!t.data && !t.strings && t.count() != 0)
            throw MLModelError(Kind::predictionFailed, "produced no value for '" + node.outputNames[i] + "'",
                               MLModelError::Context("model.mil", node.line, node.type));
        if (!type.isTensor()) continue;
        // An empty result with no buffer still gets a real, zero-element tensor of the declared
        // type.
        if (!t.data && !t.strings) t = Tensor::make(type.dtype, t.shape);
        // Boolean is always converted, even when its storage class already matches, so its values
        // come out normalised. Other dtypes are converted only when float-ness differs.
        if (isFloat(type.dtype) != t.isFloat() || type.dtype == DType::boolean) t = convertTo(t, type.dtype);
        // Dtypes that share storage, such as different integer kinds, are relabelled without a
        // copy.
        t.dtype = type.dtype;
        bool ok = t.shape.size() == type.dims.size();
        for (std::size_t d = 0; ok && d < type.dims.size(); ++d) ok = type.dims[d] < 0 || type.dims[d] == t.shape[d];
        if (!ok)
            throw MLModelError(Kind::predictionFailed,
                               "result '" + node.outputNames[i] + "' has shape " + shapeString(t.shape) +
                                   ", declared " + shapeString(type.dims),
                               MLModelError::Context("model.mil", node.line, node.type));
    }
}

namespace {

// A node's results checked and stored in their slots, and the slots whose last use it was freed.
void storeOutputs(const Node& node, std::vector<Tensor>& out, std::vector<Tensor>& vars) {
    finishOutputs(node, out);
    // storedShapes overrides shapes after the check, so the checked shape is the kernel's own.
    // Slots are released only after every output is stored, so a slot that is both written and
    // listed in `release` ends up empty.
    for (const auto& [i, dims] : node.storedShapes) out[i].shape = dims;
    for (std::size_t i = 0; i < out.size(); ++i) vars[static_cast<std::size_t>(node.outputs[i])] = std::move(out[i]);
    for (auto slot : node.release) vars[static_cast<std::size_t>(slot)] = Tensor{};
}

// A prediction's slots: the executable's spare ones when there are some, else new ones; given back emptied (each
// value released, as the slots' end would).
class Slots {
public:
    // exchange claims the spare vector. Concurrent predictions therefore never share one: any that
    // find it taken get a fresh vector of `count` slots.
    Slots(std::atomic<std::vector<Tensor>*>& spare, std::size_t count) : spare_(spare), vars_(spare.exchange(nullptr)) {
        if (!vars_) vars_ = std::make_unique<std::vector<Tensor>>(count);
    }
    ~Slots() {
        // Every slot that still owns anything, including just a shape vector's capacity, is reset
        // so no value outlives the prediction.
        for (Tensor& t : *vars_)
            if (t.data || t.strings || t.list || t.shape.capacity()) t = Tensor{};
        std::vector<Tensor>* none = nullptr;
        // The vector is handed back only if no other prediction has returned one in the meantime.
        // release() runs only after that succeeds, so ownership passes to the atomic. Otherwise
        // the unique_ptr frees the vector.
        if (spare_.compare_exchange_strong(none, vars_.get())) vars_.release();
    }
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;
    std::vector<Tensor>& operator*() { return *vars_; }

private:
    std::atomic<std::vector<Tensor>*>& spare_;
    std::unique_ptr<std::vector<Tensor>> vars_;
};

} // namespace

void runNodes(const std::vector<Node>& nodes, const std::vector<Tensor>& consts, std::vector<Tensor>& vars, MLState* state,
              SeedSequence* seeds) {
    std::vector<Tensor> out; // reused from node to node: one allocation per run, not per op
    for (const auto& node : nodes) {
        // Allocations made from here on are labelled with the node's first output name.
        if (!node.outputNames.empty()) MemoryBudget::label(node.outputNames.front());
        // clear followed by resize leaves exactly one default Tensor per declared output while
        // keeping the vector's capacity.
        out.clear();
        out.resize(node.outputTypes.size());
        OpContext ctx(node, consts, vars, out, state, seeds);
        node.kernel(ctx);
        // The kernel's results must be stored before the next node runs, because later nodes read
        // them from `vars`.
        storeOutputs(node, out, vars);
    }
}

// Block inputs are moved into the block's input slots, and the block's nodes run on the same
// `vars`, constants, state and seeds as the enclosing node. Results are read through get before
// the block's local slots are cleared, so a loop body can be run again from empty slots.
std::vector<Tensor> OpContext::runBlock(std::size_t b, std::vector<Tensor> inputs) {
    const PlannedBlock& block = node_.blocks.at(b);
    if (inputs.size() != block.inputs.size())
        fail("block " + std::to_string(b) + " takes " + std::to_string(block.inputs.size()) + " values, got " +
             std::to_string(inputs.size()));
    for (std::size_t i = 0; i < inputs.size(); ++i) vars_[static_cast<std::size_t>(block.inputs[i])] = std::move(inputs[i]);
    runNodes(block.nodes, consts_, vars_, state_, seeds_);
    std::vector<Tensor> results;
    results.reserve(block.outputs.size());
    for (const auto& r : block.outputs) results.push_back(get(r));
    for (auto slot : block.locals) vars_[static_cast<std::size_t>(slot)] = Tensor{};
    return results;
}

Tensor OpContext::take(std::string_view name) {
    const NodeArg* a = find(name);
    if (!a || a->refs.empty()) fail("missing input '" + std::string(name) + "'");
    const Ref r = a->refs[0];
    // Constants are never moved, since they are shared by every run.
    if (r.isConst) return get(r);
    // A slot is moved out only when this is its single non-constant reference in the node and the
    // node releases it. Example: add(x, x) counts two uses, so x is read through get and not
    // moved.
    int uses = 0;
    for (const auto& arg : node_.args)
        for (const auto& ref : arg.refs) uses += !ref.isConst && ref.index == r.index;
    const bool last = std::find(node_.release.begin(), node_.release.end(), r.index) != node_.release.end();
    if (uses != 1 || !last) return get(r);
    return std::move(vars_[static_cast<std::size_t>(r.index)]);
}

// Each parameter's slot receives one of three things: a state marker, zeros for an absent optional
// input, or the converted input. Loaned inputs are recorded in `loans`, and a state is created
// into `temporaryState` when a state parameter arrives with none.
void Executable::bindInputs(const MLFeatureProvider& input, MLState*& state, const MLPredictionOptions& options,
                            std::vector<Tensor>& vars, std::vector<std::shared_ptr<void>>& loans,
                            std::shared_ptr<MLState>& temporaryState) const {
    // An output backing that overlaps an input's storage forbids reading that input in place.
    std::vector<std::pair<const std::uint8_t*, const std::uint8_t*>> backings;
    for (const auto& [name, arr] : options.outputBackings)
        if (arr && arr->count() > 0) backings.push_back(byteRange(*arr));

    loans.reserve(params_.size());
    for (const auto& p : params_) {
        if (p.isState) {
            if (!state) {
                // The temporary state is created once and reused by all later state parameters. It
                // lives in the caller's variable, which keeps `state` valid.
                if (!temporaryState) temporaryState = makeState();
                state = temporaryState.get();
            }
            checkStateBuffer(*state, p);
            Tensor marker = Tensor::string(p.name); // read_state / write_state find the buffer by name
            vars[static_cast<std::size_t>(p.slot)] = marker;
            continue;
        }
        const MLFeatureDescription& desc = *p.description;
        MemoryBudget::label(p.name);
        auto value = input.featureValue(p.name);
        // An absent feature and an invalid one are treated the same way.
        if (!value || value->type() == MLFeatureType::invalid) {
            if (desc.isOptional && desc.multiArrayConstraint) {
                auto shape = desc.multiArrayConstraint->shape;
                // Flexible dimensions become 1. Example: a constraint shape [1, -1, 3] gives a
                // zero tensor of [1, 1, 3].
                for (auto& v : shape)
                    if (v < 0) v = 1;
                Tensor& bound = vars[static_cast<std::size_t>(p.slot)] = Tensor::zeros(p.type.dtype, shape);
                if (!p.boundShape.empty()) reshapeBound(bound, p);
                continue;
            }
            throw MLModelError(Kind::invalidInput, "required input is missing", MLModelError::featureContext(p.name));
        }
        std::shared_ptr<MLMultiArray> arr = value->multiArrayValue();
        if (!arr) {
            // A scalar int64 or double becomes a float64 array with all dimensions 1 and the
            // declared rank, holding the value at index 0. Example: rank 2 gives [1, 1].
            if (value->type() == MLFeatureType::int64 || value->type() == MLFeatureType::double_) {
                std::vector<std::int64_t> shape(p.type.dims.size(), 1);
                arr = MLMultiArray::make(shape, MLMultiArrayDataType::float64);
                arr->setValue(0, value->doubleValue());
            } else {
                throw MLModelError(Kind::invalidInput, "must be a multi-array", MLModelError::featureContext(p.name));
            }
        }
        checkInputShape(desc, p.type, arr->shape());
        bool mayAlias = true;
        const auto range = byteRange(*arr);
        for (const auto& b : backings)
            if (range.first < b.second && b.first < range.second) mayAlias = false;
        Tensor& bound = vars[static_cast<std::size_t>(p.slot)] = toTensor(arr, p.type.dtype, mayAlias, loans);
        if (!p.boundShape.empty()) reshapeBound(bound, p);
    }
}

// A requested backing must match the result's shape exactly and is written in place. Otherwise the
// result buffer is either handed over, when only this slot holds it, or copied into a new array
// after the budget check.
std::shared_ptr<MLFeatureProvider> Executable::makeOutputs(const std::vector<Tensor>& vars, const MLPredictionOptions& options,
                                                           const MemoryBudget& budget) const {
    std::map<std::string, MLFeatureValue> result;
    for (const auto& o : outputs_) {
        const Tensor& t = o.ref.isConst ? consts_[static_cast<std::size_t>(o.ref.index)]
                                        : vars[static_cast<std::size_t>(o.ref.index)];
        std::shared_ptr<MLMultiArray> arr;
        if (auto it = options.outputBackings.find(o.name); it != options.outputBackings.end() && it->second) {
            arr = it->second;
            if (arr->shape() != t.shape)
                throw MLModelError(Kind::invalidInput,
                                   "output backing has shape " + shapeString(arr->shape()) + ", the output has " +
                                       shapeString(t.shape),
                                   MLModelError::featureContext(o.name));
        } else {
            const auto type = o.arrayType;
            const bool sameStorage = (type == MLMultiArrayDataType::float32 && t.isFloat()) ||
                                     (type == MLMultiArrayDataType::int32 && isIntStorage(t.dtype));
            // Several cases keep use_count above 1 and so force the copy path: constants are
            // excluded outright, a loaned input is also held by `loans`, and any value still
            // shared elsewhere has other owners.
            if (sameStorage && !o.ref.isConst && t.data && t.data.use_count() == 1) {
                // The result buffer is ours alone: hand it over instead of copying it.
                auto owner = t.data;
                // The deleter only captures `owner`, keeping the buffer alive as long as the
                // array. Its body frees nothing.
                arr = MLMultiArray::make(owner.get(), t.shape, type, contiguousStrides(t.shape), [owner](void*) {});
                result.emplace(o.name, MLFeatureValue(std::move(arr)));
                continue;
            }
            // The budget is checked before the copy is allocated, under the output's name.
            budget.check(o.name, t.shape, elementSize(type), toString(type));
            arr = outputArray(t, type);
        }
        writeTensor(t, *arr);
        result.emplace(o.name, MLFeatureValue(std::move(arr)));
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(result));
}

std::shared_ptr<MLFeatureProvider> Executable::predict(const MLFeatureProvider& input, MLState* state,
                                                       const MLPredictionOptions& options) const {
    if (describeOnly_)
        throw MLModelError(MLModelError::Kind::unsupportedOperation, "the model was loaded to be described only",
                           MLModelError::Context(std::string()));
    // The slots come from the executable's spare vector when it is free. Their destructor clears
    // them after the outputs have been built below.
    Slots slots(spareSlots_->held, static_cast<std::size_t>(varCount_));
    std::vector<Tensor>& vars = *slots;
    // Every value made below (inputs converted or zero-filled, intermediates, outputs) is charged here.
    MemoryBudget budget(memoryBudget_);
    MemoryBudget::Scope budgetScope(budget);
    std::shared_ptr<MLState> temporaryState;
    std::vector<std::shared_ptr<void>> loans;
    // Inputs are bound before any node runs. This may replace a null `state` with the temporary
    // one.
    bindInputs(input, state, options, vars, loans, temporaryState);

    // Carried on by the threads that finish the product loops (see runCarried).
    runCarried([&] { runNodes(nodes_, consts_, vars, state, &seeds_); });
    // Outputs are built while the slots still hold the values. That is why a slot's sole reference
    // shows up as use_count 1.
    return makeOutputs(vars, options, budget);
}

std::vector<std::shared_ptr<MLFeatureProvider>> Executable::predictBatch(const std::vector<const MLFeatureProvider*>& inputs,
                                                                         const MLPredictionOptions& options) const {
    std::vector<std::shared_ptr<MLFeatureProvider>> results;
    results.reserve(inputs.size());
    // With batching off, or fewer than two inputs, each input runs as an ordinary stateless
    // prediction.
    if (!batchable_ || inputs.size() < 2) {
        for (const MLFeatureProvider* input : inputs) results.push_back(predict(*input, nullptr, options));
        return results;
    }
    const std::size_t count = inputs.size();
    // Each input's values are charged to a budget of its own, as in a prediction of its own.
    std::vector<MemoryBudget> budgets;
    budgets.reserve(count);
    for (std::size_t e = 0; e < count; ++e) budgets.emplace_back(memoryBudget_);
    // Each input gets its own vector of slots. The spare vector used by predict is not touched
    // here.
    std::vector<std::vector<Tensor>> vars(count, std::vector<Tensor>(static_cast<std::size_t>(varCount_)));
    // One loan list serves every input and keeps each loaned array alive until all outputs are
    // built.
    std::vector<std::shared_ptr<void>> loans;
    for (std::size_t e = 0; e < count; ++e) {
        MemoryBudget::Scope scope(budgets[e]);
        MLState* noState = nullptr;
        std::shared_ptr<MLState> unused;
        bindInputs(*inputs[e], noState, options, vars[e], loans, unused);
    }
    runCarried([&] {
        std::vector<std::vector<Tensor>> outs(count);
        std::vector<OpContext> contexts;
        contexts.reserve(count);
        // The run is node-major: every input passes through a node before any input moves on. This
        // is what lets linearTogether or lstmTogether handle one node for all inputs in a single
        // call.
        for (const auto& node : nodes_) {
            if (!node.outputNames.empty()) MemoryBudget::label(node.outputNames.front());
            contexts.clear();
            for (std::size_t e = 0; e < count; ++e) {
                outs[e].clear();
                outs[e].resize(node.outputTypes.size());
                contexts.emplace_back(node, consts_, vars[e], outs[e], nullptr, &seeds_);
            }
            // `together` is set fresh for each node.
            bool together = false;
            {
                // Values made for all of them at once are charged to the first.
                MemoryBudget::Scope scope(budgets[0]);
                together = linearTogether(contexts) || lstmTogether(contexts);
            }
            for (std::size_t e = 0; e < count; ++e) {
                MemoryBudget::Scope scope(budgets[e]);
                // When a batched routine has already filled every input's outputs, the per-input
                // kernels are skipped. The results are still checked and stored one input at a
                // time.
                if (!together) node.kernel(contexts[e]);
                storeOutputs(node, outs[e], vars[e]);
            }
        }
    });
    // Each result is built against its own input's budget, in input order.
    for (std::size_t e = 0; e < count; ++e) results.push_back(makeOutputs(vars[e], options, budgets[e]));
    return results;
}

} // namespace coreml::mil
