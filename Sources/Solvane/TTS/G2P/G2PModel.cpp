/*
 * Converts one word into a list of phoneme strings using a CoreML encoder and decoder pair and a
 * JSON vocabulary, all loaded once from the speech cache. phonemize holds the mutex, calls
 * loadIfNeeded, cuts the word's grapheme clusters into pieces of at most maxWordPieceCharacters,
 * runs phonemizePiece on each and joins the results. phonemizePiece runs the encoder once on bos,
 * character ids and eos, then calls the decoder again and again on the growing sequence, picking
 * the highest-scoring token each time until eos or the token cap. Load failures throw
 * G2PModelError, except when CI is set, where phonemize returns nullopt.
 */
#include "Solvane/TTS/G2P/G2PModel.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/JsonFile.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/TextNumbers.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/TTS/G2P/SynthesisLogging.hpp"
#include "Solvane/TTS/Shared/TtsCacheDirectory.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

namespace solvane {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Only the two load kinds put the payload into the message; the return after the switch covers a
// kind value outside the enumerators.
std::string describe(G2PModel::G2PModelError::Kind kind, const std::string& payload) {
    using Kind = G2PModel::G2PModelError::Kind;
    switch (kind) {
    case Kind::vocabLoadFailed:
        return "Failed to load G2P " + std::string(ModelNames::G2P::vocabularyFile) + ": " + payload;
    case Kind::modelLoadFailed:
        return "Failed to load G2P CoreML model: " + payload;
    case Kind::encoderPredictionFailed:
        return "G2P encoder prediction failed.";
    case Kind::decoderPredictionFailed:
        return "G2P decoder prediction failed.";
    }
    return "G2P decoder prediction failed.";
}

// Both models take int32 arrays, so every id is checked against this range before it is narrowed.
bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() &&
           value <= std::numeric_limits<std::int32_t>::max();
}

// The shape is moved into the new array, and the values are written in order.
std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape,
                                         const std::vector<std::int32_t>& values) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    coreml::writeInt32s(*array, values);
    return array;
}

// The largest of the V logits at [0, row, v]; the first wins a tie, and 0 is chosen when none is a number.
std::int64_t argmaxOfRow(const MLMultiArray& logits, std::int64_t row) {
    // An empty shape gives width 0, so the loop never runs and 0 is returned. The row is read from
    // the flat data: with width 5, row 2 reads indices 10 to 14. A NaN never compares greater, so
    // it is never chosen.
    const auto& shape = logits.shape();
    const std::int64_t width = shape.empty() ? 0 : shape.back();
    std::int64_t best = 0;
    float bestValue = -std::numeric_limits<float>::infinity();
    const std::int64_t base = row * width;
    for (std::int64_t v = 0; v < width; ++v) {
        const float value = logits.floatValue(base + v);
        if (value > bestValue) {
            bestValue = value;
            best = v;
        }
    }
    return best;
}

// Keys of graphemeToId are single grapheme clusters in NFC. idToPhoneme uses int64 ids parsed from
// the JSON keys. Special ids keep 1, 2 and 3 when the file does not set them.
struct Vocabulary {
    std::unordered_map<std::string, std::int32_t> graphemeToId; // NFC keys
    std::unordered_map<std::int64_t, std::string> idToPhoneme;
    std::int64_t bos = 1, eos = 2, unk = 3;
};

// The vocabulary file's tables and special ids; throws when it is not JSON or not of the expected structure.
Vocabulary readVocabulary(const fs::path& vocabPath) {
    // The file is parsed with a 1 MiB bound.
    const foundation::Json json = foundation::json::parseBoundedFile(vocabPath, 1024 * 1024);
    const auto invalid = [] { return G2PModel::G2PModelError::vocabLoadFailed("invalid JSON structure"); };
    if (!json.is_object()) throw invalid();
    const auto graphemes = json.find("grapheme_to_id");
    const auto phonemes = json.find("id_to_phoneme");
    if (graphemes == json.end() || !graphemes->is_object()) throw invalid();
    if (phonemes == json.end() || !phonemes->is_object()) throw invalid();
    // Every value must have the right type, as a typed cast of the whole table would demand; only then are
    // single members skipped for their keys.
    for (const auto& [key, value] : graphemes->items()) {
        // An unsigned value above the int64 maximum is rejected here because the later
        // get<std::int64_t> could not hold it.
        if (!value.is_number_integer() ||
            (value.is_number_unsigned() &&
             value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
            throw invalid();
        }
    }
    for (const auto& [key, value] : phonemes->items()) {
        if (!value.is_string()) throw invalid();
    }

    Vocabulary vocabulary;
    auto& graphemeToId = vocabulary.graphemeToId;
    for (const auto& [key, value] : graphemes->items()) {
        const auto id = value.get<std::int64_t>();
        // An id the encoder's 32-bit input cannot hold is left out: the character then reads as unknown.
        if (foundation::text::graphemeCount(key) != 1 || !fitsInt32(id)) continue;
        graphemeToId[foundation::text::nfc(key)] = static_cast<std::int32_t>(id);
    }
    auto& idToPhoneme = vocabulary.idToPhoneme;
    for (const auto& [key, value] : phonemes->items()) {
        // Keys that do not parse as integers are dropped. Phoneme ids are not limited to 32 bits
        // because they are only compared, never sent to a model.
        if (const auto id = foundation::text::parseInteger(key)) idToPhoneme[*id] = value.get<std::string>();
    }
    // Leaves the target unchanged when the member is missing, is not an integer, or is unsigned
    // and above the int64 maximum. Signed and unsigned values are read separately so that both
    // kinds are accepted. For example, -1 is kept because it fits in 32 bits.
    const auto special = [&](const char* name, std::int64_t& target) {
        const auto member = json.find(name);
        if (member != json.end() && member->is_number_integer() && !member->is_number_unsigned()) {
            target = member->get<std::int64_t>();
        } else if (member != json.end() && member->is_number_unsigned() &&
                   member->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
            target = static_cast<std::int64_t>(member->get<std::uint64_t>());
        }
    };
    std::int64_t bos = 1, eos = 2, unk = 3;
    special("bos_token_id", bos);
    special("eos_token_id", eos);
    special("unk_token_id", unk);
    // The special ids go into the encoder's 32-bit input: one that does not fit keeps its default.
    vocabulary.bos = fitsInt32(bos) ? bos : 1;
    vocabulary.eos = fitsInt32(eos) ? eos : 2;
    vocabulary.unk = fitsInt32(unk) ? unk : 3;
    return vocabulary;
}

// Whether the vocabulary failed to load because the file is damaged, so that fetching it anew can help.
bool vocabularyDamaged(const std::exception_ptr& error) {
    // Any vocabLoadFailed counts as damage, including an invalid JSON structure, so a refetch is
    // tried. Any other exception does not count.
    if (ModelHub::fileIsDamaged(error)) return true;
    try {
        std::rethrow_exception(error);
    } catch (const G2PModel::G2PModelError& e) {
        return e.kind() == G2PModel::G2PModelError::Kind::vocabLoadFailed;
    } catch (...) {
    }
    return false;
}

} // namespace

G2PModel::G2PModelError::G2PModelError(Kind kind, std::string payload)
    : SolvaneError(describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}

G2PModel::G2PModel() : logger_(synthesisLogSubsystem, "G2PModel") {}
G2PModel::~G2PModel() = default;

// A function-local static is created once, and C++11 makes that creation thread-safe.
G2PModel& G2PModel::shared() {
    static G2PModel instance;
    return instance;
}

// idToPhoneme_ is not checked here, so phonemize checks it separately.
bool G2PModel::isLoaded() const {
    return graphemeToId_ && encoder_ && decoder_;
}

// loadIfNeeded takes no lock of its own, so every caller must hold mutex_.
void G2PModel::ensureModelsAvailable() {
    const std::lock_guard lock(mutex_);
    loadIfNeeded();
}

void G2PModel::loadIfNeeded() {
    if (isLoaded()) return;
    const fs::path folder = TtsCacheDirectory::ensure() / "Models" / folderName(Repo::kokoro);
    const std::string vocabName(ModelNames::G2P::vocabularyFile);
    const fs::path vocabPath = folder / vocabName;
    std::error_code error;
    // A missing vocabulary throws at once, before loadRepairing runs. The error_code overload
    // turns a failed existence check into "not found" instead of throwing.
    if (!fs::exists(vocabPath, error)) {
        throw G2PModelError::vocabLoadFailed(vocabName + " not found at " + vocabPath.string());
    }
    // The files are in the package's speech cache: one found damaged is fetched anew once.
    const std::optional<std::string> variant("g2p-only");
    Vocabulary vocabulary = ModelHub::loadRepairing(
        Repo::kokoro, folder, variant, {vocabName}, [&] { return readVocabulary(vocabPath); }, vocabularyDamaged);
    // The sizes are read before the maps are moved out, because a moved-from map's size is
    // unspecified.
    const std::size_t graphemeCount = vocabulary.graphemeToId.size(),
                      phonemeCount = vocabulary.idToPhoneme.size();
    bosTokenId_ = vocabulary.bos;
    eosTokenId_ = vocabulary.eos;
    unkTokenId_ = vocabulary.unk;
    // If a model load below throws, the vocabulary stays set but isLoaded stays false, so the next
    // call loads everything again.
    graphemeToId_ = std::move(vocabulary.graphemeToId);
    idToPhoneme_ = std::move(vocabulary.idToPhoneme);
    logger_.info("Loaded G2P vocab (" + std::to_string(graphemeCount) + " graphemes, " +
                 std::to_string(phonemeCount) + " phonemes)");

    const std::string encoderName(ModelNames::G2P::encoderFile), decoderName(ModelNames::G2P::decoderFile);
    const fs::path encoderPath = folder / encoderName;
    const fs::path decoderPath = folder / decoderName;
    if (!fs::exists(encoderPath, error)) {
        throw G2PModelError::modelLoadFailed(encoderName + " not found at " + encoderPath.string());
    }
    if (!fs::exists(decoderPath, error)) {
        throw G2PModelError::modelLoadFailed(decoderName + " not found at " + decoderPath.string());
    }
    coreml::MLModelConfiguration configuration;
    // Both models run on the CPU only.
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    encoder_ = ModelHub::loadRepairing(Repo::kokoro, folder, variant, {encoderName},
                                       [&] { return coreml::MLModel::load(encoderPath, configuration); });
    decoder_ = ModelHub::loadRepairing(Repo::kokoro, folder, variant, {decoderName},
                                       [&] { return coreml::MLModel::load(decoderPath, configuration); });
    logger_.info("Loaded G2P CoreML models");
}

// For example, "hi" gives [bos, id of h, id of i, eos]. A character missing from the table becomes
// unk. Each cluster is converted to NFC to match the table's keys. graphemeToId_ must already be
// loaded.
std::vector<std::int32_t> G2PModel::encoderIds(const std::string& word) const {
    std::vector<std::int32_t> ids{static_cast<std::int32_t>(bosTokenId_)};
    for (const std::string& character : foundation::text::graphemeClusters(word)) {
        const auto found = graphemeToId_->find(foundation::text::nfc(character));
        ids.push_back(found != graphemeToId_->end() ? found->second : static_cast<std::int32_t>(unkTokenId_));
    }
    ids.push_back(static_cast<std::int32_t>(eosTokenId_));
    return ids;
}

std::optional<std::vector<std::string>> G2PModel::phonemize(const std::string& word) {
    const std::lock_guard lock(mutex_);
    try {
        loadIfNeeded();
    } catch (...) {
        // Only the presence of CI is checked, not its value; without it, the load error is thrown
        // again.
        if (!foundation::environment::get("CI")) throw;
        logger_.warning("G2P unavailable in CI, returning nil for word: " + word);
        return std::nullopt;
    }
    if (!isLoaded() || !idToPhoneme_) return std::nullopt;

    const std::vector<std::string> characters = foundation::text::graphemeClusters(word);
    std::vector<std::string> phonemes;
    // Pieces are cut at cluster boundaries, so no character is ever split. For example, a
    // 25-cluster word with a limit of 10 is run as three pieces of 10, 10 and 5.
    for (std::size_t start = 0; start < characters.size(); start += maxWordPieceCharacters) {
        std::string piece;
        for (std::size_t i = start; i < std::min(characters.size(), start + maxWordPieceCharacters); ++i)
            piece += characters[i];
        std::vector<std::string> tokens = phonemizePiece(piece);
        phonemes.insert(phonemes.end(), std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
    }
    // An empty word, or a decode that yields only skipped ids, gives nullopt.
    if (phonemes.empty()) return std::nullopt;
    return phonemes;
}

std::vector<std::string> G2PModel::phonemizePiece(const std::string& word) {
    const std::vector<std::int32_t> ids = encoderIds(word);
    const coreml::MLDictionaryFeatureProvider encoderInput(
        {{"input_ids", coreml::MLFeatureValue::withMultiArray(
                           int32Array({1, static_cast<std::int64_t>(ids.size())}, ids))}});
    std::shared_ptr<MLMultiArray> hidden;
    try {
        const auto output = encoder_->prediction(encoderInput);
        // A missing output and a missing feature both lead to encoderPredictionFailed, just as a
        // thrown exception does, and the exception's own message is lost.
        if (output) hidden = coreml::multiArrayFeature(*output, "encoder_hidden_states");
    } catch (const std::exception&) {
        throw G2PModelError::encoderPredictionFailed();
    }
    if (!hidden) throw G2PModelError::encoderPredictionFailed();

    // decoded starts with bos. appended counts only the tokens added after it, so at most
    // maxDecodedTokens are added. Each step sends the whole sequence again, so the cost grows with
    // the square of its length.
    std::vector<std::int32_t> decoded{static_cast<std::int32_t>(bosTokenId_)};
    int appended = 0;
    while (appended < maxDecodedTokens) {
        const auto length = static_cast<std::int64_t>(decoded.size());
        std::vector<std::int32_t> positions(decoded.size());
        for (std::size_t i = 0; i < positions.size(); ++i)
            positions[i] = static_cast<std::int32_t>(i + 2);
        auto mask = MLMultiArray::make({1, length, length}, MLMultiArrayDataType::float32);
        auto* maskValues = static_cast<float*>(mask->dataPointer());
        // Entries above the diagonal get -10000, so a position cannot attend to later ones. For
        // length 3 these are (0,1), (0,2) and (1,2).
        for (std::int64_t i = 0; i < length; ++i) {
            for (std::int64_t j = i + 1; j < length; ++j)
                maskValues[i * length + j] = -10000.0f;
        }
        const coreml::MLDictionaryFeatureProvider decoderInput({
            {"decoder_input_ids", coreml::MLFeatureValue::withMultiArray(int32Array({1, length}, decoded))},
            {"encoder_hidden_states", coreml::MLFeatureValue::withMultiArray(hidden)},
            {"position_ids", coreml::MLFeatureValue::withMultiArray(int32Array({1, length}, positions))},
            {"causal_mask", coreml::MLFeatureValue::withMultiArray(mask)},
        });
        std::shared_ptr<MLMultiArray> logits;
        try {
            const auto output = decoder_->prediction(decoderInput);
            if (output) logits = coreml::multiArrayFeature(*output, "logits");
        } catch (const std::exception&) {
            throw G2PModelError::decoderPredictionFailed();
        }
        if (!logits) throw G2PModelError::decoderPredictionFailed();
        // Only the last row is read, because the logits at the newest position score the next
        // token.
        const std::int64_t next = argmaxOfRow(*logits, length - 1);
        // eos ends the loop without being added to decoded.
        if (next == eosTokenId_) break;
        decoded.push_back(static_cast<std::int32_t>(next));
        ++appended;
    }

    std::vector<std::string> phonemes;
    for (const std::int32_t id : decoded) {
        // Id 0 and the special ids are skipped, so the leading bos is always dropped. Ids missing
        // from idToPhoneme_ are dropped without notice.
        if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
        const auto found = idToPhoneme_->find(id);
        if (found != idToPhoneme_->end()) phonemes.push_back(found->second);
    }
    return phonemes;
}

} // namespace solvane
