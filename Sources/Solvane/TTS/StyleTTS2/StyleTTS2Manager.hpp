// The caller's door to StyleTTS2: after initialize() it turns English text, an IPA phoneme string or ready
// token ids, with a reference recording whose voice and style are copied, into 24 kHz mono samples. Owns the
// model store, the phonemizer, the reference mel extractor and the synthesis chain; long phoneme strings are
// cut into chunks the largest token bucket holds and their audio joined end to end. One lock: operations run
// one at a time.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/TTS/Shared/TtsChunkProgress.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace solvane {

class StyleTTS2ModelStore;
class StyleTTS2Phonemizer;
class StyleTTS2Synthesizer;

class StyleTTS2Manager {
  public:
    // `directory`: the models root of the StyleTTS2 models (none: <TTS cache>/Models). The English G2P
    // assets and the lexicon always live below the default root, where the G2P model reads them.
    StyleTTS2Manager(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits);
    ~StyleTTS2Manager();
    StyleTTS2Manager(const StyleTTS2Manager&) = delete;
    StyleTTS2Manager& operator=(const StyleTTS2Manager&) = delete;

    // A manager after a successful initialize().
    static std::unique_ptr<StyleTTS2Manager>
    downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                      coreml::MLComputeUnits computeUnits);

    bool isAvailable() const;

    // Fetches what is missing and loads models, G2P model and lexicon (a lexicon present but unusable leaves
    // the G2P model alone to phonemize). Returns at once when initialized. Errors of the store, the downloads
    // and the G2P model pass unchanged and leave the manager not available.
    void initialize();

    // Text through the phonemizer, cut into chunks of at most 255 phoneme characters, every chunk with the
    // same seed. Throws notInitialized, phonemizationFailed (its text starting "(empty input)" when the text
    // leaves nothing to speak), unsupportedReferenceAudio, the chain's errors.
    std::vector<float> synthesize(std::string_view text, const std::filesystem::path& referenceAudio,
                                  float alpha, float beta, std::uint64_t noiseSeed);
    // An IPA string encoded as it is (pad in front), cut into chunks like text. Characters outside the symbol
    // table are named in a warning and left out; a string with none inside it fails with phonemizationFailed
    // "(empty input) ...".
    std::vector<float> synthesizeIpa(std::string_view ipa, const std::filesystem::path& referenceAudio,
                                     float alpha, float beta, std::uint64_t noiseSeed);
    // Token ids handed on unchanged.
    std::vector<float> synthesize(std::span<const std::int32_t> tokenIds,
                                  const std::filesystem::path& referenceAudio, float alpha, float beta,
                                  std::uint64_t noiseSeed);
    // Token ids and a reference mel (80 rows of `referenceMelFrames`) handed on unchanged.
    std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                  int referenceMelFrames, float alpha, float beta, std::uint64_t noiseSeed);

    // The reference mel of a recording, to reuse one reference for many calls.
    StyleTTS2MelExtractor::Spectrogram referenceMel(const std::filesystem::path& referenceAudio);

    // Reports the chunks of each text or IPA synthesis as they are done.
    void setChunkProgress(TtsChunkProgress progress);

    // Unloads the models and forgets every component; initialize() may run again.
    void cleanup();

  private:
    StyleTTS2MelExtractor::Spectrogram melOf(const std::filesystem::path& referenceAudio) const;
    void requireReady() const;
    // Phoneme text, chunked, each chunk through the chain, joined; the lock is held.
    std::vector<float> speakPhonemes(const std::string& phonemes, const std::filesystem::path& referenceAudio,
                                     float alpha, float beta, std::uint64_t noiseSeed);

    mutable std::mutex mutex_;
    AppLogger logger_;
    std::optional<std::filesystem::path> directory_;
    coreml::MLComputeUnits computeUnits_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
    std::shared_ptr<const StyleTTS2MelExtractor> melExtractor_;
    std::shared_ptr<const StyleTTS2Synthesizer> synthesizer_;
    TtsChunkProgress chunkProgress_;
};

} // namespace solvane
