// The one call the unified recognizers and their decoder make of a model: a prediction from named inputs
// to named outputs. The compiled Core ML folder is the real implementation; a test may wrap one to record
// its calls or to fail at a chosen call.
#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>

namespace coreml {
class MLModel;
}

namespace solvane {

class UnifiedModel {
  public:
    virtual ~UnifiedModel() = default;
    // Runs the model once with default prediction options. Throws the runtime's errors.
    virtual std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& inputs) = 0;
};

// A compiled model folder behind the interface. Loading throws the runtime's errors.
class CoreMLUnifiedModel final : public UnifiedModel {
  public:
    static std::shared_ptr<CoreMLUnifiedModel> load(const std::filesystem::path& folder,
                                                    const coreml::MLModelConfiguration& configuration);
    explicit CoreMLUnifiedModel(std::shared_ptr<coreml::MLModel> model) : model_(std::move(model)) {}

    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& inputs) override;
    const std::shared_ptr<coreml::MLModel>& model() const { return model_; }

  private:
    std::shared_ptr<coreml::MLModel> model_;
};

// The models one recognizer loads: encoder, prediction network and single-step joint.
struct UnifiedModels {
    std::shared_ptr<UnifiedModel> encoder;
    std::shared_ptr<UnifiedModel> decoder;
    std::shared_ptr<UnifiedModel> jointDecision;
};

} // namespace solvane
