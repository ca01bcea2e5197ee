// Load-time preparation of the constant weights of linear, matmul and conv nodes (PackedWeight), from what the planner
// knows of a constant: its bytes still in the weight file, the constexpr op that would expand it, or its value.
#pragma once

#include "Platform/CoreML/MIL/BlobStorage.hpp"
#include "Platform/CoreML/MIL/OpContext.hpp"
#include "Platform/CoreML/MIL/PackedWeight.hpp"

#include <memory>
#include <utility>

namespace coreml::mil {

class PanelArena;

class ConstantSource {
public:
    virtual ~ConstantSource() = default;
    // The constant's value, read or computed now if it was not yet.
    virtual const Tensor& value(Ref ref) = 0;
    // Its bytes in the weight file while it has not been read, else null.
    virtual const StoredBlob* stored(Ref ref) = 0;
    // The load-time op (a constexpr_* expansion) whose result it is while that op has not run, else null.
    virtual const Node* producer(Ref ref) = 0;
    // Its shape, without reading it.
    virtual Shape shape(Ref ref) = 0;
};

// The input of a linear or matmul node that a packed weight replaces, or null for other nodes and for weights
// that are not load-time constants of rank 2; of a conv node with one group, its constant 1-D or 2-D kernel.
const NodeArg* packableWeightArg(const Node& node, ConstantSource& consts);

// The inputs of a one-direction lstm node that packed weights replace, weight_ih then weight_hh, when both are
// load-time constants of rank 2; nulls otherwise.
std::pair<const NodeArg*, const NodeArg*> packableRecurrentArgs(const Node& node, ConstantSource& consts);

// The node's weight prepared for weightProduct, or null when the node keeps its dense path (a form without a
// kernel, a transposed compressed weight, parameters the expansion op would reject). With `int8Arithmetic`, a
// weight of signed 8-bit codes with one scale and offset per row is set up for integer products; given `panels`,
// its reordered codes are made when that arena is filled (all of a model's at once), and the weight must not be
// used before. `arg` names the input to prepare (an lstm's weights); by default packableWeightArg's.
std::shared_ptr<const PackedWeight> packNodeWeight(const Node& node, ConstantSource& consts, bool int8Arithmetic = false,
                                                   PanelArena* panels = nullptr, const NodeArg* arg = nullptr);

// fp32 or fp16 rows (rowBytes the row's length) stored again as fp32Panels / fp16Panels, in a buffer of the weight's
// own; mapped rows are given back.
void intoColumnPanels(PackedWeight& w);
// The same, the panels placed in `arena` and written when it is filled (with the model's other reordered weights,
// by all threads), the rows given back then; `w` has no data until that fill.
void intoColumnPanels(std::shared_ptr<PackedWeight> w, PanelArena& arena);

} // namespace coreml::mil
