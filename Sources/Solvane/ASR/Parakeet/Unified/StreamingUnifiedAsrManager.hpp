// The streaming recognizer of the unified model family. Audio of any format is kept as 16 kHz mono; each
// time one more chunk has arrived (the first also needs the right look-ahead) the whole window of left
// context, chunk and right context is re-encoded, and only the frames not yet decoded and not in the right
// context are decoded; the held-back frames are decoded by a later window or by the final flush of
// `finish()`. One operation at a time: every public operation holds the recognizer's recursive lock for its
// whole duration; the partial callback runs inside it, on the calling thread, and may read the recognizer
// back. A window whose decoding fails leaves its frames to the next window.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedModel.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedStreamingWindower.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace solvane {

class AudioConverter;
class Tokenizer;

class StreamingUnifiedAsrManager final : public StreamingAsrManager {
  public:
    // An unloaded recognizer. Without a configuration: CPU and Neural Engine, low-precision GPU
    // accumulation allowed.
    StreamingUnifiedAsrManager(std::shared_ptr<coreml::MLModelConfiguration> configuration,
                               UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision);
    ~StreamingUnifiedAsrManager() override;
    StreamingUnifiedAsrManager(const StreamingUnifiedAsrManager&) = delete;
    StreamingUnifiedAsrManager& operator=(const StreamingUnifiedAsrManager&) = delete;

    // Loads the streaming encoder of the configuration and precision, the prediction network and joint
    // (CPU only) and "vocab.json" from the folder. Models loaded before a failure stay set.
    void loadModels(const std::filesystem::path& from);
    // The repository folder below `to` (default: the package's models folder), downloaded first when the
    // encoder file is missing from it; a given configuration replaces `mlConfiguration()` first.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    std::shared_ptr<coreml::MLModelConfiguration> configuration,
                    const ProgressHandler& progressHandler);
    // Installs models that are already loaded, with their vocabulary (null: none), as a folder load does.
    void loadModels(UnifiedModels models, std::shared_ptr<const Tokenizer> tokenizer);

    // Appends 16 kHz mono samples, as appendAudio does after converting.
    void appendSamples(std::span<const float> samples);

    // The timings not yet taken, emptied.
    std::vector<TokenTiming> consumeTokenTimings();
    std::vector<WordTiming> consumeWordTimings();

    const UnifiedConfig& config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    std::shared_ptr<coreml::MLModelConfiguration> mlConfiguration() const;

    // Diagnostics: the window planner, windows processed since the last reset, the global index of the
    // first buffered sample and the samples buffered, and every emitted token id.
    UnifiedStreamingWindower windower() const;
    std::int64_t processedChunks() const;
    std::int64_t samplesGlobalStart() const;
    std::size_t bufferedSampleCount() const;
    std::vector<std::int64_t> accumulatedTokenIds() const;
    // The loaded models (empty before loading and after cleanup).
    UnifiedModels models() const;

    // The streaming-recognizer interface.
    std::string displayName() const override;
    void loadModels() override;
    void appendAudio(const avf::AVAudioPCMBuffer& buffer) override;
    void processBufferedAudio() override;
    // Decodes the rest, held-back frames included, and returns the transcript; later calls return it again
    // without decoding, until reset.
    std::string finish() override;
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() override;

  private:
    void requireModels() const;
    void drainWindows(bool isFinal);
    void processWindow(const UnifiedStreamingWindower::WindowPlan& plan);
    void appendEmissions(const std::vector<UnifiedRnntDecoder::Emission>& emissions);
    void trimSamples();

    mutable std::recursive_mutex mutex_;
    AppLogger logger_{"UnifiedStreaming"};
    UnifiedModels models_;
    std::optional<UnifiedMelExtractor> melExtractor_;
    std::unique_ptr<AudioConverter> audioConverter_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    std::vector<float> samples_;
    std::int64_t samplesGlobalStart_ = 0;
    UnifiedStreamingWindower windower_;
    std::unique_ptr<UnifiedRnntDecoder> rnntDecoder_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::string transcriptCache_;
    std::vector<TokenTiming> pendingTokenTimings_;
    PartialTranscriptCallback partialCallback_;
    std::int64_t processedChunks_ = 0;
    std::shared_ptr<coreml::MLModelConfiguration> mlConfiguration_;
    std::vector<float> window_; // reused window buffer
};

} // namespace solvane
