// The inputs of the three unified models as feature providers. Each answers exactly its own input names
// and nothing else, so a model that declares another name is told by the runtime that an input is missing
// rather than being fed a wrong array.
#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"

namespace solvane {

// Encoder: "mel" and "mel_length".
class UnifiedEncoderFeatureProvider final : public coreml::MLFeatureProvider {
  public:
    UnifiedEncoderFeatureProvider(coreml::MLFeatureValue mel, coreml::MLFeatureValue melLength)
        : mel_(std::move(mel)), melLength_(std::move(melLength)) {}
    std::set<std::string> featureNames() const override { return {"mel", "mel_length"}; }
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

  private:
    coreml::MLFeatureValue mel_;
    coreml::MLFeatureValue melLength_;
};

// Prediction network: "targets", "target_length", "h_in" and "c_in".
class UnifiedDecoderFeatureProvider final : public coreml::MLFeatureProvider {
  public:
    UnifiedDecoderFeatureProvider(coreml::MLFeatureValue hIn, coreml::MLFeatureValue cIn,
                                  coreml::MLFeatureValue targets, coreml::MLFeatureValue targetLength)
        : hIn_(std::move(hIn)), cIn_(std::move(cIn)), targets_(std::move(targets)),
          targetLength_(std::move(targetLength)) {}
    std::set<std::string> featureNames() const override {
        return {"targets", "target_length", "h_in", "c_in"};
    }
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

  private:
    coreml::MLFeatureValue hIn_;
    coreml::MLFeatureValue cIn_;
    coreml::MLFeatureValue targets_;
    coreml::MLFeatureValue targetLength_;
};

// Single-step joint: "encoder_step" and "decoder_step".
class UnifiedJointDecisionFeatureProvider final : public coreml::MLFeatureProvider {
  public:
    UnifiedJointDecisionFeatureProvider(coreml::MLFeatureValue encoderStep,
                                        coreml::MLFeatureValue decoderStep)
        : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}
    std::set<std::string> featureNames() const override { return {"encoder_step", "decoder_step"}; }
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

  private:
    coreml::MLFeatureValue encoderStep_;
    coreml::MLFeatureValue decoderStep_;
};

} // namespace solvane
