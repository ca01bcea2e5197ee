// What the long-audio chunk drivers need of a recognizer: one padded window through the model pipeline (a
// worker), and for the recognizer that owns the job also its configuration, model version, vocabulary and
// more workers over the same loaded models. AsrManager implements both; tests script them.
#pragma once

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrVocabulary.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.hpp"
#include "Solvane/Shared/TokenLanguageFilter.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace solvane {

// Where a window lies on the global time line and what the decoder may record of it.
struct WindowDecodeOptions {
    std::optional<int> originalLength{};    // real samples at the window's start (default: all)
    std::optional<int> actualAudioFrames{}; // frames to decode (default: from the real samples)
    int contextFrameAdjustment = 0;
    bool isLastChunk = false;
    int globalFrameOffset = 0;
    std::optional<Language> language{};
    std::optional<int> emitTokensAfterGlobalFrame{};
    std::optional<int> initialTimeIndexOverride{};
};

struct WindowInferenceResult {
    TdtHypothesis hypothesis;
    int encoderSequenceLength = 0;
};

class AsrChunkWorker {
  public:
    virtual ~AsrChunkWorker() = default;
    // Runs one window (already padded to the model window) with the caller's decoder state. Runs one window
    // at a time per worker; throws CancellationError when `stop` is requested.
    virtual WindowInferenceResult executeMLInferenceWithTimings(const std::vector<float>& audioSamples,
                                                                TdtDecoderState& decoderState,
                                                                const WindowDecodeOptions& options,
                                                                std::stop_token stop = {}) = 0;
};

class AsrChunkHost : public AsrChunkWorker {
  public:
    virtual ASRConfig chunkConfig() const = 0;
    // The installed bundle's version; none without a bundle.
    virtual std::optional<AsrModelVersion> chunkModelVersion() const = 0;
    virtual AsrVocabulary chunkVocabulary() const = 0;
    // `count` new workers over the same loaded models; none when no bundle is installed.
    virtual std::optional<std::vector<std::shared_ptr<AsrChunkWorker>>> makeWorkers(int count) = 0;
};

} // namespace solvane
