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

} // namespace solvane
