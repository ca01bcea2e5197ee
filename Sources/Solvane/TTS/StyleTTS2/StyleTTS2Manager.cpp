/*
 * Implements the StyleTTS2 manager. initialize() builds, under the lock, the model store, the G2P
 * and lexicon assets, the phonemizer, the mel extractor and the synthesizer. Text goes through the
 * phonemizer and a speakability check into speakPhonemes, which chunks it, encodes each chunk with
 * the pad in front and synthesizes each chunk against one reference mel. IPA skips the phonemizer,
 * and token-id callers skip both. cleanup() drops every component so initialize() can run again.
 * The token-and-mel overload is the one call that synthesizes after releasing the lock.
 */
#include "Solvane/TTS/StyleTTS2/StyleTTS2Manager.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/Shared/AudioConverter.hpp"
#include "Solvane/TTS/G2P/G2PModel.hpp"
#include "Solvane/TTS/Shared/LexiconAssetCache.hpp"
#include "Solvane/TTS/Shared/PhonemeChunker.hpp"
#include "Solvane/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Solvane/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <exception>
#include <unordered_set>

namespace solvane {

namespace fs = std::filesystem;
namespace K = StyleTTS2Constants;

StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, coreml::MLComputeUnits computeUnits)
    : logger_("StyleTTS2Manager"), directory_(std::move(directory)), computeUnits_(computeUnits) {}

StyleTTS2Manager::~StyleTTS2Manager() = default;

// Any exception from initialize() propagates, and the unique_ptr then destroys the half-built
// manager.
std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                      coreml::MLComputeUnits computeUnits) {
    auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
    manager->initialize();
    return manager;
}

bool StyleTTS2Manager::isAvailable() const {
    const std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

// synthesizer_ is assigned last and serves as the initialized marker. A throw at any earlier step
// leaves it null, so isAvailable() stays false and the next call runs initialize() again.
void StyleTTS2Manager::initialize() {
    const std::lock_guard lock(mutex_);
    if (synthesizer_) return;
    logger_.info(
        "StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for "
        "OOV. Pass IPA directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
    auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
    store->loadIfNeeded();
    store_ = store;
    // The G2P model reads its assets from the default root whatever the directory, so they are made present
    // there; the directory holds the StyleTTS2 models only.
    StyleTTS2ResourceDownloader::ensureG2PAssets(std::nullopt);
    const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache();
    G2PModel::shared().ensureModelsAvailable();

    // The tokenizer's full symbol set is handed to the lexicon loader along with the folder.
    std::unordered_set<std::string> allowed;
    for (const auto& [symbol, id] : StyleTTS2TextCleaner::dictionary())
        allowed.insert(symbol);
    LexiconAssetCache lexicon;
    // Only std::exception is caught. An unusable lexicon gives a phonemizer with two empty word
    // tables, which leaves every word to the G2P model.
    try {
        lexicon.ensureLoaded(lexiconFolder, allowed);
        const auto tables = lexicon.lexicons();
        logger_.info("Loaded Misaki lexicon cache: " + std::to_string(tables->word.size()) +
                     " lower entries, " + std::to_string(tables->caseSensitive.size()) +
                     " case-sensitive entries");
        phonemizer_ = std::make_shared<const StyleTTS2Phonemizer>(tables->word, tables->caseSensitive);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Lexicon cache load failed (") + error.what() +
                        "); falling back to G2P-only path");
        phonemizer_ = std::make_shared<const StyleTTS2Phonemizer>(StyleTTS2Phonemizer::WordTable{},
                                                                  StyleTTS2Phonemizer::WordTable{});
    }
    // The arguments are a 2048-point FFT, a 1200-sample window, a 300-sample hop and 80 mel bands,
    // with the log values normalized by mean -4 and std 4.
    melExtractor_ = std::make_shared<const StyleTTS2MelExtractor>(
        K::melNFFT, K::melWinLength, K::melHopLength, K::melNMels, K::melFilterSampleRate, K::melLogMean,
        K::melLogStd, K::melLogEpsilon);
    synthesizer_ = std::make_shared<const StyleTTS2Synthesizer>(store);
    logger_.info("StyleTTS2 ready (compute units: " + std::string(coreml::toString(computeUnits_)) + ")");
}

// Does not lock; callers hold mutex_ and must already have checked melExtractor_. Loading or
// resampling failures become unsupportedReferenceAudio carrying the original description.
StyleTTS2MelExtractor::Spectrogram StyleTTS2Manager::melOf(const fs::path& referenceAudio) const {
    std::vector<float> samples;
    try {
        samples = AudioConverter(K::sampleRate, false).resampleAudioFile(referenceAudio);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::unsupportedReferenceAudio(error.what());
    }
    return melExtractor_->compute(samples);
}

// Does not lock either; each caller holds mutex_.
void StyleTTS2Manager::requireReady() const {
    if (!melExtractor_ || !synthesizer_) throw StyleTTS2Error::notInitialized();
}

std::vector<float> StyleTTS2Manager::synthesize(std::string_view text, const fs::path& referenceAudio,
                                                float alpha, float beta, std::uint64_t noiseSeed) {
    const std::lock_guard lock(mutex_);
    if (!phonemizer_) throw StyleTTS2Error::notInitialized();
    // Whitespace-only text is rejected before it reaches the phonemizer.
    if (foundation::text::trimmingWhitespace(text).empty()) throw StyleTTS2Error::phonemizationFailed("(empty input)");
    const std::string phonemes = phonemizer_->phonemize(text);
    // Punctuation alone (every word of the text unreadable) would be silence: nothing to speak.
    bool speaks = false;
    // A cluster speaks when its first scalar is a letter and the whole cluster encodes to exactly
    // one id, meaning it is a single table symbol. "ə" passes. "," fails because it is not a
    // letter. A table letter with a combining mark encodes to nothing and fails. Once speaks is
    // true, the || short-circuits the encode for the remaining clusters.
    for (const std::string& character : foundation::text::graphemeClusters(phonemes)) {
        std::size_t offset = 0;
        speaks = speaks || (foundation::text::isLetter(foundation::text::nextScalar(character, offset)) &&
                            StyleTTS2TextCleaner::encode(character, false).size() == 1);
    }
    if (!speaks)
        throw StyleTTS2Error::phonemizationFailed("(empty input): the text leaves no phoneme to speak");
    return speakPhonemes(phonemes, referenceAudio, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeIpa(std::string_view ipa, const fs::path& referenceAudio,
                                                   float alpha, float beta, std::uint64_t noiseSeed) {
    const std::lock_guard lock(mutex_);
    // Each unknown cluster is recorded once, quoted and space-separated. For "ʃ3ʃ3" the text is
    // "\"3\"". The duplicate test searches for the quoted form within the text collected so far.
    std::string unknown;
    bool anyKnown = false;
    for (const std::string& character : foundation::text::graphemeClusters(ipa)) {
        const bool known = StyleTTS2TextCleaner::encode(character, false).size() == 1;
        const bool blank = foundation::text::trimmingWhitespace(character).empty();
        // The space is a table symbol, but it is blank, so a string of known spaces alone still
        // fails below.
        anyKnown = anyKnown || (known && !blank);
        if (!known && unknown.find("\"" + character + "\"") == std::string::npos)
            unknown += (unknown.empty() ? "\"" : " \"") + character + "\"";
    }
    if (!anyKnown)
        throw StyleTTS2Error::phonemizationFailed("(empty input): none of the characters of \"" + std::string(ipa) +
                                                  "\" is a phoneme symbol");
    if (!unknown.empty()) logger_.warning("no phoneme symbol for " + unknown + "; left out of the speech");
    // The whole string, unknown characters included, is passed on; encode skips whatever is
    // outside the table.
    return speakPhonemes(std::string(ipa), referenceAudio, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::speakPhonemes(const std::string& phonemes, const fs::path& referenceAudio,
                                                   float alpha, float beta, std::uint64_t noiseSeed) {
    // Each chunk holds at most 255 characters, so one id per symbol plus the pad fits the
    // 256-token bucket. Chunking happens before the readiness check, so empty phonemes fail with
    // phonemizationFailed even when the manager is not initialized.
    const auto chunks = PhonemeChunker::chunk(phonemes, K::maxPhonemeChunkChars);
    if (chunks.empty()) throw StyleTTS2Error::phonemizationFailed("(empty input)");
    requireReady();
    // The mel is computed once and shared by every chunk; a reference too short for one frame is
    // rejected below.
    const auto mel = melOf(referenceAudio);
    if (mel.frames <= 0) {
        throw StyleTTS2Error::unsupportedReferenceAudio(
            "reference audio at " + referenceAudio.filename().string() + " yielded 0 mel frames");
    }
    // A single chunk goes as the phonemizer made it, untrimmed.
    if (chunks.size() == 1) {
        const auto ids = StyleTTS2TextCleaner::encode(phonemes, true);
        auto audio = synthesizer_->synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed);
        // The progress callback runs with mutex_ held, so it must not call back into this manager.
        if (chunkProgress_) chunkProgress_(1, 1);
        return audio;
    }
    std::vector<float> audio;
    const int total = static_cast<int>(chunks.size());
    // Chunks are synthesized in order with the same mel, style weights and seed, and their samples
    // are appended end to end. Three chunks report (1, 3), (2, 3) and (3, 3).
    for (int done = 0; done < total;) {
        const auto ids = StyleTTS2TextCleaner::encode(chunks[static_cast<std::size_t>(done)], true);
        const auto part = synthesizer_->synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed);
        audio.insert(audio.end(), part.begin(), part.end());
        ++done;
        if (chunkProgress_) chunkProgress_(done, total);
    }
    return audio;
}

void StyleTTS2Manager::setChunkProgress(TtsChunkProgress progress) {
    const std::lock_guard lock(mutex_);
    chunkProgress_ = std::move(progress);
}

// The ids go to the synthesizer without a length check here; bucket limits are enforced there.
std::vector<float> StyleTTS2Manager::synthesize(std::span<const std::int32_t> tokenIds,
                                                const fs::path& referenceAudio, float alpha, float beta,
                                                std::uint64_t noiseSeed) {
    const std::lock_guard lock(mutex_);
    requireReady();
    const auto mel = melOf(referenceAudio);
    if (mel.frames <= 0) {
        throw StyleTTS2Error::unsupportedReferenceAudio(
            "reference audio at " + referenceAudio.filename().string() + " yielded 0 mel frames");
    }
    return synthesizer_->synthesize(tokenIds, mel.mel, mel.frames, alpha, beta, noiseSeed);
}

// The synthesizer pointer is copied under the lock and synthesis runs after the lock is released.
// A cleanup() during that time leaves this copy alive until the call returns.
std::vector<float> StyleTTS2Manager::synthesize(std::span<const std::int32_t> tokenIds,
                                                std::span<const float> referenceMel, int referenceMelFrames,
                                                float alpha, float beta, std::uint64_t noiseSeed) {
    std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
    {
        const std::lock_guard lock(mutex_);
        if (!synthesizer_) throw StyleTTS2Error::notInitialized();
        synthesizer = synthesizer_;
    }
    return synthesizer->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

// The result can be passed to the token-and-mel overload to reuse one reference without decoding
// the audio again.
StyleTTS2MelExtractor::Spectrogram StyleTTS2Manager::referenceMel(const fs::path& referenceAudio) {
    const std::lock_guard lock(mutex_);
    if (!melExtractor_) throw StyleTTS2Error::notInitialized();
    return melOf(referenceAudio);
}

// The store's models are unloaded before the pointers are dropped. Afterwards isAvailable() is
// false and every synthesis call throws notInitialized.
void StyleTTS2Manager::cleanup() {
    const std::lock_guard lock(mutex_);
    if (store_) store_->unload();
    store_.reset();
    phonemizer_.reset();
    melExtractor_.reset();
    synthesizer_.reset();
}

} // namespace solvane
