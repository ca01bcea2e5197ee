// What the sliding-window recognizer needs of a batch TDT recognizer: loading and releasing models, one
// padded window through the model pipeline with a caller's decoder state, and the per-window helpers (frame
// alignment, overlap removal, text, token timings, confidence). AsrManagerWindowRecognizer is the real one;
// tests script the pipeline to see exact call sequences and failures.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace solvane {

class SlidingWindowRecognizer {
  public:
    virtual ~SlidingWindowRecognizer() = default;

    virtual void loadModels(const AsrModels& models) = 0;
    // Drops the models; the recognizer stays usable for text of tokens already decoded.
    virtual void cleanup() = 0;
    // The decoder layers of the installed model version; 2 without models.
    virtual int decoderLayerCount() const = 0;
    virtual int sampleRate() const = 0;

    virtual AsrManager::FrameAlignedAudio frameAlignedAudio(const std::vector<float>& samples,
                                                            bool allowAlignment) const = 0;
    // One window already padded to 240,000 samples. Throws CancellationError once `stop` is requested.
    virtual WindowInferenceResult executeMLInferenceWithTimings(const std::vector<float>& paddedSamples,
                                                                TdtDecoderState& decoderState,
                                                                const WindowDecodeOptions& options,
                                                                std::stop_token stop) = 0;
    virtual AsrManager::DedupResult removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                 const std::vector<int>& current,
                                                                 int maxOverlap) const = 0;
    virtual std::string convertTokensToText(const std::vector<int>& ids) const = 0;
    virtual std::vector<TokenTiming> createTokenTimings(const std::vector<int>& ids,
                                                        const std::vector<int>& frames,
                                                        const std::vector<float>& confidences) const = 0;
    virtual float calculateConfidence(int tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const = 0;
};

// The sliding-window calls over an AsrManager, one per recognizer.
class AsrManagerWindowRecognizer : public SlidingWindowRecognizer {
  public:
    explicit AsrManagerWindowRecognizer(std::shared_ptr<AsrManager> manager) : manager_(std::move(manager)) {}

    void loadModels(const AsrModels& models) override { manager_->loadModels(models); }
    void cleanup() override { manager_->cleanup(); }
    int decoderLayerCount() const override { return manager_->decoderLayerCount(); }
    int sampleRate() const override { return manager_->config().sampleRate; }

    AsrManager::FrameAlignedAudio frameAlignedAudio(const std::vector<float>& samples,
                                                    bool allowAlignment) const override {
        return AsrManager::frameAlignedAudio(samples, allowAlignment);
    }
    WindowInferenceResult executeMLInferenceWithTimings(const std::vector<float>& paddedSamples,
                                                        TdtDecoderState& decoderState,
                                                        const WindowDecodeOptions& options,
                                                        std::stop_token stop) override {
        return manager_->executeMLInferenceWithTimings(paddedSamples, decoderState, options, stop);
    }
    AsrManager::DedupResult removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                         const std::vector<int>& current,
                                                         int maxOverlap) const override {
        return manager_->removeDuplicateTokenSequence(previous, current, maxOverlap);
    }
    std::string convertTokensToText(const std::vector<int>& ids) const override {
        return manager_->convertTokensToText(ids);
    }
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& ids, const std::vector<int>& frames,
                                                const std::vector<float>& confidences) const override {
        return manager_->createTokenTimings(ids, frames, confidences, {});
    }
    float calculateConfidence(int tokenCount, bool isEmpty,
                              const std::vector<float>& tokenConfidences) const override {
        return manager_->calculateConfidence(tokenCount, isEmpty, tokenConfidences);
    }

    AsrManager& manager() { return *manager_; }

  private:
    std::shared_ptr<AsrManager> manager_;
};

} // namespace solvane
