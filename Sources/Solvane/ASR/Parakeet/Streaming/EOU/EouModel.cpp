/*
 * Implements the Core ML–backed end-of-utterance model: `load` opens a compiled folder with the
 * given configuration and wraps it, and each prediction is forwarded unchanged to the wrapped
 * model.
 */
#include "Solvane/ASR/Parakeet/Streaming/EOU/EouModel.hpp"

#include "Platform/CoreML/MLModel.hpp"

namespace solvane {

std::shared_ptr<CoreMLEouModel> CoreMLEouModel::load(const std::filesystem::path& folder,
                                                     const coreml::MLModelConfiguration& configuration) {
    return std::make_shared<CoreMLEouModel>(coreml::MLModel::load(folder, configuration));
}

CoreMLEouModel::CoreMLEouModel(std::shared_ptr<coreml::MLModel> model) : model_(std::move(model)) {}

std::shared_ptr<coreml::MLFeatureProvider>
CoreMLEouModel::prediction(const coreml::MLFeatureProvider& inputs) {
    return model_->prediction(inputs);
}

} // namespace solvane
