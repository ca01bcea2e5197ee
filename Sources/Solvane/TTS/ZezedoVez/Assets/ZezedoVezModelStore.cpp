/*
 * Loads and holds, under one mutex, everything a synthesizer of one variant reads from disk.
 * loadIfNeeded() gets the variant folder through ZezedoVezResourceDownloader, loads each stage
 * model and the vocabulary into locals, publishes them together with the folder path, and then
 * loads the default voice pack. voicePack() and mandarinG2PPipeline() need that recorded folder
 * path, so both throw modelNotLoaded until a load has succeeded. Voice packs and the Mandarin
 * front end are built on first request and cached. cleanup() drops the caches and the folder but
 * keeps the custom lexicon, which each newly built front end receives.
 */
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezModelStore.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezResourceDownloader.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinBertTokenizer.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinG2P.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinJiebaHmmTables.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"

#include <chrono>
#include <cstdio>

namespace solvane {

namespace fs = std::filesystem;

namespace {

// Formats one number with a printf pattern into a 64-byte buffer; snprintf truncates anything
// longer than 63 characters and still terminates the text.
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Whether a load failed because the file on disk is damaged (a model the runtime finds malformed, a
// vocabulary that is not a JSON object), so that fetching it anew can help.
bool damaged(const std::exception_ptr& error) {
    if (ModelHub::cacheIsBroken(error) || ModelHub::fileIsDamaged(error)) return true;
    // Rethrowing is the only way to see the type behind an exception_ptr; a ZezedoVezError of
    // another kind, or any other exception, counts as not damaged.
    try {
        std::rethrow_exception(error);
    } catch (const ZezedoVezError& e) {
        return e.kind() == ZezedoVezError::Kind::vocabParseFailed;
    } catch (...) {
    }
    return false;
}

} // namespace

ZezedoVezModelStore::ZezedoVezModelStore(std::optional<fs::path> directory,
                                         ZezedoVezComputeUnits computeUnits, ZezedoVezVariant variant)
    : logger_("ZezedoVezModelStore"), directory_(std::move(directory)), computeUnits_(computeUnits),
      variant_(variant) {}

ZezedoVezModelStore::~ZezedoVezModelStore() = default;

void ZezedoVezModelStore::loadIfNeeded() {
    const std::lock_guard lock(mutex_);
    // Models are published only after every stage and the vocabulary have loaded, so a nonempty
    // map means a complete load. A throw anywhere below leaves the map empty, and the next call
    // starts over.
    if (!models_.empty()) return;
    const fs::path folder = ZezedoVezResourceDownloader::ensureModels(variant_, directory_);

    using Clock = std::chrono::steady_clock;
    logger_.info("Loading 7 ZezedoVez CoreML models from " + folder.string() + "...");
    const auto start = Clock::now();
    std::map<ZezedoVezStage, std::shared_ptr<coreml::MLModel>> loaded;
    for (const ZezedoVezStage stage : allZezedoVezStages) {
        const std::string bundle(bundleName(stage));
        const fs::path url = folder / bundle;
        std::error_code error;
        // Checked before loading so that a missing bundle is named in modelNotLoaded; an error
        // from exists() is treated as missing.
        if (!fs::exists(url, error)) throw ZezedoVezError::modelNotLoaded(bundle);
        coreml::MLModelConfiguration configuration;
        // Each stage gets its own compute units from the store's ZezedoVezComputeUnits.
        configuration.computeUnits = computeUnits_.units(stage);
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        const auto stageStart = Clock::now();
        // The bundle name is the only file given for refetching, and the load is retried through
        // the lambda, which captures url and configuration by reference.
        loaded[stage] = ModelHub::loadRepairing(repo(variant_), folder, std::nullopt, {bundle},
                                                [&] { return coreml::MLModel::load(url, configuration); });
        const std::chrono::duration<double, std::milli> took = Clock::now() - stageStart;
        logger_.info("  loaded " + bundle + " in " + formatted("%.1f", took.count()) + " ms");
    }
    const std::chrono::duration<double> total = Clock::now() - start;
    logger_.info("All 7 ZezedoVez models loaded in " + formatted("%.2f", total.count()) + "s");

    // Unlike the stage loads, this call passes damaged, so a vocabulary that is not a JSON object
    // also counts as a reason to fetch vocab.json anew.
    auto vocab = std::make_shared<const ZezedoVezVocab>(ModelHub::loadRepairing(
        repo(variant_), folder, std::nullopt, {"vocab.json"},
        [&] { return ZezedoVezVocab::load(folder / "vocab.json"); }, damaged));
    logger_.info("Loaded vocab (" + std::to_string(vocab->map.size()) + " entries)");

    models_ = std::move(loaded);
    vocab_ = std::move(vocab);
    // All three members are assigned only after both loads succeed. repoDirectory_ must be set
    // before the default voice is loaded, because voicePackLocked throws without it.
    repoDirectory_ = folder;
    // A failure here leaves models and vocabulary loaded: the next call returns at once.
    voicePackLocked(std::string(defaultVoice(variant_)));
}

std::shared_ptr<coreml::MLModel> ZezedoVezModelStore::model(ZezedoVezStage stage) const {
    const std::lock_guard lock(mutex_);
    const auto found = models_.find(stage);
    if (found == models_.end()) throw ZezedoVezError::modelNotLoaded(std::string(bundleName(stage)));
    return found->second;
}

std::shared_ptr<const ZezedoVezVocab> ZezedoVezModelStore::vocabulary() const {
    const std::lock_guard lock(mutex_);
    if (!vocab_) throw ZezedoVezError::modelNotLoaded("vocab.json");
    return vocab_;
}

// Takes the lock and delegates. loadIfNeeded calls voicePackLocked directly because it already
// holds this non-recursive mutex.
std::shared_ptr<const ZezedoVezVoicePack> ZezedoVezModelStore::voicePack(const std::string& name) {
    const std::lock_guard lock(mutex_);
    return voicePackLocked(name);
}

std::shared_ptr<const ZezedoVezVoicePack> ZezedoVezModelStore::voicePackLocked(const std::string& name) {
    // The cache is keyed by the name as passed, while the downloader reduces it to letters,
    // numbers and "_". So "af-heart" and "afheart" share one file but are read and cached twice.
    if (const auto cached = voicePacks_.find(name); cached != voicePacks_.end()) return cached->second;
    if (!repoDirectory_) throw ZezedoVezError::modelNotLoaded("voice pack (repo not initialized)");
    const fs::path file = ZezedoVezResourceDownloader::ensureVoicePack(name, *repoDirectory_, variant_);
    auto pack = std::make_shared<const ZezedoVezVoicePack>(ZezedoVezVoicePack::load(file));
    voicePacks_[name] = pack;
    logger_.info("Loaded voice pack '" + name + "'");
    return pack;
}

bool ZezedoVezModelStore::isLoaded() const {
    const std::lock_guard lock(mutex_);
    // True only after a complete loadIfNeeded, since both members are published together and
    // cleared together by cleanup().
    return models_.size() == allZezedoVezStages.size() && vocab_ != nullptr;
}

std::shared_ptr<const MandarinG2P> ZezedoVezModelStore::mandarinG2PPipeline() {
    namespace K = ZezedoVezConstants;
    const std::lock_guard lock(mutex_);
    // Once built, the same pointer is returned until setMandarinCustomLexicon or cleanup replaces
    // it, with no disk access.
    if (mandarinG2P_) return mandarinG2P_;
    if (variant_ != ZezedoVezVariant::mandarin) {
        throw ZezedoVezError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
    }
    if (!repoDirectory_) throw ZezedoVezError::modelNotLoaded("Mandarin G2P (repo not initialized)");
    const fs::path repo = *repoDirectory_;

    const fs::path g2p = ZezedoVezResourceDownloader::ensureMandarinG2P(repo);
    // The pinyin dictionaries are required: download, read and parse errors propagate and nothing
    // is cached, so the next call tries again.
    const std::vector<std::uint8_t> singlesData = readMandarinAssetFile(g2p / K::g2pPinyinSingleFile);
    const std::vector<std::uint8_t> phrasesData = readMandarinAssetFile(g2p / K::g2pPinyinPhrasesFile);
    MandarinPinyinDict::Singles singles = MandarinPinyinDict::parseSingles(singlesData);
    MandarinPinyinDict::Phrases phrases = MandarinPinyinDict::parsePhrases(phrasesData);
    MandarinPinyinDict dict(std::move(phrases), std::move(singles));

    std::optional<MandarinJiebaHmm> hmm;
    if (const auto folder = ZezedoVezResourceDownloader::ensureMandarinJiebaHmm(repo)) {
        try {
            // Any exception while reading or parsing the three tables is logged and leaves hmm
            // empty, so the front end is built without HMM segmentation instead of failing.
            const auto start = readMandarinAssetFile(*folder / K::jiebaHmmStartFile);
            const auto trans = readMandarinAssetFile(*folder / K::jiebaHmmTransFile);
            const auto emit = readMandarinAssetFile(*folder / K::jiebaHmmEmitFile);
            MandarinJiebaHmmTables tables(start, trans, emit);
            // Counted before the tables are moved into the HMM.
            const std::size_t emitCount = tables.emit.size();
            hmm.emplace(std::move(tables));
            logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(emitCount) + ")");
        } catch (const std::exception& error) {
            logger_.warning(std::string("Jieba HMM tables failed to parse (") + error.what() +
                            "); HMM segmentation disabled.");
        }
    }
    const bool hasHmm = hmm.has_value();
    std::shared_ptr<MandarinG2pwModel> g2pw = loadG2pwIfAvailable(repo);
    const bool hasG2pw = g2pw != nullptr;
    // Sizes are taken here because dict is moved into the pipeline below.
    const std::size_t phraseCount = dict.phrases.size();
    const std::size_t singleCount = dict.singles.size();

    auto pipeline = std::make_shared<MandarinG2P>(std::move(dict), std::move(hmm), std::move(g2pw));
    // The lexicon stored by setMandarinCustomLexicon, possibly before any front end existed, is
    // applied to each newly built pipeline.
    pipeline->setCustomLexicon(mandarinCustomLexicon_);
    mandarinG2P_ = pipeline;
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phraseCount) +
                 ", singles=" + std::to_string(singleCount) + ", jieba=" + (hasHmm ? "true" : "false") +
                 ", g2pw=" + (hasG2pw ? "on" : "off") + ")");
    return mandarinG2P_;
}

std::shared_ptr<MandarinG2pwModel> ZezedoVezModelStore::loadG2pwIfAvailable(const fs::path& repoDirectory) {
    namespace K = ZezedoVezConstants;
    const auto folder = ZezedoVezResourceDownloader::ensureMandarinG2pw(repoDirectory);
    if (!folder) return nullptr;
    try {
        MandarinBertTokenizer tokenizer = MandarinBertTokenizer::load(*folder / K::g2pwVocabFile);
        MandarinPolyphoneCatalog catalog =
            MandarinPolyphoneCatalog::load(*folder / K::g2pwPolyphonicCharsFile);
        coreml::MLModelConfiguration configuration;
        // The polyphone model always uses CPU and Neural Engine; the store's computeUnits_ apply
        // only to the stage models.
        configuration.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
        auto model = coreml::MLModel::load(*folder / K::g2pwModelBundle, configuration);
        return std::make_shared<MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog),
                                                   512);
    } catch (const std::exception& error) {
        logger_.info(std::string("g2pW load failed (") + error.what() +
                     ") — Mandarin G2P will run dict-only");
        return nullptr;
    }
}

void ZezedoVezModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    const std::lock_guard lock(mutex_);
    // Stored even when no front end exists yet; mandarinG2PPipeline applies it when it builds one.
    mandarinCustomLexicon_ = std::move(lexicon);
    if (mandarinG2P_) {
        // Callers may be phonemizing with the front end they were handed: they keep theirs, and the next
        // call gets a copy with the new lexicon (no file is read again).
        auto updated = std::make_shared<MandarinG2P>(*mandarinG2P_);
        updated->setCustomLexicon(mandarinCustomLexicon_);
        mandarinG2P_ = std::move(updated);
    }
}

void ZezedoVezModelStore::cleanup() {
    const std::lock_guard lock(mutex_);
    // Only the store's references are dropped; shared_ptrs already handed out keep their objects
    // alive for their holders.
    models_.clear();
    voicePacks_.clear();
    vocab_.reset();
    repoDirectory_.reset();
    mandarinG2P_.reset();
}

} // namespace solvane
