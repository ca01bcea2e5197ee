/*
 * Loads a compiled Core ML folder with the given configuration and passes each prediction to it
 * unchanged.
 */
#include "Solvane/ASR/Parakeet/Unified/UnifiedModel.hpp"

#include "Platform/CoreML/MLModel.hpp"

namespace solvane {

std::shared_ptr<CoreMLUnifiedModel>
CoreMLUnifiedModel::load(const std::filesystem::path& folder,
                         const coreml::MLModelConfiguration& configuration) {
    // If loading throws, the error propagates and no wrapper is made.
    return std::make_shared<CoreMLUnifiedModel>(coreml::MLModel::load(folder, configuration));
}

std::shared_ptr<coreml::MLFeatureProvider>
CoreMLUnifiedModel::prediction(const coreml::MLFeatureProvider& inputs) {
    return model_->prediction(inputs);
}

} // namespace solvane
