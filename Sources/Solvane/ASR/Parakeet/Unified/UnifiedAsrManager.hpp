// The offline recognizer of the unified model family: a whole recording cut into 15-second windows that
// overlap by 2 seconds, each encoded by the offline encoder and decoded from a fresh decoder state, the
// window token streams joined at their overlaps by the long-audio seam merge. Behind the streaming
// interface it only collects audio until `finish()`, which transcribes it all. One operation at a time:
// every public operation holds the recognizer's recursive lock; the callback runs inside `finish()`.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Solvane/ASR/Parakeet/TokenDeduplication/TimedToken.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedBatchLayout.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedModel.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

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
class UnifiedRnntDecoder;

class UnifiedAsrManager final : public StreamingAsrManager {
  public:
    // An unloaded recognizer. Without a configuration: CPU and Neural Engine, low-precision GPU
    // accumulation allowed.
    UnifiedAsrManager(std::shared_ptr<coreml::MLModelConfiguration> configuration, UnifiedConfig config,
                      UnifiedEncoderPrecision encoderPrecision);
    ~UnifiedAsrManager() override;
    UnifiedAsrManager(const UnifiedAsrManager&) = delete;
    UnifiedAsrManager& operator=(const UnifiedAsrManager&) = delete;

    // Loads the offline encoder of the precision, the prediction network and joint (CPU only) and
    // "vocab.json" from the folder. Models loaded before a failure stay set.
    void loadModels(const std::filesystem::path& from);
    // The repository folder below `to` (default: the package's models folder), downloaded first (variant
    // "offline" or "offline-fp16") when the encoder file is missing from it.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    std::shared_ptr<coreml::MLModelConfiguration> configuration,
                    const ProgressHandler& progressHandler);
    // Installs models that are already loaded, with their vocabulary (null: none), as a folder load does.
    void loadModels(UnifiedModels models, std::shared_ptr<const Tokenizer> tokenizer);

    // The text of the whole recording (16 kHz mono). Throws ASRError.notInitialized without models.
    std::string transcribe(std::span<const float> samples);
    std::string transcribe(const avf::AVAudioPCMBuffer& buffer);

    const UnifiedConfig& config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    const UnifiedBatchLayout& layout() const { return layout_; }
    std::shared_ptr<coreml::MLModelConfiguration> mlConfiguration() const;
    // The loaded models (empty before loading and after cleanup).
    UnifiedModels models() const;

    // The streaming-recognizer interface.
    std::string displayName() const override { return "Parakeet Unified 0.6B (offline 15s batch)"; }
    void loadModels() override;
    void appendAudio(const avf::AVAudioPCMBuffer& buffer) override;
    // Collecting only: nothing to do.
    void processBufferedAudio() override {}
    // Transcribes everything collected, empties the collection and returns the text; on failure the
    // collection and the last text stay.
    std::string finish() override;
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    // The text of the last successful finish().
    std::string getPartialTranscript() override;

  private:
    std::vector<TimedToken> transcribeWindow(std::span<const float> samples, std::int64_t chunkStart,
                                             std::int64_t chunkEnd);

    mutable std::recursive_mutex mutex_;
    AppLogger logger_{"UnifiedOffline"};
    UnifiedModels models_;
    std::unique_ptr<UnifiedRnntDecoder> rnntDecoder_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::optional<UnifiedMelExtractor> melExtractor_;
    std::unique_ptr<AudioConverter> audioConverter_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    const UnifiedBatchLayout layout_;
    std::vector<float> bufferedSamples_;
    std::string lastTranscript_;
    PartialTranscriptCallback partialCallback_;
    std::shared_ptr<coreml::MLModelConfiguration> mlConfiguration_;
    std::vector<float> window_; // reused window buffer
};

} // namespace solvane
