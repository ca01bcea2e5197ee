// The one call the end-of-utterance recognizer and its decoder make of a model: a prediction from named
// inputs to named outputs. The compiled Core ML folder is the real implementation; a test may wrap one to
// fail at a chosen call.
#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>

namespace coreml {
class MLModel;
}

namespace solvane {

class EouModel {
  public:
    virtual ~EouModel() = default;
    // Runs the model once with default prediction options. Throws the runtime's errors.
    virtual std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& inputs) = 0;
};

// A compiled model folder behind the interface. Loading throws the runtime's errors.
class CoreMLEouModel final : public EouModel {
  public:
    static std::shared_ptr<CoreMLEouModel> load(const std::filesystem::path& folder,
                                                const coreml::MLModelConfiguration& configuration);
    explicit CoreMLEouModel(std::shared_ptr<coreml::MLModel> model);

    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& inputs) override;

  private:
    std::shared_ptr<coreml::MLModel> model_;
};

// The models of one loaded folder: encoder, prediction and joint networks, and the optional fused
// prediction-and-joint network.
struct EouModels {
    std::shared_ptr<EouModel> streamingEncoder;
    std::shared_ptr<EouModel> decoder;
    std::shared_ptr<EouModel> joint;
    std::shared_ptr<EouModel> fused;
};

} // namespace solvane
