#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsModel.hpp"

#include "Platform/CoreML/MLModel.hpp"

namespace solvane {

std::shared_ptr<CoreMLPocketTtsModel>
CoreMLPocketTtsModel::load(const std::filesystem::path& folder,
                           const coreml::MLModelConfiguration& configuration) {
    return std::make_shared<CoreMLPocketTtsModel>(coreml::MLModel::load(folder, configuration));
}

CoreMLPocketTtsModel::CoreMLPocketTtsModel(std::shared_ptr<coreml::MLModel> model)
    : model_(std::move(model)) {}

std::shared_ptr<coreml::MLFeatureProvider>
CoreMLPocketTtsModel::prediction(const coreml::MLFeatureProvider& inputs) const {
    return model_->prediction(inputs);
}

const coreml::MLModelDescription& CoreMLPocketTtsModel::modelDescription() const {
    return model_->modelDescription();
}

} // namespace solvane
