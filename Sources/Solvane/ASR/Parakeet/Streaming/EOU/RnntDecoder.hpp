// The greedy transducer decoder of the end-of-utterance recognizer. It walks the encoder frames of one
// window, runs the prediction and joint networks (or one fused network) step by step, emits at most two
// tokens per frame and stops the window at the end-of-utterance token. The prediction network's state and
// the last token carry over from window to window; a call changes them only when it succeeds, so a failed
// window can be decoded again from the same starting point. Not thread-safe: its owner serialises calls.
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EOU/DecodeResult.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EOU/EouModel.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace solvane {

class RnntDecoder {
  public:
    static constexpr std::int32_t blankId = 1026;
    static constexpr std::int32_t eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr int hiddenSize = 640;
    static constexpr int layers = 1;

    // `fusedModel` may be null; when given, every step runs it instead of the other two.
    RnntDecoder(std::shared_ptr<EouModel> decoderModel, std::shared_ptr<EouModel> jointModel,
                std::shared_ptr<EouModel> fusedModel = nullptr);

    // Zero state and the blank as the last token.
    void resetState();

    // Decodes frames [skipFrames, min(T, validOutLen)) of an encoder output [1, D, T] (any element type and
    // strides). `timeOffset` has no effect. Throws RnntDecoderError for a missing or unreadable output and
    // passes prediction errors on; the state is then as before the call.
    DecodeResult decodeWithEOU(const coreml::MLMultiArray& encoderOutput, int timeOffset, int skipFrames,
                               std::optional<int> validOutLen);

    const std::shared_ptr<coreml::MLMultiArray>& hState() const { return hState_; }
    const std::shared_ptr<coreml::MLMultiArray>& cState() const { return cState_; }
    std::int32_t lastToken() const { return lastToken_; }
    bool usesFusedModel() const { return fusedModel_ != nullptr; }

  private:
    struct State {
        std::shared_ptr<coreml::MLMultiArray> h, c;
        std::int32_t lastToken = blankId;
    };
    struct StepResult {
        std::int32_t token = blankId;
        std::shared_ptr<coreml::MLMultiArray> h, c;
    };

    StepResult runReferenceStep(const State& state, const std::shared_ptr<coreml::MLMultiArray>& encoderStep);
    StepResult runFusedStep(const State& state, const std::shared_ptr<coreml::MLMultiArray>& encoderStep);

    std::shared_ptr<EouModel> decoderModel_;
    std::shared_ptr<EouModel> jointModel_;
    std::shared_ptr<EouModel> fusedModel_;
    std::shared_ptr<coreml::MLMultiArray> hState_;
    std::shared_ptr<coreml::MLMultiArray> cState_;
    std::int32_t lastToken_ = blankId;
};

} // namespace solvane
