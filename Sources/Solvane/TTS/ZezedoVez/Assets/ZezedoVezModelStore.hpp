// Everything one Kokoro synthesizer loads from disk for one variant: the seven stage models, the phoneme
// vocabulary, a cache of voice packs and, for Mandarin, the built text front end. Files come through
// ZezedoVezResourceDownloader and are loaded on first use; cleanup() lets go of them. One lock, held for each
// whole operation (downloads included), so overlapping first calls load once; the lock order is the store,
// then whatever it calls.
#pragma once

#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezComputeUnits.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezVocab.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezVoicePack.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Solvane/TTS/ZezedoVez/Pipeline/ZezedoVezStageModels.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezStage.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezVariant.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace coreml {
class MLModel;
}

namespace solvane {

class MandarinG2P;
class MandarinG2pwModel;

class ZezedoVezModelStore : public ZezedoVezStageModels {
  public:
    // `directory`: the models root; none means <TTS cache>/Models. Touches no file.
    ZezedoVezModelStore(std::optional<std::filesystem::path> directory, ZezedoVezComputeUnits computeUnits,
                        ZezedoVezVariant variant);
    ~ZezedoVezModelStore() override;
    ZezedoVezModelStore(const ZezedoVezModelStore&) = delete;
    ZezedoVezModelStore& operator=(const ZezedoVezModelStore&) = delete;

    // Downloads what is missing, loads the seven models and the vocabulary (kept only when all of them
    // loaded; a damaged one is fetched anew once where the folder may be repaired), then the variant's
    // default voice. Does nothing once models are loaded.
    void loadIfNeeded();

    // Throw ZezedoVezError::modelNotLoaded (the bundle name, "vocab.json") before loading.
    std::shared_ptr<coreml::MLModel> model(ZezedoVezStage stage) const override;
    std::shared_ptr<const ZezedoVezVocab> vocabulary() const;

    // The voice pack of `name`, read (and fetched when missing) on first use and cached under the name as
    // given. Throws modelNotLoaded("voice pack (repo not initialized)") before loading.
    std::shared_ptr<const ZezedoVezVoicePack> voicePack(const std::string& name);

    bool isLoaded() const;
    ZezedoVezVariant variant() const { return variant_; }
    const ZezedoVezComputeUnits& computeUnits() const { return computeUnits_; }

    // The Mandarin text front end, built on first use from the model folder's "g2p" dictionary (required),
    // its HMM tables and the "g2pw" polyphone model (both optional: logged and left out when unusable), with
    // the store's Mandarin custom lexicon. Throws inputProcessingFailed on a non-Mandarin store and
    // modelNotLoaded("Mandarin G2P (repo not initialized)") before loading; dictionary errors pass unchanged.
    std::shared_ptr<const MandarinG2P> mandarinG2PPipeline();
    // Keeps the lexicon for the front end; a front end already built takes it for its next call.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);

    // Forgets models, vocabulary, voice packs, the Mandarin front end and the model folder; the next
    // loadIfNeeded() loads again. The Mandarin custom lexicon stays.
    void cleanup();

  private:
    // load(), once more after the file `name` of the model folder was fetched anew when load() found it
    // damaged and the folder may be repaired (see ZezedoVezResourceDownloader::repairModels).
    template <class Load> auto loadRepairing(const std::string& name, Load&& load);
    std::shared_ptr<const ZezedoVezVoicePack> voicePackLocked(const std::string& name);
    std::shared_ptr<MandarinG2pwModel> loadG2pwIfAvailable(const std::filesystem::path& repoDirectory);

    mutable std::mutex mutex_;
    AppLogger logger_;
    std::map<ZezedoVezStage, std::shared_ptr<coreml::MLModel>> models_;
    std::shared_ptr<const ZezedoVezVocab> vocab_;
    std::map<std::string, std::shared_ptr<const ZezedoVezVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<const MandarinG2P> mandarinG2P_;
    MandarinCustomLexicon mandarinCustomLexicon_;
    std::optional<std::filesystem::path> directory_;
    ZezedoVezComputeUnits computeUnits_;
    ZezedoVezVariant variant_;
};

} // namespace solvane
