// The English grapheme-to-phoneme model: one word no lexicon knows becomes a list of phoneme tokens through a
// small character-level encoder-decoder run on the model runtime (greedy decoding, at most 64 tokens). Its
// vocabulary "g2p_vocab.json" and its two compiled models lie in <TTS cache>/Models/<folder of Repo::kokoro>.
// One lock, held for a whole load or word: calls from several threads run one after another.
//
// "g2p_vocab.json": an object with "grapheme_to_id" (one-character keys to integer ids; other keys skipped),
// "id_to_phoneme" (decimal id keys, optional sign, to phoneme tokens; other keys skipped) and the optional
// integers "bos_token_id", "eos_token_id", "unk_token_id".
#pragma once

#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/SolvaneError.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace coreml {
class MLModel;
}

namespace solvane {

class G2PModel {
  public:
    class G2PModelError : public SolvaneError {
      public:
        enum class Kind {
            vocabLoadFailed,
            modelLoadFailed,
            encoderPredictionFailed,
            decoderPredictionFailed
        };

        static G2PModelError vocabLoadFailed(std::string payload) {
            return {Kind::vocabLoadFailed, std::move(payload)};
        }
        static G2PModelError modelLoadFailed(std::string payload) {
            return {Kind::modelLoadFailed, std::move(payload)};
        }
        static G2PModelError encoderPredictionFailed() { return {Kind::encoderPredictionFailed, {}}; }
        static G2PModelError decoderPredictionFailed() { return {Kind::decoderPredictionFailed, {}}; }

        Kind kind() const { return kind_; }
        const std::string& payload() const { return payload_; }

      private:
        G2PModelError(Kind kind, std::string payload);
        Kind kind_;
        std::string payload_;
    };

    static constexpr int maxDecodedTokens = 64;
    // Longer words are read in pieces of this many characters, so that no piece runs into the decode limit.
    static constexpr std::size_t maxWordPieceCharacters = 24;

    // A fresh, unloaded instance (tests make their own; the synthesizers share `shared()`).
    G2PModel();
    ~G2PModel();
    G2PModel(const G2PModel&) = delete;
    G2PModel& operator=(const G2PModel&) = delete;

    // The process-wide instance, made on first use and never unloaded.
    static G2PModel& shared();

    // Loads vocabulary and models unless loaded; every failure reaches the caller.
    void ensureModelsAvailable();

    // The phoneme tokens of one prepared word (neither lower-cased nor filtered here), or nothing when the
    // model produced none. A word longer than maxWordPieceCharacters is read piece by piece and the tokens
    // joined, so every letter is spoken. With the files unusable and $CI set, logs a warning and returns
    // nothing.
    std::optional<std::vector<std::string>> phonemize(const std::string& word);

  private:
    void loadIfNeeded();
    bool isLoaded() const;
    std::vector<std::int32_t> encoderIds(const std::string& word) const;
    // One piece of a word through encoder and decoder; the lock is held.
    std::vector<std::string> phonemizePiece(const std::string& piece);

    std::mutex mutex_;
    AppLogger logger_;
    std::optional<std::unordered_map<std::string, std::int32_t>> graphemeToId_; // NFC keys
    std::optional<std::unordered_map<std::int64_t, std::string>> idToPhoneme_;
    std::int64_t bosTokenId_ = 1;
    std::int64_t eosTokenId_ = 2;
    std::int64_t unkTokenId_ = 3;
    std::shared_ptr<coreml::MLModel> encoder_;
    std::shared_ptr<coreml::MLModel> decoder_;
};

} // namespace solvane
