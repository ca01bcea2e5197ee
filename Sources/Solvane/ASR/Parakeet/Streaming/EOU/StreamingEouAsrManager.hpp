// The end-of-utterance streaming recognizer: a cache-aware streaming transducer that reports text and the
// moment the speaker stopped. Audio of any format is converted to 16 kHz mono, cut into overlapping windows
// (StreamingChunkSize) and decoded window by window; a window that reports the end-of-utterance token
// without text starts a candidate, and enough stream time of such windows (the debounce) confirms it, once
// per stream. One operation at a time: every public operation holds the recognizer's recursive lock for its
// whole duration; the partial and end-of-utterance callbacks run inside it, on the calling thread, and may
// read the recognizer back. A window changes the stream state only when it is decoded whole.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EOU/EouModel.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EOU/StreamingAsrProviders.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Solvane/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace solvane {

class AudioConverter;
class AudioMelSpectrogram;
class RnntDecoder;
class Tokenizer;

class StreamingEouAsrManager : public StreamingAsrManager,
                               public StreamingAsrTokenTimestampProvider,
                               public StreamingAsrRawTokenProvider,
                               public StreamingAsrEouProvider {
  public:
    using TextCallback = std::function<void(const std::string&)>;

    // An unloaded recognizer; touches no file. Without a configuration it uses the package default.
    StreamingEouAsrManager(std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
                           StreamingChunkSize chunkSize = StreamingChunkSize::ms160, int eouDebounceMs = 1280,
                           bool debugFeatures = false);
    ~StreamingEouAsrManager() override;
    StreamingEouAsrManager(const StreamingEouAsrManager&) = delete;
    StreamingEouAsrManager& operator=(const StreamingEouAsrManager&) = delete;

    StreamingChunkSize chunkSize() const { return chunkSize_; }
    bool eouDetected() const;
    int eouDebounceMs() const;
    // Applies from the next window on.
    void setEouDebounceMs(int milliseconds);
    std::shared_ptr<coreml::MLModelConfiguration> configuration() const;
    bool debugFeatures() const { return debugFeatures_; }

    // Loads "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc" and "vocab.json"
    // from the folder, and "decoder_joint_decision_fused.mlmodelc" when SOLVA_EOU_FUSED is "1" and the file
    // exists; then fresh caches, decoder state and an empty buffer. Models loaded before a failure stay set.
    void loadModels(const std::filesystem::path& from);
    // Finds the chunk size's model folder below `to` (default: the package's models folder), at its
    // catalogue folder (parakeet-eou-streaming/160ms, ...), downloads the repository when a required file is missing, then loads it. A given
    // configuration replaces `configuration()`.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    std::shared_ptr<coreml::MLModelConfiguration> configuration,
                    const ProgressHandler& progressHandler);
    // Installs models that are already loaded, with their vocabulary (null: none), as a folder load does.
    void loadModels(EouModels models, std::shared_ptr<const Tokenizer> tokenizer);

    // Converts and buffers the audio and decodes every full window; always returns "".
    std::string process(const avf::AVAudioPCMBuffer& audioBuffer);
    // Appends that many seconds of zero samples; decodes nothing. A negative, non-finite or too large
    // duration appends nothing and logs a warning.
    void injectSilence(double seconds);

    void setPartialCallback(TextCallback callback);
    void setEouCallback(TextCallback callback);

    // Writes {"mel_features": [...], "count": N} of every window decoded with debug features on.
    void saveDebugFeatures(const std::filesystem::path& to);

    // Samples buffered and not yet consumed.
    std::size_t bufferedSampleCount() const;
    // Windows decoded and stream position in samples since the last reset.
    int processedChunks() const;
    std::int64_t totalSamplesProcessed() const;
    // Token ids since the last finish or reset.
    std::vector<int> accumulatedTokenIds() const;
    // The encoder caches the next window starts from (for tests and diagnostics).
    std::shared_ptr<coreml::MLMultiArray> preCache() const;
    std::shared_ptr<coreml::MLMultiArray> cacheLastChannelLen() const;
    // The decoder, or null before loading.
    const RnntDecoder* rnntDecoder() const;

    // The streaming-recognizer interface.
    std::string displayName() const override;
    void loadModels() override;
    void appendAudio(const avf::AVAudioPCMBuffer& buffer) override;
    void processBufferedAudio() override;
    // Decodes every full window, then the zero-padded rest, and returns the transcript, clearing the token
    // lists; caches, decoder state and end-of-utterance fields carry on. Without a vocabulary: "" and the
    // lists stay.
    std::string finish() override;
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() override;

    // The side interfaces.
    std::vector<std::int64_t> getTokenTimestampsMs() override;
    std::vector<std::string> getRawTokenStrings() override;
    std::vector<std::int64_t> getEouTimestampsMs() override;

    // (baseFrame + f) x frameDurationMs for each token frame f.
    static std::vector<std::int64_t> computeTokenTimestampsMs(std::int64_t baseFrame,
                                                              const std::vector<int>& tokenFrames,
                                                              std::int64_t frameDurationMs);

  private:
    void resetStates();
    void processChunkAndDecode(const std::vector<float>& window);
    void decodeBufferedWindows();
    void applyEndOfUtteranceRule(bool eouToken, bool producedTokens);
    std::string transcript() const;
    void installModels(EouModels models, std::shared_ptr<const Tokenizer> tokenizer);

    mutable std::recursive_mutex mutex_;
    AppLogger logger_{"StreamingEOU"};
    int processedChunks_ = 0;
    EouModels models_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    std::unique_ptr<AudioConverter> audioConverter_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::unique_ptr<AudioMelSpectrogram> melProcessor_;
    const StreamingChunkSize chunkSize_;
    std::vector<float> audioBuffer_;
    std::vector<int> accumulatedTokenIds_;
    std::vector<std::int64_t> accumulatedTokenTimestampsMs_;
    std::vector<std::string> accumulatedRawTokenStrings_;
    std::vector<std::int64_t> accumulatedEouTimestampsMs_;
    bool eouDetected_ = false;
    TextCallback eouCallback_;
    TextCallback partialCallback_;
    int eouDebounceMs_;
    std::optional<std::int64_t> eouFirstDetectedAt_;
    std::int64_t totalSamplesProcessed_ = 0;
    std::shared_ptr<coreml::MLModelConfiguration> configuration_;
    const bool debugFeatures_;
    std::vector<float> debugFeatureBuffer_;
    std::shared_ptr<coreml::MLMultiArray> preCache_;
    std::shared_ptr<coreml::MLMultiArray> cacheLastChannel_;
    std::shared_ptr<coreml::MLMultiArray> cacheLastTime_;
    std::shared_ptr<coreml::MLMultiArray> cacheLastChannelLen_;
};

} // namespace solvane
