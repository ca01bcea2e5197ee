/*
 * Turns a word into phoneme characters with a byte-level encoder-decoder loaded once from the TTS
 * cache. phonemize takes the lock and loads both models if needed. It then runs the encoder once
 * over the tagged word's bytes and runs the decoder greedily, feeding it the whole sequence
 * generated so far at each step, until the end token or maxDecodeSteps. The generated ids are
 * turned back into bytes and split into user-perceived characters. Load and decode run under one
 * lock, so encoder_ and decoder_ are used by one call at a time.
 */
#include "Solvane/TTS/G2P/MultilingualG2PModel.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/TTS/G2P/SynthesisLogging.hpp"
#include "Solvane/TTS/Shared/TtsCacheDirectory.hpp"

#include <limits>

namespace solvane {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Wraps the ids as a [1, n] int32 array, the batch-of-one shape that both models receive.
std::shared_ptr<MLMultiArray> int32Array(const std::vector<std::int32_t>& values) {
    auto array =
        MLMultiArray::make({1, static_cast<std::int64_t>(values.size())}, MLMultiArrayDataType::int32);
    coreml::writeInt32s(*array, values);
    return array;
}

} // namespace

MultilingualG2PModel::MultilingualG2PModel() : logger_(synthesisLogSubsystem, "MultilingualG2PModel") {}
MultilingualG2PModel::~MultilingualG2PModel() = default;

MultilingualG2PModel& MultilingualG2PModel::shared() {
    static MultilingualG2PModel instance;
    return instance;
}

// Loads under the same lock that phonemize uses, so a warm-up call and a word never load at the
// same time.
void MultilingualG2PModel::ensureModelsAvailable() {
    const std::lock_guard lock(mutex_);
    loadIfNeeded();
}

void MultilingualG2PModel::loadIfNeeded() {
    // Loading is skipped only when both models are set. If the encoder loaded and the decoder load
    // threw, the next call loads both again.
    if (encoder_ && decoder_) return;
    const fs::path folder = TtsCacheDirectory::ensure() / "Models" / folderName(Repo::multilingualG2p);
    const std::string encoderName(ModelNames::MultilingualG2P::encoderFile);
    const std::string decoderName(ModelNames::MultilingualG2P::decoderFile);
    const fs::path encoderPath = folder / encoderName, decoderPath = folder / decoderName;
    std::error_code error;
    // With the error_code overload, a failure while checking counts as absent, so it is reported
    // as not found instead of being thrown by the filesystem.
    if (!fs::exists(encoderPath, error)) {
        throw MultilingualG2PError::modelLoadFailed(encoderName + " not found at " + encoderPath.string());
    }
    if (!fs::exists(decoderPath, error)) {
        throw MultilingualG2PError::modelLoadFailed(decoderName + " not found at " + decoderPath.string());
    }
    coreml::MLModelConfiguration configuration;
    // Both models run on the CPU only.
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    encoder_ = coreml::MLModel::load(encoderPath, configuration);
    decoder_ = coreml::MLModel::load(decoderPath, configuration);
    logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
}

std::vector<std::int32_t> MultilingualG2PModel::inputIds(const std::string& word,
                                                         MultilingualG2PLanguage language) {
    // For French and "a" the text is "<fra>: a", eight bytes, and 'a' (97) becomes id 100. Every
    // id falls in 3 to 258, leaving 0 to 2 below the byte range.
    const std::string text = prefix(language) + word;
    std::vector<std::int32_t> ids;
    ids.reserve(text.size());
    for (const char byte : text)
        ids.push_back(static_cast<std::int32_t>(static_cast<unsigned char>(byte)) + byteOffset);
    return ids;
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(const std::string& word,
                                                                        MultilingualG2PLanguage language) {
    const std::lock_guard lock(mutex_);
    try {
        loadIfNeeded();
    } catch (...) {
        // Outside CI a load failure reaches the caller unchanged; with CI set, any load failure
        // becomes a warning and no result.
        if (!foundation::environment::get("CI")) throw;
        logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " + word);
        return std::nullopt;
    }

    const auto inputs = int32Array(inputIds(word, language));
    // The mask is all ones, because a single word has no padding and every input position is real.
    auto mask = MLMultiArray::make(inputs->shape(), MLMultiArrayDataType::int32);
    coreml::writeInt32s(*mask, std::vector<std::int32_t>(static_cast<std::size_t>(inputs->count()), 1));
    std::shared_ptr<MLMultiArray> hidden;
    try {
        const auto output = encoder_->prediction(coreml::MLDictionaryFeatureProvider({
            {"input_ids", coreml::MLFeatureValue::withMultiArray(inputs)},
            {"attention_mask", coreml::MLFeatureValue::withMultiArray(mask)},
        }));
        // A missing output or a missing last_hidden_state leaves hidden empty, which is reported
        // below as the same encoder failure as a thrown std::exception.
        if (output) hidden = coreml::multiArrayFeature(*output, "last_hidden_state");
    } catch (const std::exception&) {
        throw MultilingualG2PError::encoderPredictionFailed();
    }
    if (!hidden) throw MultilingualG2PError::encoderPredictionFailed();

    std::vector<std::int32_t> generated;
    for (int step = 0; step < maxDecodeSteps; ++step) {
        // No decoder state is kept between steps: each step resends pad followed by everything
        // generated so far, so step k runs on k + 1 tokens.
        std::vector<std::int32_t> prefixIds{padTokenId};
        prefixIds.insert(prefixIds.end(), generated.begin(), generated.end());
        std::shared_ptr<MLMultiArray> logits;
        try {
            const auto output = decoder_->prediction(coreml::MLDictionaryFeatureProvider({
                {"decoder_input_ids", coreml::MLFeatureValue::withMultiArray(int32Array(prefixIds))},
                {"encoder_hidden_states", coreml::MLFeatureValue::withMultiArray(hidden)},
                {"encoder_attention_mask", coreml::MLFeatureValue::withMultiArray(mask)},
            }));
            if (output) logits = coreml::multiArrayFeature(*output, "logits");
        } catch (const std::exception&) {
            throw MultilingualG2PError::decoderPredictionFailed();
        }
        if (!logits) throw MultilingualG2PError::decoderPredictionFailed();

        // base picks the row of the last input position in the flattened logits. With 3 input ids
        // and a width of 10, base is 2 × 10 = 20, and values 20 to 29 are scored.
        const std::int64_t width = logits->shape().empty() ? 0 : logits->shape().back();
        const std::int64_t base = (static_cast<std::int64_t>(prefixIds.size()) - 1) * width;
        std::int64_t choice = 0;
        float best = -std::numeric_limits<float>::infinity();
        for (std::int64_t i = 0; i < width; ++i) {
            const float value = logits->floatValue(base + i);
            // Strict greater-than keeps the lowest index on a tie; a width of zero leaves choice
            // at 0, the pad id.
            if (value > best) {
                best = value;
                choice = i;
            }
        }
        // The end token is not kept; without it, the loop stops after maxDecodeSteps ids.
        if (choice == eosTokenId) break;
        generated.push_back(static_cast<std::int32_t>(choice));
    }

    std::string bytes;
    for (const std::int32_t id : generated) {
        // Only ids 3 to 258 map back to bytes (id 100 gives 'a'); pad, end and any other id are
        // dropped.
        if (id >= byteOffset && id <= 255 + byteOffset) bytes.push_back(static_cast<char>(id - byteOffset));
    }
    // A model that stops at once, or that emits a broken UTF-8 sequence, gives nothing instead of
    // a partial result.
    if (bytes.empty() || !foundation::text::isValidUtf8(bytes)) return std::nullopt;
    std::vector<std::string> phonemes;
    // Splitting by grapheme cluster keeps a letter and its combining mark together as one phoneme;
    // blanks and tabs are left out.
    for (std::string& character : foundation::text::graphemeClusters(bytes)) {
        if (character != " " && character != "\t") phonemes.push_back(std::move(character));
    }
    return phonemes;
}

} // namespace solvane
