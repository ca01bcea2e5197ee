// The public door of PocketTTS: owns one model store, loads it on initialize() and forwards every request to
// the synthesizer (whole text, frame stream, session) with the store bound for that call, or to the voice
// cloner. Adds the initialization gate, the default voice and the file helpers. Safe to use from several
// threads: a call reads the gate and the default voice when it starts and then runs without the manager's
// lock, so a cleanup() meanwhile does not stop it.
#pragma once

#include "Solvane/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace solvane {

class PocketTtsManager {
  public:
    using Voice = std::optional<std::string>;  // none: the default voice
    using Seed = std::optional<std::uint64_t>; // none: drawn from the system

    // Loads nothing. `directory` is the base folder of the packs (none: the speech-synthesis cache);
    // `loader` loads the compiled models (none: our runtime).
    explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                              PocketTtsLanguage language = PocketTtsLanguage::english,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                              PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu,
                              PocketTtsModelStore::ModelLoader loader = {});

    PocketTtsLanguage language() const { return language_; }
    bool isAvailable() const;

    // Fetches and loads the pack (once); the store's errors pass through and leave the manager uninitialized.
    void initialize();
    // Back to uninitialized; everything loaded stays, so the next initialize() is immediate.
    void cleanup();
    void setDefaultVoice(std::string voice);

    // Every synthesis and session call throws PocketTTSError.modelNotFound("PocketTTS model not initialized")
    // before initialize() and after cleanup(). The seed is for reproducible runs (the command's --seed).
    std::vector<std::uint8_t> synthesize(const std::string& text, Voice voice = std::nullopt,
                                         float temperature = PocketTtsConstants::temperature,
                                         bool deEss = true,
                                         int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                                         Seed seed = std::nullopt);
    std::vector<std::uint8_t> synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                         float temperature = PocketTtsConstants::temperature,
                                         bool deEss = true,
                                         int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                                         Seed seed = std::nullopt);
    PocketTtsSynthesizer::SynthesisResult
    synthesizeDetailed(const std::string& text, Voice voice = std::nullopt,
                       float temperature = PocketTtsConstants::temperature, bool deEss = true,
                       int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                       Seed seed = std::nullopt);
    PocketTtsSynthesizer::FrameStream
    synthesizeStreaming(const std::string& text, Voice voice = std::nullopt,
                        float temperature = PocketTtsConstants::temperature,
                        int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                        Seed seed = std::nullopt);
    PocketTtsSynthesizer::FrameStream
    synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                        float temperature = PocketTtsConstants::temperature,
                        int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                        Seed seed = std::nullopt);
    // The voice is resolved through the store before any session exists.
    std::shared_ptr<PocketTtsSession> makeSession(Voice voice = std::nullopt,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  Seed seed = std::nullopt);
    std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  Seed seed = std::nullopt);
    // The WAV is written beside the target and renamed over it once synthesis succeeded: a failure leaves an
    // existing file as it was. A folder at the path is refused (std::filesystem::filesystem_error).
    void synthesizeToFile(const std::string& text, const std::filesystem::path& output,
                          Voice voice = std::nullopt, float temperature = PocketTtsConstants::temperature,
                          bool deEss = true, int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                          Seed seed = std::nullopt);

    // Whether the Mimi encoder is on disk; false until initialize() found the pack. Reads the disk only.
    bool isVoiceCloningAvailable() const;
    // Cloning needs no initialize(): the encoder is fetched and loaded on first use.
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile,
                                        const std::filesystem::path& destination);
    static void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
    static PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file);

  private:
    std::string requireInitialized(const Voice& voice) const; // the resolved voice name

    AppLogger logger_{"PocketTtsManager"};
    PocketTtsLanguage language_;
    std::unique_ptr<PocketTtsModelStore> modelStore_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    bool isInitialized_ = false;
};

} // namespace solvane
