// What the Cohere pipeline asks of its encoder and decoder: the declared inputs and one prediction from named
// inputs to named outputs. The compiled Core ML model is the real implementation; tests that are about the
// decoding loop's own logic (exact inputs of every step, the arrays handed back) script their own.
// A loaded model is immutable and may be shared between pipelines.
#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLModelDescription.hpp"

#include <filesystem>
#include <memory>

namespace coreml {
class MLModel;
}

namespace solvane {

class CohereModel {
  public:
    virtual ~CohereModel() = default;
    virtual const coreml::MLModelDescription& modelDescription() const = 0;
    // Runs the model once with default prediction options. Throws the runtime's errors.
    virtual std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& inputs) const = 0;
};

// A compiled model folder behind the interface.
class CoreMLCohereModel final : public CohereModel {
  public:
    // Throws the runtime's load errors.
    static std::shared_ptr<CoreMLCohereModel> load(const std::filesystem::path& folder,
                                                   const coreml::MLModelConfiguration& configuration);
    explicit CoreMLCohereModel(std::shared_ptr<coreml::MLModel> model);

    const coreml::MLModelDescription& modelDescription() const override;
    std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& inputs) const override;

  private:
    std::shared_ptr<coreml::MLModel> model_;
};

} // namespace solvane
