// One function of a loaded ML Program, planned for execution: constants resolved (weights read from the
// blob files), constant-only subgraphs evaluated, variables numbered, each intermediate freed after its last use.
// Immutable after load; predict() may run concurrently.
#pragma once

#include "Platform/CoreML/MIL/OpContext.hpp"
#include "Platform/CoreML/MIL/Program.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLModelDescription.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/CoreML/MLState.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace coreml {
class MemoryBudget;
}

namespace coreml::mil {

class Executable {
public:
    static std::shared_ptr<const Executable> load(const std::filesystem::path& folder,
                                                  const MLModelConfiguration& configuration);

    const MLModelDescription& description() const { return description_; }
    std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input, MLState* state,
                                               const MLPredictionOptions& options) const;
    // One prediction per input, as predict() would make each. Where the function allows it (see batchable_) the
    // inputs run together node by node, and a linear or an lstm step whose weight products run in integers takes
    // every input's rows in one few-row product: each row's result has the bits it has alone, and the weight is
    // read once for all of them. Output backings are not used.
    std::vector<std::shared_ptr<MLFeatureProvider>> predictBatch(const std::vector<const MLFeatureProvider*>& inputs,
                                                                 const MLPredictionOptions& options) const;
    // Whether predictBatch runs its inputs together (else one by one, at the cost of a prediction each).
    bool batchesTogether() const { return batchable_; }
    std::shared_ptr<MLState> makeState() const;

    std::size_t nodeCount() const { return nodes_.size(); }
    // Bytes the constants take as held in memory: prepared weights in their stored form, other constants widened.
    std::size_t weightBytes() const;

    struct Param {
        std::string name;
        ValueType type;
        std::int32_t slot = -1;
        bool isState = false;
        const MLFeatureDescription* description = nullptr; // in description_, set once it is complete (not states)
        // The dimensions the value is bound with: a reshape that was its only reader (Planner::foldInputReshapes).
        // Empty: as given.
        Shape boundShape;
    };
    struct Output {
        std::string name;
        Ref ref;
        DType dtype = DType::fp32;
        MLMultiArrayDataType arrayType = MLMultiArrayDataType::float32; // of a new array made for it
    };

private:
    friend class Planner;
    // predict()'s steps: the inputs bound to their slots (`state` then points at the state used, which
    // `temporaryState` holds when the caller gave none), and the outputs made from the slots.
    void bindInputs(const MLFeatureProvider& input, MLState*& state, const MLPredictionOptions& options,
                    std::vector<Tensor>& vars, std::vector<std::shared_ptr<void>>& loans,
                    std::shared_ptr<MLState>& temporaryState) const;
    std::shared_ptr<MLFeatureProvider> makeOutputs(const std::vector<Tensor>& vars, const MLPredictionOptions& options,
                                                   const MemoryBudget& budget) const;

    MLModelDescription description_;
    std::vector<Param> params_;
    std::vector<Output> outputs_;
    std::vector<Node> nodes_;
    std::vector<Tensor> consts_;
    std::int32_t varCount_ = 0;
    // predictBatch may run inputs together: no states, no nested blocks, no random op drawing its seed, and a
    // linear or an lstm over integer products.
    bool batchable_ = false;
    std::uint64_t memoryBudget_ = 0; // bytes, from the configuration
    bool describeOnly_ = false;      // loaded to be described: nothing to run
    mutable SeedSequence seeds_;     // random ops without a fixed seed
    // The slots of a prediction that has ended, empty, for the next one to take (one set; a prediction that finds
    // none makes its own). A model run once a token would otherwise make and free a block of slots each time, and
    // malloc answers a block of that size by sorting all the small blocks freed since.
    struct SpareSlots {
        std::atomic<std::vector<Tensor>*> held{nullptr};
        ~SpareSlots() { delete held.load(); }
    };
    std::unique_ptr<SpareSlots> spareSlots_ = std::make_unique<SpareSlots>();
};

MLMultiArrayDataType arrayTypeFor(DType dtype);

} // namespace coreml::mil
