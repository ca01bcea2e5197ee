// The model input of one LS-EEND step: serves the model's named inputs from reusable arrays and carries the
// output backings that make a prediction write "probs" and the six new state tensors straight into the
// arrays the next step reads. Not synchronised: its owner fills it and runs the prediction in turn.
#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Solvane/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Solvane/Diarizer/LS-EEND/LSEENDState.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace solvane {

class LSEENDInput : public coreml::MLFeatureProvider {
  public:
    // A zero state unless one is given. Allocation errors pass through and nothing is kept.
    explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    const LSEENDState& state() const { return state_; }
    // Replaces the six arrays; the next prediction writes into the new ones.
    void setState(LSEENDState state);
    void resetState() { state_.reset(); }

    const std::shared_ptr<coreml::MLMultiArray>& melFeatures() const { return melFeatures_; }   // [1, melFrames, nMels]
    const std::shared_ptr<coreml::MLMultiArray>& decoderMask() const { return decoderMask_; }   // [chunkSize]
    const std::shared_ptr<coreml::MLMultiArray>& outputProbs() const { return outputProbs_; }   // [1, chunkSize, maxSpeakers]
    const coreml::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }

    // Leading output rows of this chunk that are dropped.
    std::int64_t warmupFrames() const { return warmupFrames_; }
    void setWarmupFrames(std::int64_t frames) { warmupFrames_ = frames; }

    std::set<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

    // Copies the mask, then the features, into the input arrays. Without a warm-up count the mask's zeros
    // are counted. Throws LSEENDError::invalidInputSize on a count mismatch (after a bad feature count the
    // mask is already written).
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<std::int64_t> warmupFrames = std::nullopt);

  private:
    void repointOutputBackings();

    LSEENDState state_;
    std::shared_ptr<coreml::MLMultiArray> melFeatures_;
    std::shared_ptr<coreml::MLMultiArray> decoderMask_;
    std::shared_ptr<coreml::MLMultiArray> outputProbs_;
    coreml::MLPredictionOptions predictionOptions_;
    std::int64_t warmupFrames_ = 0;
};

// Copies `values` to the start of a dense float array; LSEENDError::invalidInputSize when the counts differ.
void loadDense(coreml::MLMultiArray& array, std::span<const float> values);

} // namespace solvane
