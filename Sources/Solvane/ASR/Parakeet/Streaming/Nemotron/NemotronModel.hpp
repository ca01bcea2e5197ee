// The one thing the English streaming recognizer asks of each of its models: a prediction from named
// inputs to named outputs. The compiled Core ML model is the real implementation; tests that are about
// the recognizer's own logic (exact call sequences, failures at a given step) script their own.
#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <vector>

namespace coreml {
class MLModel;
}

namespace solvane {

class NemotronModel {
public:
    virtual ~NemotronModel() = default;
    // Runs the model once with default prediction options. Throws the runtime's errors.
    virtual std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& inputs) = 0;
    // One prediction per input, in order; by default one after the other.
    virtual std::vector<std::shared_ptr<coreml::MLFeatureProvider>>
    predictions(const std::vector<std::shared_ptr<coreml::MLFeatureProvider>>& inputs);
    // Whether predictions() of several inputs costs less than a prediction each; by default not.
    virtual bool batchesTogether() const { return false; }
};

// A compiled Core ML model folder behind the interface. Loading throws the runtime's errors.
class CoreMLNemotronModel final : public NemotronModel {
public:
    static std::shared_ptr<CoreMLNemotronModel> load(const std::filesystem::path& folder,
                                                     const coreml::MLModelConfiguration& configuration);
    explicit CoreMLNemotronModel(std::shared_ptr<coreml::MLModel> model);

    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& inputs) override;
    // As a batch of the runtime's, which runs the inputs together where the model allows it.
    std::vector<std::shared_ptr<coreml::MLFeatureProvider>>
    predictions(const std::vector<std::shared_ptr<coreml::MLFeatureProvider>>& inputs) override;
    bool batchesTogether() const override;
    const std::shared_ptr<coreml::MLModel>& model() const { return model_; }

private:
    std::shared_ptr<coreml::MLModel> model_;
};

// The models of one English bundle. Decoder and joint are always required; the fused decoder-joint,
// when present, takes over decoding.
struct NemotronModels {
    std::shared_ptr<NemotronModel> encoder;
    std::shared_ptr<NemotronModel> decoder;
    std::shared_ptr<NemotronModel> joint;
    std::shared_ptr<NemotronModel> decoderJoint;
};

} // namespace solvane
