// The joint model's input, made once per decoding call over the two step arrays that the decoder rewrites in
// place before every joint evaluation.
#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"

#include <memory>

namespace solvane {

class ReusableJointInputProvider : public coreml::MLFeatureProvider {
  public:
    ReusableJointInputProvider(std::shared_ptr<coreml::MLMultiArray> encoderStep,
                               std::shared_ptr<coreml::MLMultiArray> decoderStep)
        : encoderStep(std::move(encoderStep)), decoderStep(std::move(decoderStep)) {}

    std::set<std::string> featureNames() const override { return {"encoder_step", "decoder_step"}; }
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override {
        if (name == "encoder_step") return coreml::MLFeatureValue(encoderStep);
        if (name == "decoder_step") return coreml::MLFeatureValue(decoderStep);
        return std::nullopt;
    }

    const std::shared_ptr<coreml::MLMultiArray> encoderStep;
    const std::shared_ptr<coreml::MLMultiArray> decoderStep;
};

} // namespace solvane
