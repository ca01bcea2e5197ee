// The entry point of the Kokoro synthesizer for one variant: text becomes phoneme text through the variant's
// front end (the English normalizer and phonemizer, the Mandarin pipeline, none for Japanese), long phoneme
// text is cut into runs of at most 510 characters, each run goes through the synthesis chain, and the runs'
// audio is joined end to end and, on request, written as a 16-bit WAV file (peak-normalised for English and
// Mandarin). Everything is loaded on first use through the model store.
//
// One lock per manager, held for each whole operation; the lock order is the manager, then the store, then
// the G2P model, the lexicon cache or the polyphone model.
#pragma once

#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/TTS/Shared/LexiconAssetCache.hpp"
#include "Solvane/TTS/Shared/TtsChunkProgress.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezComputeUnits.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/English/ZezedoVezEnglishPhonemizer.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Solvane/TTS/ZezedoVez/Pipeline/ZezedoVezSynthesisResult.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezVariant.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace solvane {

class G2PModel;
class ZezedoVezModelStore;

struct ZezedoVezManagerOptions {
    std::optional<std::string> defaultVoice{};        // none: the variant's default voice
    std::optional<std::filesystem::path> directory{}; // models root; none: <TTS cache>/Models
    ZezedoVezComputeUnits computeUnits = ZezedoVezComputeUnits::default_;
    // A store to share (its directory, compute units and variant are used as they are).
    std::shared_ptr<ZezedoVezModelStore> modelStore{};
    // The English fallback for words no lexicon knows; none: G2PModel::shared().
    G2PModel* g2pModel = nullptr;
};

class ZezedoVezManager {
  public:
    using Options = ZezedoVezManagerOptions;

    explicit ZezedoVezManager(ZezedoVezVariant variant, Options options = {});
    ~ZezedoVezManager();
    ZezedoVezManager(const ZezedoVezManager&) = delete;
    ZezedoVezManager& operator=(const ZezedoVezManager&) = delete;

    // Loads models, vocabulary and default voice; for English also the G2P model and the lexicon (always in
    // the default cache location); then the voices named. Optional: every operation loads what it needs.
    void initialize(const std::set<std::string>& preloadVoices = {});
    bool isAvailable() const;

    // Text to WAV bytes / to samples. Long phoneme text is cut into chunks of at most 510 characters, each
    // run through the chain; a chunk whose durations pass the frame cap is split at its best phrase or word
    // boundary (a single word at its middle character) and spoken in parts. Throws inputProcessingFailed
    // "(empty input)" when the text leaves no phonemes, acousticFramesExceedCap naming a single character too
    // long for the cap, and inputProcessingFailed naming the vocabulary file when it encodes none of the
    // phonemes (those it cannot encode are named in a warning and left out).
    std::vector<std::uint8_t> synthesize(const std::string& text,
                                         const std::optional<std::string>& voice = {},
                                         float speed = ZezedoVezConstants::defaultSpeed,
                                         std::stop_token stop = {});
    ZezedoVezSynthesisResult synthesizeDetailed(const std::string& text,
                                                const std::optional<std::string>& voice = {},
                                                float speed = ZezedoVezConstants::defaultSpeed,
                                                std::stop_token stop = {});
    // The phoneme text the variant's front end makes of `text`. Japanese text fails (no front end); Mandarin
    // text holding bopomofo letters is taken to be phoneme text already; other Mandarin text (digits included)
    // goes through the Mandarin front end.
    std::string phonemes(const std::string& text);
    // The phoneme text `phonemes()` made, spoken as synthesizeDetailed speaks its text (cut into chunks,
    // split while too long), without running the front end again.
    ZezedoVezSynthesisResult synthesizePhonemeText(const std::string& phonemes,
                                                   const std::optional<std::string>& voice = {},
                                                   float speed = ZezedoVezConstants::defaultSpeed,
                                                   std::stop_token stop = {});
    // Phoneme text (at most 510 characters: no chunking) to WAV bytes / samples.
    std::vector<std::uint8_t> synthesizeFromPhonemes(const std::string& phonemes,
                                                     const std::optional<std::string>& voice = {},
                                                     float speed = ZezedoVezConstants::defaultSpeed,
                                                     std::stop_token stop = {});
    ZezedoVezSynthesisResult synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                            const std::optional<std::string>& voice = {},
                                                            float speed = ZezedoVezConstants::defaultSpeed,
                                                            std::stop_token stop = {});

    // Reports the chunks of each text entry's synthesis as they are done.
    void setChunkProgress(TtsChunkProgress progress);

    void setDefaultVoice(std::string voice);
    std::string defaultVoice() const;
    // Word to phoneme text; the next English call builds its phonemizer again with it.
    void setEnglishCustomLexicon(ZezedoVezEnglishPhonemizer::CustomLexicon lexicon);
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    // Lets go of models, vocabulary, voice packs, the Mandarin front end and the English phonemizer; the
    // custom lexicons and the default voice stay, and the next operation loads again.
    void cleanup();

    // The result as a mono 16-bit WAV file, peak-normalised for English and Mandarin, only clamped for
    // Japanese. Throws audioConversionFailed.
    std::vector<std::uint8_t> wavData(const ZezedoVezSynthesisResult& result) const;

    ZezedoVezVariant variant() const { return variant_; }
    const std::shared_ptr<ZezedoVezModelStore>& store() const { return store_; }

  private:
    std::string phonemesLocked(const std::string& text);
    std::string phonemizeEnglish(const std::string& text);
    ZezedoVezSynthesisResult synthesizePhonemeTextLocked(const std::string& phonemes,
                                                         const std::optional<std::string>& voice, float speed,
                                                         const std::stop_token& stop);
    std::shared_ptr<const ZezedoVezEnglishPhonemizer> ensureEnglishPhonemizer();
    ZezedoVezSynthesisResult synthesizeChunks(const std::vector<std::string>& chunks,
                                              const std::optional<std::string>& voice, float speed,
                                              const std::stop_token& stop);
    // runChain, splitting the phoneme text at its best boundary while it passes the frame cap.
    ZezedoVezSynthesisResult runChainWithinCap(const std::string& phonemes,
                                               const std::optional<std::string>& voice, float speed,
                                               const std::stop_token& stop);
    // Warns about the characters the vocabulary cannot encode; fails when it encodes none of them.
    void checkEncodable(const std::string& phonemes);
    ZezedoVezSynthesisResult runChain(const std::string& phonemes, const std::optional<std::string>& voice,
                                      float speed, const std::stop_token& stop);
    G2PModel& g2p() const;

    mutable std::mutex mutex_;
    AppLogger logger_;
    std::shared_ptr<ZezedoVezModelStore> store_;
    ZezedoVezVariant variant_;
    std::string defaultVoice_;
    std::shared_ptr<const ZezedoVezEnglishPhonemizer> englishPhonemizer_; // only a fully built one
    ZezedoVezEnglishPhonemizer::CustomLexicon englishCustomLexicon_;
    LexiconAssetCache englishLexiconCache_;
    G2PModel* g2pModel_;
    TtsChunkProgress chunkProgress_;
};

} // namespace solvane
