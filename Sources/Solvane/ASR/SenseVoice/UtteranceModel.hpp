// The one thing the SenseVoice and Paraformer recognizers ask of each of their models: a prediction from
// named inputs to named outputs. A compiled Core ML model is the real implementation; tests that are about
// the recognizers' own logic (exact inputs, malformed outputs) script their own. A loaded model is
// immutable and may be shared by several recognizers and threads.
#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"

#include <memory>

namespace solvane {

class UtteranceModel {
  public:
    virtual ~UtteranceModel() = default;
    // Runs the model once with default prediction options. Throws the runtime's errors.
    virtual std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& inputs) const = 0;
};

// A loaded compiled Core ML model behind the interface; its configuration records the compute units.
class CoreMLUtteranceModel final : public UtteranceModel {
  public:
    explicit CoreMLUtteranceModel(std::shared_ptr<coreml::MLModel> model) : model_(std::move(model)) {}

    std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& inputs) const override {
        return model_->prediction(inputs);
    }
    const std::shared_ptr<coreml::MLModel>& model() const { return model_; }

  private:
    std::shared_ptr<coreml::MLModel> model_;
};

} // namespace solvane
