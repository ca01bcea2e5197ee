/*
 * Implements the manager. Every synthesis and session call first passes requireInitialized, which
 * checks the gate and resolves the voice name under the mutex. It then runs the synthesizer call
 * inside Synth::withModelStore with the owned store and the manager's language. initialize() sets
 * the flag only after the store has loaded, so a failed load leaves the gate closed. Cloning calls
 * go to the store without any gate, and saving or loading a cloned voice is a static forward to
 * the voice cloner. synthesizeToFile writes its result through replaceFile, a write-then-rename
 * helper.
 */
#include "Solvane/TTS/PocketTTS/PocketTtsManager.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"

#include <fstream>
#include <system_error>

namespace solvane {

namespace fs = std::filesystem;
namespace Synth = PocketTtsSynthesizer;

namespace {

// The bytes into a new file beside `target`, renamed over it: `target` is replaced whole or left as it was.
void replaceFile(const std::vector<std::uint8_t>& bytes, const fs::path& target) {
    // A bare file name has no parent path, so the current folder is used. The temporary then sits
    // in the same folder as the target, and the final rename stays within one folder.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const fs::path temporary =
        foundation::makeTemporaryFile(std::string(".").append(target.filename().string()), ".tmp", folder);
    // Any failure after the temporary exists, including a failed rename, reaches the catch. The
    // catch removes the temporary and rethrows.
    try {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // close() flushes the stream before its state is tested, so a failed write or a failed
        // flush both show up in the check below.
        out.close();
        if (!out)
            throw fs::filesystem_error("cannot write the WAV", temporary,
                                       std::make_error_code(std::errc::io_error));
        // std::filesystem::rename replaces an existing file at the target in one step.
        fs::rename(temporary, target);
    } catch (...) {
        // The removal's own error is discarded, so the exception that gets rethrown is the
        // original one.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

} // namespace

// The store is created here but loads nothing. language_ is kept so it can be passed to every
// synthesizer call.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<fs::path> directory, PocketTtsPrecision precision,
                                   PocketTtsModelPlacement placement, PocketTtsModelStore::ModelLoader loader)
    : language_(language), modelStore_(std::make_unique<PocketTtsModelStore>(
                               language, std::move(directory), precision, placement, std::move(loader))),
      defaultVoice_(std::move(defaultVoice)) {}

bool PocketTtsManager::isAvailable() const {
    // The flag is read under the mutex because initialize() and cleanup() may run on other
    // threads.
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

void PocketTtsManager::initialize() {
    // The load runs without holding the mutex, so isAvailable() and other callers are not blocked
    // by a slow first load. If the load throws, isInitialized_ stays false.
    modelStore_->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

void PocketTtsManager::cleanup() {
    // Only the flag is cleared; the store keeps its loaded models.
    std::lock_guard lock(mutex_);
    isInitialized_ = false;
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
    // Calls that are already running have copied their voice name, so only calls that start later
    // see the new default.
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

std::string PocketTtsManager::requireInitialized(const Voice& voice) const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
    // A copy of the name is returned, so a concurrent setDefaultVoice cannot change it mid-call. A
    // given voice always wins over the default.
    return voice ? *voice : defaultVoice_;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, Voice voice,
                                                       float temperature, bool deEss, int maxTokensPerChunk,
                                                       Seed seed) {
    // Runs the detailed path and keeps only its audio bytes.
    return synthesizeDetailed(text, std::move(voice), temperature, deEss, maxTokensPerChunk, seed).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text,
                                                       const PocketTtsVoiceData& voiceData, float temperature,
                                                       bool deEss, int maxTokensPerChunk, Seed seed) {
    // The returned name is discarded; the call is made only for the gate check, because the voice
    // data is already given.
    requireInitialized(std::nullopt);
    return Synth::withModelStore(*modelStore_,
                                 [&] {
                                     return Synth::synthesize(text, voiceData, temperature, seed, deEss,
                                                              maxTokensPerChunk, language_);
                                 })
        .audio;
}

Synth::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text, Voice voice,
                                                            float temperature, bool deEss,
                                                            int maxTokensPerChunk, Seed seed) {
    // The name is resolved once, before the store-bound synthesis starts.
    const auto name = requireInitialized(voice);
    return Synth::withModelStore(*modelStore_, [&] {
        return Synth::synthesize(text, name, temperature, seed, deEss, maxTokensPerChunk, language_);
    });
}

Synth::FrameStream PocketTtsManager::synthesizeStreaming(const std::string& text, Voice voice,
                                                         float temperature, int maxTokensPerChunk,
                                                         Seed seed) {
    // The gate is checked only when the stream is created, not while it is consumed.
    const auto name = requireInitialized(voice);
    return Synth::withModelStore(*modelStore_, [&] {
        return Synth::synthesizeStreaming(text, name, temperature, seed, maxTokensPerChunk, language_);
    });
}

Synth::FrameStream PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                         const PocketTtsVoiceData& voiceData,
                                                         float temperature, int maxTokensPerChunk,
                                                         Seed seed) {
    requireInitialized(std::nullopt);
    return Synth::withModelStore(*modelStore_, [&] {
        return Synth::synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language_);
    });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(Voice voice, float temperature, Seed seed) {
    const auto name = requireInitialized(voice);
    // The voice lookup runs before, and outside of, the withModelStore call.
    const auto voiceData = modelStore_->voiceData(name);
    return Synth::withModelStore(*modelStore_,
                                 [&] { return Synth::makeSession(voiceData, temperature, seed, language_); });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData,
                                                                float temperature, Seed seed) {
    requireInitialized(std::nullopt);
    return Synth::withModelStore(*modelStore_,
                                 [&] { return Synth::makeSession(voiceData, temperature, seed, language_); });
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const fs::path& output, Voice voice,
                                        float temperature, bool deEss, int maxTokensPerChunk, Seed seed) {
    // The gate is checked first, so an uninitialized manager fails before the path is inspected or
    // any audio is made.
    requireInitialized(voice);
    std::error_code error;
    // With the error_code overload, a missing path or an unreadable status counts as "not a
    // folder", so writing a new file goes ahead.
    if (fs::is_directory(output, error))
        throw fs::filesystem_error("cannot write the WAV over a folder", output,
                                   std::make_error_code(std::errc::is_a_directory));
    // synthesize checks the gate again and resolves the voice itself.
    const auto audio = synthesize(text, std::move(voice), temperature, deEss, maxTokensPerChunk, seed);
    // This line is reached only after synthesis has succeeded.
    replaceFile(audio, output);
    logger_.notice("Saved synthesized audio to: " + output.filename().string());
}

bool PocketTtsManager::isVoiceCloningAvailable() const {
    return modelStore_->isMimiEncoderAvailable();
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile) {
    // No initialization gate applies; the encoder is loaded first, and then the store does the
    // cloning.
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& audioFile,
                                                      const fs::path& destination) {
    // The voice is fully cloned before anything is written. If the save throws, the cloned data is
    // lost to the caller.
    auto voice = cloneVoice(audioFile);
    PocketTtsVoiceCloner::saveVoice(voice, destination);
    return voice;
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
    PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const fs::path& file) {
    return PocketTtsVoiceCloner::loadVoice(file);
}

} // namespace solvane
