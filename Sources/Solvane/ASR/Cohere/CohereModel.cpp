/*
 * Adapts a loaded Core ML model to the CohereModel interface: load() opens a compiled folder and
 * wraps the model in a shared pointer, and the description and prediction calls forward to it
 * unchanged.
 */
#include "Solvane/ASR/Cohere/CohereModel.hpp"

#include "Platform/CoreML/MLModel.hpp"

namespace solvane {

std::shared_ptr<CoreMLCohereModel>
CoreMLCohereModel::load(const std::filesystem::path& folder,
                        const coreml::MLModelConfiguration& configuration) {
    return std::make_shared<CoreMLCohereModel>(coreml::MLModel::load(folder, configuration));
}

// The model is held through shared ownership, so several wrappers may hold the same model.
CoreMLCohereModel::CoreMLCohereModel(std::shared_ptr<coreml::MLModel> model) : model_(std::move(model)) {}

const coreml::MLModelDescription& CoreMLCohereModel::modelDescription() const {
    return model_->modelDescription();
}

std::shared_ptr<coreml::MLFeatureProvider>
CoreMLCohereModel::prediction(const coreml::MLFeatureProvider& inputs) const {
    return model_->prediction(inputs);
}

} // namespace solvane
