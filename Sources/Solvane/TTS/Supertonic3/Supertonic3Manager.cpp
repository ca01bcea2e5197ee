/*
 * Runs Supertonic-3 synthesis behind a ready/not-ready switch. initialize() loads a model store,
 * reads the unicode indexer, and then publishes the store and the synthesizer together, so a
 * failure leaves the manager as it was. synthesize() copies the synthesizer under the lock and
 * checks its arguments. It then cuts the text with Supertonic3TextChunker and fitRow, infers each
 * piece outside the lock and joins the audio with silence. cleanup() takes the store out under the
 * lock and unloads it after releasing the lock.
 */
#include "Solvane/TTS/Supertonic3/Supertonic3Manager.hpp"

#include "Platform/Foundation/JsonFile.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Solvane/TTS/Shared/PhonemeChunker.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Solvane/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Solvane/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Solvane/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Error.hpp"

#include <cmath>
#include <cstdio>

namespace solvane {

namespace fs = std::filesystem;

namespace {

// Reads the indexer as a flat JSON array of 64-bit integers from a file of at most 16 MiB. Every
// failure, its own or the parser's, comes out as unicodeIndexerLoadFailed prefixed with the path.
std::vector<std::int64_t> readIndexer(const fs::path& file) {
    try {
        const foundation::Json json = foundation::json::parseBoundedFile(file, 16ULL * 1024 * 1024);
        if (!json.is_array()) throw std::invalid_argument("the top level is not an array");
        std::vector<std::int64_t> indexer;
        indexer.reserve(json.size());
        for (const auto& value : json) {
            // An unsigned value above INT64_MAX is refused because int64_t cannot hold it. The
            // element number is the count already read, so [1, 2.5] reports element 1.
            if (!value.is_number_integer() ||
                (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
                throw std::invalid_argument("element " + std::to_string(indexer.size()) +
                                            " is not a 64-bit integer");
            indexer.push_back(value.get<std::int64_t>());
        }
        return indexer;
    } catch (const std::exception& error) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(file.string() + ": " + error.what());
    }
}

// Formats a float for error messages with %g: 1.5 gives "1.5" and 0.0000001 gives "1e-07".
std::string floatText(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

// Appends `chunk`, cut again (at the blank or mark nearest its middle, else at its middle character, and a
// single character of many combining marks at its middle scalar) while its prepared form holds more scalars
// than a row of the text models (Hangul becomes three jamo a syllable).
void fitRow(const std::string& chunk, const std::string& language, std::vector<std::string>& into) {
    // Counts the Unicode scalars of the prepared form, which is the unit a text-model row is
    // measured in.
    std::size_t scalars = 0;
    const std::string prepared = Supertonic3UnicodeProcessor::preprocess(chunk, language);
    for (std::size_t offset = 0; offset < prepared.size(); ++scalars)
        foundation::text::nextScalar(prepared, offset);
    std::vector<std::string> characters = foundation::text::graphemeClusters(chunk);
    // A chunk that is a single grapheme cluster is cut by scalars instead, so a base letter
    // carrying many combining marks can still be halved.
    if (characters.size() == 1) {
        characters.clear();
        for (const char32_t scalar : foundation::text::scalars(chunk))
            characters.push_back(foundation::text::utf8(scalar));
    }
    if (scalars <= static_cast<std::size_t>(Supertonic3Constants::textTFixed) || characters.size() < 2) {
        into.push_back(chunk);
        return;
    }
    auto halves = PhonemeChunker::splitAtBestBoundary(chunk);
    // With no blank or mark to cut at, the first size/2 characters go left and the rest go right,
    // so 5 characters split 2 and 3.
    if (!halves) {
        halves.emplace();
        for (std::size_t i = 0; i < characters.size(); ++i)
            (i < characters.size() / 2 ? halves->first : halves->second) += characters[i];
    }
    // Both halves recurse in order, so the pieces keep the text's order and each is cut again
    // until it fits.
    fitRow(halves->first, language, into);
    fitRow(halves->second, language, into);
}

} // namespace

Supertonic3Manager::Supertonic3Manager(std::optional<fs::path> directory, coreml::MLComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator,
                                       Supertonic3UniformSource rng)
    : logger_("Supertonic3Manager"), directory_(std::move(directory)), computeUnits_(computeUnits),
      vectorEstimatorOption_(vectorEstimator), rng_(std::move(rng)) {}

// If initialize() throws, the exception propagates and the new manager is destroyed, so no
// half-ready manager is returned.
std::unique_ptr<Supertonic3Manager>
Supertonic3Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                      coreml::MLComputeUnits computeUnits,
                                      Supertonic3VectorEstimator vectorEstimator) {
    auto manager =
        std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
    manager->initialize();
    return manager;
}

bool Supertonic3Manager::isAvailable() const {
    const std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

std::shared_ptr<Supertonic3ModelStore> Supertonic3Manager::store() const {
    const std::lock_guard lock(mutex_);
    return store_;
}

void Supertonic3Manager::initialize() {
    // initializing_ serializes whole initializations while mutex_ is held only briefly. A second
    // caller waits, then sees isAvailable() and returns. Two mutexes are needed because
    // isAvailable() takes mutex_ itself.
    const std::lock_guard initializing(initializing_);
    if (isAvailable()) return;
    auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
    store->loadIfNeeded();
    fs::path repo;
    // The store's error while finding its repository folder is reported as notInitialized.
    try {
        repo = store->repoDir();
    } catch (const Supertonic3Error&) {
        throw Supertonic3Error::notInitialized();
    }
    // The indexer is read through ModelHub::loadRepairing with the variant's download name, the
    // indexer file and Supertonic3ResourceDownloader::filesDamaged.
    auto synthesizer = std::make_shared<const Supertonic3Synthesizer>(
        store,
        Supertonic3UnicodeProcessor(ModelHub::loadRepairing(
            Repo::supertonic3, repo, vectorEstimatorOption_.downloadVariant(), {"unicode_indexer.json"},
            [&] { return readIndexer(repo / "unicode_indexer.json"); }, Supertonic3ResourceDownloader::filesDamaged)),
        rng_);
    {
        // Store and synthesizer are set and reset together, so isAvailable() and store() agree.
        const std::lock_guard lock(mutex_);
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    logger_.info("Supertonic-3 ready (compute units: " + std::string(coreml::toString(computeUnits_)) + ")");
}

Supertonic3SynthesisResult Supertonic3Manager::synthesize(const std::string& text,
                                                          const std::string& language,
                                                          const Supertonic3VoiceStyle& style, int totalSteps,
                                                          float speed, float silenceDuration) {
    // The shared_ptr copy keeps the synthesizer alive through a concurrent cleanup(), and a
    // progress callback set meanwhile applies only from the next synthesis.
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer;
    TtsChunkProgress progress;
    {
        const std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
        progress = chunkProgress_;
    }
    if (!synthesizer) throw Supertonic3Error::notInitialized();

    const int sampleRate = synthesizer->store()->config().ae.sampleRate;
    if (totalSteps < 0)
        throw Supertonic3Error::inferenceFailed("synthesize", "totalSteps must be 0 or more (got " +
                                                                  std::to_string(totalSteps) + ")");
    if (!std::isfinite(speed))
        throw Supertonic3Error::inferenceFailed("synthesize",
                                                "speed must be finite (got " + floatText(speed) + ")");
    // sampleCount gives none when the duration does not fit a sample count. Negative and
    // non-finite durations are refused here too, before any model runs.
    const auto silenceSamples = Supertonic3LatentSampler::sampleCount(silenceDuration, sampleRate);
    if (!std::isfinite(silenceDuration) || silenceDuration < 0.0f || !silenceSamples)
        throw Supertonic3Error::inferenceFailed("synthesize",
                                                "silenceDuration must be finite, 0 or more and fit a "
                                                "sample count (got " +
                                                    floatText(silenceDuration) + ")");

    // The text is first cut to the language's chunk length, CJK or Latin, and then fitRow cuts any
    // chunk whose prepared form overflows a model row.
    const int maxLen = Supertonic3Constants::isCJKLanguage(language)
                           ? Supertonic3Constants::maxChunkLengthCJK
                           : Supertonic3Constants::maxChunkLengthLatin;
    std::vector<std::string> chunks;
    for (const std::string& chunk : Supertonic3TextChunker::chunk(text, maxLen))
        fitRow(chunk, language, chunks);
    if (chunks.empty()) throw Supertonic3Error::emptyText();

    // Chunks with nothing to speak (only emoji or symbols) are passed over; a text with none to speak fails.
    std::optional<Supertonic3SynthesisResult> result;
    // One run of zeros, built once and inserted between each pair of spoken chunks.
    const std::vector<float> silence(static_cast<std::size_t>(*silenceSamples), 0.0f);
    const int total = static_cast<int>(chunks.size());
    // done counts attempts, not spoken chunks, so progress reaches total even when chunks are
    // skipped. For three chunks whose second is only emoji, progress is (1,3), (2,3), (3,3) and
    // the audio is chunk 1, silence, chunk 3.
    for (int done = 0; done < total;) {
        std::optional<Supertonic3SynthesisResult> next;
        try {
            next = synthesizer->infer(chunks[static_cast<std::size_t>(done)], language, style, totalSteps, speed);
        } catch (const Supertonic3Error& error) {
            // Only emptyText marks a chunk to skip; every other error ends the synthesis.
            if (error.kind() != Supertonic3Error::Kind::emptyText) throw;
        }
        ++done;
        // The first spoken chunk starts the result with no silence before it.
        if (next && !result) {
            result = std::move(next);
        } else if (next) {
            result->samples.insert(result->samples.end(), silence.begin(), silence.end());
            result->samples.insert(result->samples.end(), next->samples.begin(), next->samples.end());
            // Each join adds silenceDuration, so three spoken chunks give d1 + d2 + d3 + 2 ×
            // silenceDuration.
            result->duration += next->duration + silenceDuration;
        }
        if (progress) progress(done, total);
    }
    if (!result) throw Supertonic3Error::emptyText();
    return std::move(*result);
}

// Read once at the start of each synthesize(), so a change affects only later calls.
void Supertonic3Manager::setChunkProgress(TtsChunkProgress progress) {
    const std::lock_guard lock(mutex_);
    chunkProgress_ = std::move(progress);
}

// Unloading happens after the lock is released, so other calls are not held up by it.
void Supertonic3Manager::cleanup() {
    std::shared_ptr<Supertonic3ModelStore> store;
    {
        const std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    if (store) store->unload();
}

} // namespace solvane
