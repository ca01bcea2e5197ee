/*
 * Answers each model input by exact name from the values the provider was built with.
 */
#include "Solvane/ASR/Parakeet/Unified/UnifiedFeatureProviders.hpp"

namespace solvane {

// The names checked in each lookup must stay the same set as featureNames() in the header, or the
// runtime is told of a name that has no value.
std::optional<coreml::MLFeatureValue>
UnifiedEncoderFeatureProvider::featureValue(const std::string& name) const {
    if (name == "mel") return mel_;
    if (name == "mel_length") return melLength_;
    return std::nullopt;
}

std::optional<coreml::MLFeatureValue>
UnifiedDecoderFeatureProvider::featureValue(const std::string& name) const {
    if (name == "targets") return targets_;
    if (name == "target_length") return targetLength_;
    if (name == "h_in") return hIn_;
    if (name == "c_in") return cIn_;
    return std::nullopt;
}

std::optional<coreml::MLFeatureValue>
UnifiedJointDecisionFeatureProvider::featureValue(const std::string& name) const {
    if (name == "encoder_step") return encoderStep_;
    if (name == "decoder_step") return decoderStep_;
    return std::nullopt;
}

} // namespace solvane
