// Transcribes one whole utterance with SenseVoice Small: the preprocessor turns the waveform into feature
// frames, the encoder turns them (in a bucket of 128 to 1,800 frames) and the language and text-normalisation
// queries into CTC logits, and a greedy CTC pass turns those into text without the model's "<|...|>" tags.
// One transcription at a time per recognizer (calls from several threads wait for each other); the
// recognizer keeps no state between calls.
#pragma once

#include "Solvane/ASR/SenseVoice/SenseVoiceModels.hpp"

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace solvane {

class SenseVoiceManager final {
  public:
    SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm);

    // Downloads (when missing) and loads the precision's model set; the default query ids.
    static std::unique_ptr<SenseVoiceManager> load(SenseVoiceEncoderPrecision precision,
                                                   const ProgressHandler& progressHandler = {});

    // The file decoded, mixed to mono and resampled to 16 kHz, then transcribed. Throws the converter's
    // errors.
    std::string transcribe(const std::filesystem::path& audioURL);
    // 16 kHz mono samples. Throws ASRError.processingFailed for a missing or too small model output and the
    // runtime's errors.
    std::string transcribe(std::span<const float> audio);

    std::int32_t language() const { return language_; }
    std::int32_t textNorm() const { return textNorm_; }

    // Greedy CTC over the first min(L, validFrames) frames of logits [1, L, V], then the tags removed and the
    // ends trimmed.
    static std::string decode(std::shared_ptr<coreml::MLMultiArray> logits, std::int64_t validFrames,
                              const CtcVocabulary& vocabulary);
    // Every "<|...|>" (no "|" inside) removed.
    static std::string removeTags(const std::string& text);

  private:
    std::mutex mutex_;
    const SenseVoiceModels models_;
    const std::int32_t language_;
    const std::int32_t textNorm_;
};

} // namespace solvane
