/*
 * Implements the model interface in two ways. The base class's stateful calls always throw
 * processingFailed, so only an override supports state. CoreMLPocketTtsModel forwards every call
 * to one loaded Core ML model that it shares ownership of.
 */
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsModel.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"

namespace solvane {

// This is the default for models with no state. The state engine's constructor calls makeState on
// its generate model, so a stateless model given to it fails when the engine is built.
std::shared_ptr<coreml::MLState> PocketTtsModel::makeState() const {
    throw PocketTTSError::processingFailed("PocketTTS model has no state");
}

std::shared_ptr<coreml::MLFeatureProvider>
PocketTtsModel::statefulPrediction(const coreml::MLFeatureProvider&, coreml::MLState&) const {
    throw PocketTTSError::processingFailed("PocketTTS model has no state");
}

std::shared_ptr<CoreMLPocketTtsModel>
CoreMLPocketTtsModel::load(const std::filesystem::path& folder,
                           const coreml::MLModelConfiguration& configuration) {
    // Loads the folder with the given configuration and wraps the result. A load error propagates
    // before any wrapper exists.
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

std::shared_ptr<coreml::MLState> CoreMLPocketTtsModel::makeState() const {
    return model_->makeState();
}

std::shared_ptr<coreml::MLFeatureProvider>
CoreMLPocketTtsModel::statefulPrediction(const coreml::MLFeatureProvider& inputs,
                                         coreml::MLState& state) const {
    // The state overload reads and updates `state` in place, so each call that continues a
    // sequence must be given the same state.
    return model_->prediction(inputs, state);
}

} // namespace solvane
