// The English-only streaming Nemotron recognizer: a cache-aware transducer run as an encoder, a
// decoder and a joint network (or a fused decoder-joint). Audio of any length is buffered, cut into
// fixed chunks and decoded chunk by chunk; the text so far is available at any time and `finish()`
// returns the final text. One operation at a time: every public operation holds the recognizer's lock
// for its whole duration (the partial callback runs inside it, on the calling thread, and must not
// block). Loaded models are shared and immutable; the stream state belongs to this object.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronModel.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Solvane/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace solvane {

class AudioConverter;
class NemotronMelExtractor;
class Tokenizer;
struct DownloadProgress;

class StreamingNemotronAsrManager : public StreamingAsrManager {
public:
    using PartialCallback = std::function<void(const std::string&)>;
    using ProgressHandler = std::function<void(const DownloadProgress&)>;

    // An unloaded recognizer. Without a configuration it makes one that uses the CPU and Neural Engine
    // and allows low-precision accumulation on the GPU. Touches no file.
    explicit StreamingNemotronAsrManager(std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
                                         std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
    ~StreamingNemotronAsrManager() override;
    StreamingNemotronAsrManager(const StreamingNemotronAsrManager&) = delete;
    StreamingNemotronAsrManager& operator=(const StreamingNemotronAsrManager&) = delete;

    virtual NemotronStreamingConfig config() const;
    virtual std::shared_ptr<coreml::MLModelConfiguration> mlConfiguration() const;
    virtual void setPartialCallback(PartialCallback callback);

    // Loads a bundle folder: optional "metadata.json", "encoder/encoder_int8.mlmodelc",
    // "decoder.mlmodelc", "joint.mlmodelc", optional "decoder_joint.mlmodelc", "tokenizer.json"; then
    // fresh stream state and a load-time encoder probe. Nothing is rolled back on failure.
    virtual void loadModels(const std::filesystem::path& from);
    // Finds the bundle of the requested chunk size below `to` (default: the package's model cache),
    // downloads it from the model hub when its encoder is missing, then loads it. A given configuration
    // replaces `mlConfiguration()` for this and every later load.
    virtual void loadModels(const std::optional<std::filesystem::path>& to,
                            std::shared_ptr<coreml::MLModelConfiguration> configuration,
                            ProgressHandler progressHandler);
    virtual void reset() override;
    virtual void cleanup() noexcept override;
    // Fresh encoder caches, decoder state and mel cache; the last token becomes the blank.
    virtual void resetStates();
    virtual void appendAudio(const avf::AVAudioPCMBuffer& buffer) override;
    // Converts and buffers the audio and decodes every complete chunk; returns the empty text.
    virtual std::string process(const avf::AVAudioPCMBuffer& audioBuffer);
    virtual std::string finish() override;
    virtual std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings();
    virtual std::string getPartialTranscript() override;
    virtual std::vector<TokenTiming> getTokenTimings();

    // The streaming-recognizer interface.
    std::string displayName() const final;
    void loadModels() final;
    void processBufferedAudio() final;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) final;

    // Installs models that are already loaded (shared model sets, tests) with a vocabulary and the
    // geometry they were built for, then runs the same state reset and encoder probe as a folder load.
    void loadModels(NemotronModels models, std::shared_ptr<const Tokenizer> tokenizer, NemotronStreamingConfig config);

    // Decodes one chunk of `config().chunkSamples()` samples. The stream state (caches, mel cache,
    // decoder state, frame base, tokens) changes only when the whole chunk succeeds.
    void processChunk(const std::vector<float>& samples);
    // The load-time probe: whether the encoder gives any non-zero output for a fixed test pattern.
    bool encoderProducesNonZeroOutput();

    // Stage times of the last decoded chunk (preprocessor = mel and encoder input, encoder, decoder).
    ASRPerformanceMetrics lastChunkMetrics() const;

    // Samples buffered and not yet decoded.
    std::size_t bufferedSampleCount() const;

private:
    struct StreamState {
        std::shared_ptr<coreml::MLMultiArray> cacheChannel, cacheTime, cacheLen, melCache, hState, cState;
        std::int32_t lastToken = 1024;
        std::int64_t absoluteFrameBase = 0;
        bool lastFrameBlank = true; // whether the last frame decoded emitted nothing (decoding's guess for the next)
    };

    void installTokenizerAndProbe();
    void ensureChunkModels() const;
    void decodeBufferedChunks();
    std::string transcript() const;
    void appendConverted(const avf::AVAudioPCMBuffer& buffer);

    mutable std::recursive_mutex mutex_;
    AppLogger logger_{"NemotronStreaming"};
    std::shared_ptr<NemotronMelExtractor> melExtractor_;
    NemotronModels models_;
    std::unique_ptr<AudioConverter> audioConverter_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    NemotronStreamingConfig config_;
    std::vector<float> audioBuffer_;
    std::vector<int> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    StreamState state_;
    PartialCallback partialCallback_;
    std::optional<NemotronChunkSize> requestedChunkSize_;
    std::shared_ptr<coreml::MLModelConfiguration> mlConfiguration_;
    ASRPerformanceMetrics lastChunkMetrics_;
};

} // namespace solvane
