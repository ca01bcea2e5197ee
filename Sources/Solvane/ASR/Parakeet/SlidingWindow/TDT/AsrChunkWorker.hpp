// What the long-audio chunk drivers need of a recognizer: one padded window through the model pipeline (a
// worker), and for the recognizer that owns the job also its configuration, model version, vocabulary and
// more workers over the same loaded models. AsrManager implements both; tests script them.
#pragma once

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrVocabulary.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.hpp"
#include "Solvane/Shared/CancellationError.hpp"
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

// One window of executeMLInferencesTogether: its samples (padded to the model window) and decoder state.
struct WindowJob {
    const std::vector<float>* audioSamples = nullptr;
    TdtDecoderState* decoderState = nullptr;
    WindowDecodeOptions options{};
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
    // Several windows, each with its own decoder state, with the results executeMLInferenceWithTimings gives
    // them one after another (here it runs them so, starting none once `stop` is requested: CancellationError);
    // a recognizer may decode them in step.
    virtual std::vector<WindowInferenceResult> executeMLInferencesTogether(const std::vector<WindowJob>& windows,
                                                                           std::stop_token stop = {}) {
        std::vector<WindowInferenceResult> results;
        results.reserve(windows.size());
        for (const WindowJob& window : windows) {
            if (stop.stop_requested()) throw CancellationError();
            results.push_back(executeMLInferenceWithTimings(*window.audioSamples, *window.decoderState,
                                                            window.options, stop));
        }
        return results;
    }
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
