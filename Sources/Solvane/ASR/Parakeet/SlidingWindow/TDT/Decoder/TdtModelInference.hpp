// The decoder's model helpers: one joint evaluation at one encoder frame with prepared buffers, the
// decoder projection brought into the joint's [1, 640, 1] layout, and the optional top-K outputs.
// The prediction options are shared by every decoder and joint run of one decoding call.
#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtJointDecision.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace solvane {

struct TdtModelInference {
    enum class Stage { decoder, joint };

    coreml::MLPredictionOptions predictionOptions;
    // Called before every decoder and joint prediction of the decoding call, on its thread (to count or
    // trace the model runs; it may request a stop of the call's token). Empty: nothing is called.
    std::function<void(Stage)> beforePrediction;

    // Copies a decoder projection ([1, 640, 1] or [1, 1, 640], any non-negative strides; axis 2 wins when
    // both are 640) into `destination` (Float32 [1, 640, 1]), or into a new aligned array when none is
    // given, and returns it. Throws ASRError.processingFailed for any other shape or type.
    std::shared_ptr<coreml::MLMultiArray>
    normalizeDecoderProjection(const coreml::MLMultiArray& projection,
                               std::shared_ptr<coreml::MLMultiArray> destination = nullptr) const;

    // One joint evaluation at frame `timeIndex`: copies the frame into the encoder step, predicts into the
    // three one-element backings and reads the decision (and the top-K pair when asked for). Prediction
    // errors pass through; missing or malformed outputs throw ASRError.processingFailed.
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, int timeIndex,
                                      const coreml::MLMultiArray& preparedDecoderStep,
                                      const coreml::MLModel& model, coreml::MLMultiArray& encoderStep,
                                      float* encoderDestPtr, std::int64_t encoderDestStride,
                                      const ReusableJointInputProvider& inputProvider,
                                      const std::shared_ptr<coreml::MLMultiArray>& tokenIdBacking,
                                      const std::shared_ptr<coreml::MLMultiArray>& tokenProbBacking,
                                      const std::shared_ptr<coreml::MLMultiArray>& durationBacking,
                                      bool needsTopK);

    // The joint's decision read from its outputs (the part of runJointPrepared after the prediction).
    static TdtJointDecision readJointDecision(const coreml::MLFeatureProvider& output, bool needsTopK);

    // The named Int32 / Float32 output as a list, none when it is missing; another type throws
    // "Expected Int32 for <key>, got <raw type>".
    static std::optional<std::vector<int>> extractInt32Array(const coreml::MLFeatureProvider& from,
                                                             const std::string& key);
    static std::optional<std::vector<float>> extractFloat32Array(const coreml::MLFeatureProvider& from,
                                                                 const std::string& key);
};

} // namespace solvane
