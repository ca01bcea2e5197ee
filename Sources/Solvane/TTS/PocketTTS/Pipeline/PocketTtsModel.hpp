// What the PocketTTS pipeline asks of each of its models: a prediction from named inputs to named outputs,
// and the description whose output shapes tell which output is which. The compiled Core ML model is the real
// implementation; tests about the pipeline's own logic (call sequences, failures at a given call) script
// theirs.
#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLModelDescription.hpp"
#include "Platform/CoreML/MLState.hpp"

#include <filesystem>
#include <memory>

namespace coreml {
class MLModel;
}

namespace solvane {

class PocketTtsModel {
  public:
    virtual ~PocketTtsModel() = default;
    // Runs the model once with default prediction options. Throws the runtime's errors.
    virtual std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& inputs) const = 0;
    virtual const coreml::MLModelDescription& modelDescription() const = 0;
    // Stateful models only (the functions of the stateful flow-LM): a fresh zero state, and a prediction that
    // reads and writes it. The defaults throw PocketTTSError.processingFailed.
    virtual std::shared_ptr<coreml::MLState> makeState() const;
    virtual std::shared_ptr<coreml::MLFeatureProvider>
    statefulPrediction(const coreml::MLFeatureProvider& inputs, coreml::MLState& state) const;
};

// A compiled Core ML model folder behind the interface. Loading throws the runtime's errors.
class CoreMLPocketTtsModel final : public PocketTtsModel {
  public:
    static std::shared_ptr<CoreMLPocketTtsModel> load(const std::filesystem::path& folder,
                                                      const coreml::MLModelConfiguration& configuration = {});
    explicit CoreMLPocketTtsModel(std::shared_ptr<coreml::MLModel> model);

    std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& inputs) const override;
    const coreml::MLModelDescription& modelDescription() const override;
    std::shared_ptr<coreml::MLState> makeState() const override;
    std::shared_ptr<coreml::MLFeatureProvider> statefulPrediction(const coreml::MLFeatureProvider& inputs,
                                                                  coreml::MLState& state) const override;
    const std::shared_ptr<coreml::MLModel>& model() const { return model_; }

  private:
    std::shared_ptr<coreml::MLModel> model_;
};

} // namespace solvane
