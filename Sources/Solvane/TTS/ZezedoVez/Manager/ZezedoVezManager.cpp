/*
 * Drives synthesis for one variant. Public calls take mutex_ and call the Locked or private
 * helpers, which expect the lock to be held and so must not call public methods. Text becomes
 * phoneme text in phonemesLocked; synthesizePhonemeTextLocked checks encodability and chunks it;
 * runChainWithinCap runs each chunk and splits it on a frame-cap error; runChain encodes, slices
 * the voice pack and calls the synthesizer. The store is loaded on demand on each path. The
 * English phonemizer is cached once fully built, until the custom lexicon changes or cleanup runs.
 */
#include "Solvane/TTS/ZezedoVez/Manager/ZezedoVezManager.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/Shared/AudioWAV.hpp"
#include "Solvane/TTS/G2P/EnglishTextNormalizer.hpp"
#include "Solvane/TTS/G2P/G2PModel.hpp"
#include "Solvane/TTS/Shared/PhonemeChunker.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezModelStore.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezResourceDownloader.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinG2P.hpp"
#include "Solvane/TTS/ZezedoVez/Pipeline/ZezedoVezSynthesizer.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"

namespace solvane {

namespace {

namespace text = foundation::text;

// Moves a given store out of the options so the manager shares it; otherwise a new store is made
// from the directory, compute units and variant.
std::shared_ptr<ZezedoVezModelStore> storeFor(ZezedoVezVariant variant, ZezedoVezManager::Options& options) {
    if (options.modelStore) return std::move(options.modelStore);
    return std::make_shared<ZezedoVezModelStore>(options.directory, options.computeUnits, variant);
}

// Mandarin phoneme text: it holds bopomofo letters (the initials and simple finals of the tokens).
bool isBopomofoText(std::string_view input) {
    // Any single scalar from U+3105 to U+312F makes the whole input count as phoneme text.
    return text::containsScalar(input, [](char32_t c) { return c >= 0x3105 && c <= 0x312F; });
}

// At most the first 40 characters of a text, for messages.
std::string excerpt(const std::string& phonemes) {
    const std::vector<std::string> characters = text::graphemeClusters(phonemes);
    // Counts grapheme clusters, not bytes, so a multi-byte character is never cut; "..." is added
    // only when something was cut.
    if (characters.size() <= 40) return phonemes;
    std::string out;
    for (std::size_t i = 0; i < 40; ++i)
        out += characters[i];
    return out + "...";
}

void append(ZezedoVezSynthesisResult& joined, const ZezedoVezSynthesisResult& part) {
    joined.samples.insert(joined.samples.end(), part.samples.begin(), part.samples.end());
    joined.encoderTokens += part.encoderTokens;
    joined.acousticFrames += part.acousticFrames;
    joined.timings += part.timings;
    // Counts and timings add up, while the sample rate is the last part's.
    joined.sampleRate = part.sampleRate;
}

} // namespace

ZezedoVezManager::ZezedoVezManager(ZezedoVezVariant variant, Options options)
    : logger_("ZezedoVezManager"), store_(storeFor(variant, options)), variant_(variant),
      defaultVoice_(options.defaultVoice.value_or(std::string(solvane::defaultVoice(variant)))),
      g2pModel_(options.g2pModel) {}

ZezedoVezManager::~ZezedoVezManager() = default;

G2PModel& ZezedoVezManager::g2p() const {
    // A null model pointer falls back to the shared model.
    return g2pModel_ != nullptr ? *g2pModel_ : G2PModel::shared();
}

void ZezedoVezManager::initialize(const std::set<std::string>& preloadVoices) {
    const std::lock_guard lock(mutex_);
    store_->loadIfNeeded();
    if (variant_ == ZezedoVezVariant::english) {
        // The English assets live in the default cache location whatever models root the manager has.
        ZezedoVezResourceDownloader::ensureG2PAssets(std::nullopt);
        g2p().ensureModelsAvailable();
        ZezedoVezResourceDownloader::ensureEnglishLexicon(std::nullopt);
    }
    // Loads each named voice pack now; the result is discarded.
    for (const std::string& voice : preloadVoices)
        store_->voicePack(voice);
}

bool ZezedoVezManager::isAvailable() const {
    const std::lock_guard lock(mutex_);
    return store_->isLoaded();
}

std::string ZezedoVezManager::phonemes(const std::string& input) {
    const std::lock_guard lock(mutex_);
    return phonemesLocked(input);
}

std::string ZezedoVezManager::phonemesLocked(const std::string& input) {
    switch (variant_) {
    case ZezedoVezVariant::english:
        return phonemizeEnglish(input);
    case ZezedoVezVariant::mandarin:
        store_->loadIfNeeded();
        // Mandarin input holding bopomofo is returned unchanged, skipping the front end.
        if (isBopomofoText(input)) return input;
        return store_->mandarinG2PPipeline()->phonemize(input);
    case ZezedoVezVariant::japanese:
        break;
    }
    // Reached only by the Japanese case, which breaks out of the switch.
    throw ZezedoVezError::inputProcessingFailed(
        "Japanese variant has no text G2P frontend; call synthesizeFromPhonemes(_:voice:speed:) with "
        "pre-computed IPA.");
}

std::string ZezedoVezManager::phonemizeEnglish(const std::string& input) {
    const std::string normalized = EnglishTextNormalizer::normalize(input);
    const std::shared_ptr<const ZezedoVezEnglishPhonemizer> phonemizer = ensureEnglishPhonemizer();
    G2PModel& model = g2p();
    return phonemizer->phonemize(normalized,
                                 [&model](const std::string& key) { return model.phonemize(key); });
}

std::shared_ptr<const ZezedoVezEnglishPhonemizer> ZezedoVezManager::ensureEnglishPhonemizer() {
    // A cached phonemizer is always a fully built one. The fallback phonemizers returned below are
    // not cached, so the next call tries to load the vocabulary and lexicon again.
    if (englishPhonemizer_) return englishPhonemizer_;
    auto phonemizer = std::make_shared<ZezedoVezEnglishPhonemizer>();
    phonemizer->customLexicon = englishCustomLexicon_;

    std::shared_ptr<const ZezedoVezVocab> vocab;
    try {
        store_->loadIfNeeded();
        vocab = store_->vocabulary();
    } catch (const std::exception& error) {
        logger_.warning(std::string("English lexicon unavailable (") + error.what() +
                        "); using BART G2P only");
        return phonemizer;
    }
    std::unordered_set<std::string> characters;
    // Every vocabulary key goes to the lexicon cache. A key whose first scalar is not a letter,
    // number or whitespace also becomes allowed punctuation.
    for (const auto& [character, id] : vocab->map) {
        characters.insert(character);
        std::size_t offset = 0;
        const char32_t first = text::nextScalar(character, offset);
        if (!text::isLetter(first) && !text::isNumber(first) && !text::isWhitespace(first)) {
            phonemizer->allowedPunctuation.insert(character);
        }
    }
    const std::optional<std::filesystem::path> lexiconFile =
        ZezedoVezResourceDownloader::ensureEnglishLexicon(std::nullopt);
    // With no lexicon file, the phonemizer is returned uncached and holds only the custom lexicon
    // and punctuation.
    if (!lexiconFile) return phonemizer;
    try {
        englishLexiconCache_.ensureLoaded(lexiconFile->parent_path(), characters);
    } catch (const std::exception& error) {
        logger_.warning(std::string("English lexicon unavailable (") + error.what() +
                        "); using BART G2P only");
        return phonemizer;
    }
    const std::shared_ptr<const LexiconAssetCache::Lexicons> lexicons = englishLexiconCache_.lexicons();
    phonemizer->wordToPhonemes = lexicons->word;
    phonemizer->caseSensitiveWordToPhonemes = lexicons->caseSensitive;
    // The only place the phonemizer is cached.
    englishPhonemizer_ = phonemizer;
    return englishPhonemizer_;
}

ZezedoVezSynthesisResult ZezedoVezManager::synthesizeDetailed(const std::string& input,
                                                              const std::optional<std::string>& voice,
                                                              float speed, std::stop_token stop) {
    const std::lock_guard lock(mutex_);
    // The front end and the synthesis run under one lock hold, so no other call can change the
    // store in between.
    return synthesizePhonemeTextLocked(phonemesLocked(input), voice, speed, stop);
}

ZezedoVezSynthesisResult ZezedoVezManager::synthesizePhonemeText(const std::string& phonemeText,
                                                                 const std::optional<std::string>& voice,
                                                                 float speed, std::stop_token stop) {
    const std::lock_guard lock(mutex_);
    return synthesizePhonemeTextLocked(phonemeText, voice, speed, stop);
}

ZezedoVezSynthesisResult
ZezedoVezManager::synthesizePhonemeTextLocked(const std::string& phonemeText,
                                              const std::optional<std::string>& voice, float speed,
                                              const std::stop_token& stop) {
    // Whitespace-only text fails here, before any vocabulary check.
    if (text::trimmingWhitespace(phonemeText).empty()) throw ZezedoVezError::inputProcessingFailed("(empty input)");
    checkEncodable(phonemeText);
    const std::vector<std::string> chunks =
        PhonemeChunker::chunk(phonemeText, ZezedoVezConstants::maxPhonemeLength);
    // Several chunks report progress per chunk. A single chunk uses the original text, as the
    // comment below says, and reports 1 of 1.
    if (chunks.size() > 1) return synthesizeChunks(chunks, voice, speed, stop);
    // A short text goes as the front end made it, neither trimmed nor dropped by the chunker.
    ZezedoVezSynthesisResult result = runChainWithinCap(phonemeText, voice, speed, stop);
    if (chunkProgress_) chunkProgress_(1, 1);
    return result;
}

std::vector<std::uint8_t> ZezedoVezManager::synthesize(const std::string& input,
                                                       const std::optional<std::string>& voice, float speed,
                                                       std::stop_token stop) {
    return wavData(synthesizeDetailed(input, voice, speed, std::move(stop)));
}

ZezedoVezSynthesisResult
ZezedoVezManager::synthesizeFromPhonemesDetailed(const std::string& phonemeText,
                                                 const std::optional<std::string>& voice, float speed,
                                                 std::stop_token stop) {
    const std::lock_guard lock(mutex_);
    // No chunking, no progress and no splitting: a frame-cap error from runChain reaches the
    // caller.
    checkEncodable(phonemeText);
    return runChain(phonemeText, voice, speed, stop);
}

std::vector<std::uint8_t> ZezedoVezManager::synthesizeFromPhonemes(const std::string& phonemeText,
                                                                   const std::optional<std::string>& voice,
                                                                   float speed, std::stop_token stop) {
    return wavData(synthesizeFromPhonemesDetailed(phonemeText, voice, speed, std::move(stop)));
}

ZezedoVezSynthesisResult ZezedoVezManager::synthesizeChunks(const std::vector<std::string>& chunks,
                                                            const std::optional<std::string>& voice,
                                                            float speed, const std::stop_token& stop) {
    ZezedoVezSynthesisResult joined;
    joined.sampleRate = ZezedoVezConstants::sampleRate;
    const int total = static_cast<int>(chunks.size());
    // Progress follows each finished chunk: three chunks report (1,3), (2,3) and (3,3).
    for (int done = 0; done < total;) {
        append(joined, runChainWithinCap(chunks[static_cast<std::size_t>(done)], voice, speed, stop));
        ++done;
        if (chunkProgress_) chunkProgress_(done, total);
    }
    return joined;
}

ZezedoVezSynthesisResult ZezedoVezManager::runChainWithinCap(const std::string& phonemeText,
                                                             const std::optional<std::string>& voice, float speed,
                                                             const std::stop_token& stop) {
    try {
        return runChain(phonemeText, voice, speed, stop);
    } catch (const ZezedoVezError& error) {
        // Only a frame-cap error leads to a split; any other error is rethrown.
        if (error.kind() != ZezedoVezError::Kind::acousticFramesExceedCap) throw;
        // At its best pause; a single word too long for the cap is cut at its middle character, so that it is
        // spoken whole in parts. Only one character past the cap is refused.
        auto halves = PhonemeChunker::splitAtBestBoundary(phonemeText);
        // With no boundary found, the trimmed text is cut by grapheme count: five characters give
        // halves of 2 and 3, since 5 / 2 is 2.
        if (!halves) {
            const std::vector<std::string> characters =
                text::graphemeClusters(text::trimmingWhitespace(phonemeText));
            if (characters.size() < 2)
                throw ZezedoVezError::wordTooLong(excerpt(text::trimmingWhitespace(phonemeText)),
                                                  error.count(), error.cap());
            halves.emplace();
            for (std::size_t i = 0; i < characters.size(); ++i)
                (i < characters.size() / 2 ? halves->first : halves->second) += characters[i];
        }
        // Each half goes through this same method and may split again. A middle split shrinks the
        // text until a single character is refused as wordTooLong.
        ZezedoVezSynthesisResult joined = runChainWithinCap(halves->first, voice, speed, stop);
        append(joined, runChainWithinCap(halves->second, voice, speed, stop));
        return joined;
    }
}

void ZezedoVezManager::checkEncodable(const std::string& phonemeText) {
    store_->loadIfNeeded();
    const std::shared_ptr<const ZezedoVezVocab> vocab = store_->vocabulary();
    // Unknown characters only cause a warning. Failure comes only when the vocabulary is empty or
    // knows none of the text's non-whitespace characters.
    const std::vector<std::string> unknown = vocab->unknownCharacters(phonemeText);
    if (unknown.empty()) return;
    std::string named;
    for (const std::string& character : unknown)
        named += (named.empty() ? "\"" : " \"") + character + "\"";
    // The name used in messages; an empty path shows as "vocab.json".
    const std::string file = vocab->file.empty() ? std::string("vocab.json") : vocab->file.string();
    if (vocab->map.empty()) throw ZezedoVezError::vocabParseFailed(vocab->file, "it holds no phoneme, so nothing can be spoken");
    bool anyKnown = false;
    for (const std::string& character : text::graphemeClusters(phonemeText))
        anyKnown = anyKnown || (!text::trimmingWhitespace(character).empty() && vocab->contains(character));
    if (!anyKnown)
        throw ZezedoVezError::inputProcessingFailed("nothing to speak: the vocabulary " + file +
                                                    " encodes none of the phonemes \"" + excerpt(phonemeText) +
                                                    "\"");
    logger_.warning("the vocabulary " + file + " cannot encode " + named + "; left out of the speech");
}

ZezedoVezSynthesisResult ZezedoVezManager::runChain(const std::string& phonemeText,
                                                    const std::optional<std::string>& voice, float speed,
                                                    const std::stop_token& stop) {
    store_->loadIfNeeded();
    const std::shared_ptr<const ZezedoVezVocab> vocab = store_->vocabulary();
    // With no voice given, the current default voice is used, read at call time.
    const std::shared_ptr<const ZezedoVezVoicePack> pack = store_->voicePack(voice.value_or(defaultVoice_));
    const std::vector<std::int32_t> ids = vocab->encode(phonemeText);
    // The style slice is chosen by the phoneme text's grapheme count, so a 12-character text
    // slices at 12.
    const auto style = pack->slice(static_cast<long long>(text::graphemeCount(phonemeText)));
    return ZezedoVezSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, speed, *store_, stop);
}

std::vector<std::uint8_t> ZezedoVezManager::wavData(const ZezedoVezSynthesisResult& result) const {
    // Japanese audio is not peak-normalised. Any conversion error is rethrown as
    // audioConversionFailed.
    const bool normalize = variant_ != ZezedoVezVariant::japanese;
    try {
        return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate), normalize);
    } catch (const std::exception& error) {
        throw ZezedoVezError::audioConversionFailed(error.what());
    }
}

void ZezedoVezManager::setChunkProgress(TtsChunkProgress progress) {
    const std::lock_guard lock(mutex_);
    chunkProgress_ = std::move(progress);
}

void ZezedoVezManager::setDefaultVoice(std::string voice) {
    const std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

std::string ZezedoVezManager::defaultVoice() const {
    const std::lock_guard lock(mutex_);
    return defaultVoice_;
}

void ZezedoVezManager::setEnglishCustomLexicon(ZezedoVezEnglishPhonemizer::CustomLexicon lexicon) {
    const std::lock_guard lock(mutex_);
    englishCustomLexicon_ = std::move(lexicon);
    // Dropping the cached phonemizer makes the next English call build it again with the new
    // lexicon.
    englishPhonemizer_.reset();
}

void ZezedoVezManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    const std::lock_guard lock(mutex_);
    store_->setMandarinCustomLexicon(std::move(lexicon));
}

void ZezedoVezManager::cleanup() {
    const std::lock_guard lock(mutex_);
    store_->cleanup();
    // The custom lexicons and default voice stay; only the loaded state and the cached phonemizer
    // go.
    englishPhonemizer_.reset();
}

} // namespace solvane
