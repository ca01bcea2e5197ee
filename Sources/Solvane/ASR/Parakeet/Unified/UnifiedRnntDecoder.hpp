// Greedy transducer decoding for the unified model family: the prediction network ("decoder") and the
// single-step joint, with the network's LSTM state and last token carried from call to call, so a stream
// of windows decodes as one utterance. The stored state is always the input state of the last network
// run: each call begins by running the network once on (last token, state). A call that fails leaves the
// state as it was before the call. Not safe for concurrent use; one instance per recognizer.
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedModel.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace solvane {

class UnifiedRnntDecoder {
  public:
    struct Emission {
        std::int64_t token = 0; // never the blank
        std::int64_t frame = 0; // global encoder frame: local frame + the caller's offset
        float prob = 0;         // the joint's "token_prob", 0 when it gives none
        bool operator==(const Emission&) const = default;
    };

    // Zero state and the blank as the last token. Throws ASRError.processingFailed for a configuration
    // whose blank does not fit 32 bits or whose symbols per frame are negative.
    UnifiedRnntDecoder(std::shared_ptr<UnifiedModel> decoderModel,
                       std::shared_ptr<UnifiedModel> jointDecisionModel, UnifiedConfig config);

    void reset();

    // Decodes frames [lower, upper) of the encoder output [1, D, T] (any element type and strides).
    // Throws ASRError.processingFailed for a range outside 0..T, for missing decoder outputs ("Unified
    // decoder failed") or a missing "token_id" ("Unified joint decision missing token_id"), and passes
    // prediction errors on.
    std::vector<Emission> decode(const coreml::MLMultiArray& encoded, std::int64_t lower, std::int64_t upper,
                                 std::int64_t globalFrameOffset);

    const UnifiedConfig& config() const { return config_; }
    std::int32_t lastToken() const { return lastToken_; }
    const std::shared_ptr<coreml::MLMultiArray>& hState() const { return hState_; }
    const std::shared_ptr<coreml::MLMultiArray>& cState() const { return cState_; }

  private:
    struct DecoderStep {
        std::shared_ptr<coreml::MLMultiArray> output;
        std::shared_ptr<coreml::MLMultiArray> hOut;
        std::shared_ptr<coreml::MLMultiArray> cOut;
    };

    DecoderStep runDecoder(std::int32_t token, const std::shared_ptr<coreml::MLMultiArray>& h,
                           const std::shared_ptr<coreml::MLMultiArray>& c) const;
    static std::shared_ptr<coreml::MLMultiArray> zeroState(const UnifiedConfig& config);

    std::shared_ptr<UnifiedModel> decoderModel_;
    std::shared_ptr<UnifiedModel> jointDecisionModel_;
    UnifiedConfig config_;
    std::shared_ptr<coreml::MLMultiArray> hState_;
    std::shared_ptr<coreml::MLMultiArray> cState_;
    std::int32_t lastToken_;
};

} // namespace solvane
