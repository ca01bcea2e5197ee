// The multilingual grapheme-to-phoneme model: one written word of nine languages becomes phoneme characters
// through a byte-level encoder-decoder (the word's UTF-8 bytes behind a language tag in, phoneme bytes out,
// one greedy step per byte, at most 128). It downloads nothing: "MultilingualG2PEncoder.mlmodelc" and
// "MultilingualG2PDecoder.mlmodelc" must lie in <TTS cache>/Models/<folder of Repo::kokoro>. One lock, held
// for a whole load or word.
#pragma once

#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/TTS/G2P/MultilingualG2PError.hpp"
#include "Solvane/TTS/G2P/MultilingualG2PLanguage.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace coreml {
class MLModel;
}

namespace solvane {

class MultilingualG2PModel {
  public:
    static constexpr std::int32_t padTokenId = 0;
    static constexpr std::int32_t eosTokenId = 1;
    static constexpr std::int32_t byteOffset = 3;
    static constexpr int maxDecodeSteps = 128;

    // A fresh, unloaded instance (tests make their own).
    MultilingualG2PModel();
    ~MultilingualG2PModel();
    MultilingualG2PModel(const MultilingualG2PModel&) = delete;
    MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

    static MultilingualG2PModel& shared();

    void ensureModelsAvailable();

    // The phoneme characters of the word, blanks and tabs left out; nothing when the model gave no bytes or
    // no valid UTF-8, or (with $CI set) when the models cannot be loaded.
    std::optional<std::vector<std::string>> phonemize(const std::string& word,
                                                      MultilingualG2PLanguage language);

    // The encoder's input: the UTF-8 bytes of prefix(language) + word, each plus byteOffset.
    static std::vector<std::int32_t> inputIds(const std::string& word, MultilingualG2PLanguage language);

  private:
    void loadIfNeeded();

    std::mutex mutex_;
    AppLogger logger_;
    std::shared_ptr<coreml::MLModel> encoder_;
    std::shared_ptr<coreml::MLModel> decoder_;
};

} // namespace solvane
