// What an operator kernel sees: its named inputs (variables, literals and attributes alike), its declared
// output types, and where to put its results. Kernels live in Ops*.cpp, one file per family, and are found by
// op type through findKernel().
#pragma once

#include "Platform/CoreML/MIL/Program.hpp"
#include "Platform/CoreML/MIL/Tensor.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace coreml {
class MLState;
}

namespace coreml::mil {

class OpContext;
struct PackedWeight;
class RowMemo;
class StepMemo;
class TableProducts;
struct LstmSettings;
struct SlicePlan;
using Kernel = void (*)(OpContext&);

// Seeds for the random ops that have no fixed seed: one sequence per loaded model, safe to share among
// concurrent predictions.
class SeedSequence {
public:
    SeedSequence();
    std::uint64_t next();

private:
    std::atomic<std::uint64_t> state_;
};

struct Ref {
    std::int32_t index = 0;
    bool isConst = false;
};

struct NodeArg {
    std::string name;
    std::vector<Ref> refs;
    bool isList = false;
    // Read through this order of the stored value's axes (axis i is stored axis perm[i]): a transpose the
    // planner folded into the op that reads it. Empty: read as stored.
    std::vector<std::int64_t> perm;
};

struct PlannedBlock;

struct Node {
    std::string type;
    int line = 0;
    Kernel kernel = nullptr;
    std::vector<NodeArg> args;           // sorted by name
    std::vector<std::int32_t> outputs;   // variable slots
    std::vector<ValueType> outputTypes;
    std::vector<std::string> outputNames;
    std::vector<std::int32_t> release;   // slots whose last use is this node
    std::vector<PlannedBlock> blocks;    // nested blocks of control-flow ops
    std::shared_ptr<const PackedWeight> packedWeight; // linear / matmul / conv: the constant weight prepared at load
    std::shared_ptr<const PackedWeight> packedRecurrentWeight; // lstm: weight_hh prepared at load (packedWeight: weight_ih)
    std::shared_ptr<RowMemo> rowMemo; // linear / matmul with integer products: rows kept from the prediction before
    std::shared_ptr<StepMemo> stepMemo; // lstm with prepared weights: the call before and its results
    // lstm with prepared weights whose input is another one's output (a decoder's second layer, see
    // Planner::linkStackedLstms): that lstm's memo and recurrent weight. Each step of this one makes, beside its own
    // products, the other's recurrent product for its next step (whose state is this step's input).
    std::shared_ptr<StepMemo> aheadMemo;
    std::shared_ptr<const PackedWeight> aheadWeight;
    std::shared_ptr<const LstmSettings> lstmSettings; // lstm with prepared weights and constant settings: read at load
    // feed_forward (Planner::fuseFeedForwards): the second product's weight prepared at load (packedWeight holds the
    // first's) and the activation between them, silu or else relu.
    std::shared_ptr<const PackedWeight> packedSecondWeight;
    bool hiddenSilu = false;
    // Result 0 written through this order of the computed result's axes (a transpose of the result folded in
    // at load); empty: as computed.
    std::vector<std::int64_t> outputPerm;
    bool fusedRelu = false; // a node with a packed weight: relu applied as the product is written
    bool fusedSilu = false; // a linear or matmul with a packed weight: silu applied as the product is written
    bool onlyProductsRead = false; // linear / matmul with a packed weight: its result is read by such products only
    // layer_norm (Planner::quantizeNorms): its result, which only linears and feed-forward nodes with integer
    // products read, made as their quantised input rows (QuantizedInput), this many codes apart; 0: as floats.
    std::int64_t codesDepth = 0;
    bool bf16Values = false; // a matmul of two values in a model whose weight products run in integers: inputs in bf16
    // A matmul of two values with a second product joined to it (Planner::fuseProductPairs) whose y is a constant:
    // that constant's batch entries in the bf16 kernel's panels (gemm::bf16Panels), one after another, made at load.
    std::shared_ptr<const std::vector<std::uint16_t>> sumPanels;
    // A linear or matmul with a packed weight and a "residual" input: its result is residual + residualFactor · the
    // product (an add, and a mul by a constant, the planner folded into it).
    float residualFactor = 1.0f;
    // An add that does the multiplication by a constant of the mul next to it (which then hands its input on):
    // operand x or y multiplied before the sum, or the sum multiplied after, each product rounded as the mul
    // rounds it. A matmul with a "sum" input (an add and a mul the planner folded into it) multiplies its sum so
    // (result).
    enum class FusedScale : std::uint8_t { none, x, y, result };
    FusedScale fusedScale = FusedScale::none;
    float fusedFactor = 1.0f;
    // linear_group (Planner::joinReadyProducts): the linears it runs, in order; its args and results are theirs.
    std::vector<Node> joined;
    // Results stored in the shape of a reshape the planner folded into this node (Planner::foldReshapes): result i
    // is checked against its declared type, then stored with these dimensions.
    std::vector<std::pair<std::size_t, Shape>> storedShapes;
    // slice_by_index whose parameters are constants and whose x has dimensions known at load: its view, worked out
    // then (prepareSlice).
    std::shared_ptr<const SlicePlan> slicePlan;
    // lstm with integer products whose input is one row of a constant table (Planner::tabulateTableInputs): the
    // input products of every row of it, made at load.
    std::shared_ptr<const TableProducts> tableProducts;
};

// A nested block: its parameters and results, and its nodes over the same variable slots as the function.
struct PlannedBlock {
    std::vector<std::int32_t> inputs; // parameter slots
    std::vector<ValueType> inputTypes;
    std::vector<Node> nodes;
    std::vector<Ref> outputs;
    std::vector<std::int32_t> locals; // every slot the block defines, emptied when a run of the block ends
};

// Runs nodes in order, each result stored in its slot and every slot freed after its last use.
void runNodes(const std::vector<Node>& nodes, const std::vector<Tensor>& consts, std::vector<Tensor>& vars, MLState* state,
              SeedSequence* seeds);

class OpContext {
public:
    OpContext(const Node& node, const std::vector<Tensor>& consts, std::vector<Tensor>& vars, std::vector<Tensor>& out,
              MLState* state, SeedSequence* seeds = nullptr)
        : node_(node), consts_(consts), vars_(vars), out_(out), state_(state), seeds_(seeds) {}

    const Node& node() const { return node_; }
    MLState* state() const { return state_; }
    SeedSequence* seeds() const { return seeds_; }

    bool has(std::string_view name) const { return find(name) != nullptr; }
    const Tensor& in(std::string_view name) const;  // required input
    const Tensor* opt(std::string_view name) const; // optional input, null when absent
    std::vector<const Tensor*> list(std::string_view name) const; // variadic input
    // The axis order input `name` is read through (see NodeArg::perm); null when it is read as stored. Only
    // kernels the planner folds transposes into see one; in() returns the stored value.
    const std::vector<std::int64_t>* permutation(std::string_view name) const;

    // Constant-like parameters, converted; the default is used when the parameter is absent.
    std::int64_t intParam(std::string_view name) const;
    std::int64_t intParam(std::string_view name, std::int64_t def) const;
    float floatParam(std::string_view name, float def) const;
    bool boolParam(std::string_view name, bool def) const;
    std::string stringParam(std::string_view name, std::string def) const;
    std::vector<std::int64_t> intsParam(std::string_view name) const;
    // The value intsParam(name) converts, with the same check, to be read in place (number(i)).
    const Tensor& intsValue(std::string_view name) const;

    // Takes input `name` out of its variable when this op is its only and last user, so that the kernel may
    // change its buffer in place; a shared copy otherwise.
    Tensor take(std::string_view name);

    std::size_t blockCount() const { return node_.blocks.size(); }
    // Runs nested block b with its parameters bound to `inputs` and returns its results. Runs do not nest on
    // the stack: a loop calls this once per iteration.
    std::vector<Tensor> runBlock(std::size_t b, std::vector<Tensor> inputs);

    std::size_t outputCount() const { return node_.outputTypes.size(); }
    const ValueType& outType(std::size_t i) const { return node_.outputTypes.at(i); }
    DType outDType(std::size_t i) const { return node_.outputTypes.at(i).dtype; }
    void set(std::size_t i, Tensor t);

    // A context for `node` (one of Node::joined) over the same values, its results into `out`.
    OpContext joinedContext(const Node& node, std::vector<Tensor>& out) const {
        return OpContext(node, consts_, vars_, out, state_, seeds_);
    }

    [[noreturn]] void fail(const std::string& reason) const;        // predictionFailed at this op
    [[noreturn]] void unsupported(const std::string& reason) const; // unsupportedOperation at this op

private:
    const NodeArg* find(std::string_view name) const;
    const Tensor& get(const Ref& r) const { return r.isConst ? consts_[r.index] : vars_[r.index]; }

    const Node& node_;
    const std::vector<Tensor>& consts_;
    std::vector<Tensor>& vars_;
    std::vector<Tensor>& out_;
    MLState* state_;
    SeedSequence* seeds_;
};

// Converts kernel results to their declared element types and checks them against the declared shapes.
void finishOutputs(const Node& node, std::vector<Tensor>& out);

// The planner's kernel for a gated unit (Planner::fuseGatedUnits): input x halved along axis "axis", the values
// of one half times the sigmoids of the other (the gate: "gate" 0 the first half, 1 the second), each sigmoid
// and product as the sigmoid and mul ops round them.
void gatedUnitOp(OpContext& ctx);

// The planner's kernel for silu(x · scale + shift) (Planner::fuseScaledSilus): "scale" and "shift" are fp32
// constants, each one value or one per entry of axis "axis" of x; the product, the sum and the silu are each
// rounded as the mul, add and silu ops round them.
void scaledSiluOp(OpContext& ctx);

// The planner's kernel for depthwise_conv(relu(conv(x))) (Planner::fuseConvChains), the first convolution of one
// input channel with its weight prepared at load (Node::packedWeight) and its other inputs named "source_bias",
// "source_strides" and so on; "weight", "bias" and the rest are the depthwise convolution's. Every value is
// rounded as the three ops round it.
void convDepthwiseOp(OpContext& ctx);

// The planner's kernel for depthwise_conv(relu(conv(x))) (Planner::fusePointwiseDepthwise), the first a 1x1
// convolution with its fp32 weight prepared at load (Node::packedWeight), named as for convDepthwiseOp. Every value is
// rounded as the three ops round it.
void pointwiseDepthwiseOp(OpContext& ctx);

// The planner's kernel for a depthwise convolution over time of concat(before, transpose(frames)) along time
// (Planner::fuseCachedTimeConvs): "before" [N, C, Ta] and "frames" [N, Tb, C] read where they lie, "weight", "bias"
// and the rest the convolution's (Node::fusedSilu and outputPerm as for it), the weight's values read as "taps"
// [kW, C]; with "cut_begin" and "cut_end" (a
// slice_by_index's bounds, cutting the time axis only), that slice of the joined steps as a second result.
void cachedTimeConvOp(OpContext& ctx);

// The planner's kernel for softmax(x · y (+ sum) · factor) · values over batch entries (Planner::fuseAttentionHeads):
// "x", "y", "transpose_x" and "transpose_y" are the scores product's, "values" and "values_transpose" the second
// product's y and transpose_y, and "sum_x", "sum_y", "sum_transpose_x" and "sum_transpose_y", when present, those of
// a product of two values the scores are added to (then Node::fusedScale and fusedFactor may scale the sum). Each
// entry runs through all three on one thread, every value rounded as the matmul and softmax ops round it.
void attentionHeadsOp(OpContext& ctx);

// For a matmul of two values with a second product joined to it ("sum_x", "sum_y", "sum_transpose_x" and
// "sum_transpose_y": Planner::fuseProductPairs) whose y is a constant: Node::sumPanels, or null where the products
// would not read them (no bf16 products, or no AVX-512 BF16 here).
std::shared_ptr<const std::vector<std::uint16_t>> prepareSumPanels(OpContext& ctx);

// The planner's kernel for linear(act(linear(x, w1, hidden_bias)), w2, bias) (Planner::fuseFeedForwards), act
// relu or silu (Node::hiddenSilu), both weights prepared at load with integer products (Node::packedWeight,
// packedSecondWeight), with "residual" added as a linear adds it (Node::residualFactor): the bits of the three ops.
void feedForwardOp(OpContext& ctx);

// The planner's kernel for linears over integer weights whose inputs are all made before the first of them
// (Planner::joinReadyProducts, Node::joined): each result has the bits of its linear alone; the few-row products
// among them, and the rows the memos of many-row ones do not find, run as one loop of pieces.
void linearGroupOp(OpContext& ctx);

// The planner's kernel for reduce_max over the last axis of softmax over the last axis (Planner::fuseSoftmaxMaxima):
// "x" the softmax's fp32 input, "keep_dims" the reduce_max's. Each row's value has the bits of the two ops.
void softmaxMaxOp(OpContext& ctx);

// A linear with a weight prepared at load whose products run in integers, run for several predictions' contexts at
// once (Executable::predictBatch): every context's rows in one few-row product (rows read by all of them alike
// multiplied once), each row's result with the bits it has when the context runs alone. Returns false, having done
// nothing, for any other node or when the rows together are too many; the node then runs context by context.
bool linearTogether(std::vector<OpContext>& contexts);

// One step of an lstm's usual cell with both weights prepared at load for integer products (a decoder's), run for
// several predictions' contexts at once: every context's rows in one few-row product per weight, each row's result
// with the bits it has when the context runs alone (kept input products included). Returns false, having done
// nothing, for any other node or inputs, or when the rows together are too many.
bool lstmTogether(std::vector<OpContext>& contexts);

// An lstm's settings (direction, activations, clip, output_sequence) read from ctx's inputs, with the errors a
// prediction would give.
std::shared_ptr<const LstmSettings> prepareLstmSettings(OpContext& ctx);

// A slice_by_index's view of an x of shape `x` from ctx's constant parameters, with the errors a prediction would give.
std::shared_ptr<const SlicePlan> prepareSlice(OpContext& ctx, const Shape& x);

// The kernel of an op type, or null when the runtime has none.
Kernel findKernel(std::string_view type);
// Ops that must not be evaluated at load even when all their inputs are constant.
bool isStatefulOp(std::string_view type);

} // namespace coreml::mil
