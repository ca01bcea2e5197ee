/*
 * Adapts a loaded Core ML model to the NemotronModel interface, and gives the interface a
 * sequential default for several inputs.
 */
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronModel.hpp"

#include "Platform/CoreML/MLModel.hpp"

namespace solvane {

std::shared_ptr<CoreMLNemotronModel> CoreMLNemotronModel::load(const std::filesystem::path& folder,
                                                               const coreml::MLModelConfiguration& configuration) {
    return std::make_shared<CoreMLNemotronModel>(coreml::MLModel::load(folder, configuration));
}

CoreMLNemotronModel::CoreMLNemotronModel(std::shared_ptr<coreml::MLModel> model) : model_(std::move(model)) {}

std::shared_ptr<coreml::MLFeatureProvider> CoreMLNemotronModel::prediction(const coreml::MLFeatureProvider& inputs) {
    return model_->prediction(inputs);
}

std::vector<std::shared_ptr<coreml::MLFeatureProvider>>
NemotronModel::predictions(const std::vector<std::shared_ptr<coreml::MLFeatureProvider>>& inputs) {
    std::vector<std::shared_ptr<coreml::MLFeatureProvider>> results;
    results.reserve(inputs.size());
    // Calls the virtual prediction once per input, in order, so a scripted model's single
    // predictions also serve batches. A throw stops the loop and discards the earlier results.
    for (const auto& input : inputs) results.push_back(prediction(*input));
    return results;
}

std::vector<std::shared_ptr<coreml::MLFeatureProvider>>
CoreMLNemotronModel::predictions(const std::vector<std::shared_ptr<coreml::MLFeatureProvider>>& inputs) {
    // Wraps the inputs in one batch provider and reads the results back by index, from 0 to count
    // - 1.
    const auto results = model_->predictions(coreml::MLArrayBatchProvider(inputs));
    std::vector<std::shared_ptr<coreml::MLFeatureProvider>> out;
    out.reserve(results->count());
    for (std::size_t i = 0; i < results->count(); ++i) out.push_back(results->features(i));
    return out;
}

// Forwarded to the runtime model's own answer.
bool CoreMLNemotronModel::batchesTogether() const { return model_->predictsBatchesTogether(); }

} // namespace solvane
