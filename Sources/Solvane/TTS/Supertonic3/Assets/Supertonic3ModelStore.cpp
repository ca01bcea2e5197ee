/*
 * Loads and hands out the Supertonic-3 CoreML models. loadIfNeeded() fetches the package folder,
 * reads tts.json when present and loads the text encoder, duration predictor and vocoder. Unless
 * the estimator option is ANE-bucketed, it also loads one vector estimator. The accessors return
 * the loaded models or throw notInitialized. In bucketed mode vectorEstimator() chooses a bucket
 * for each latent length and loads and caches that bucket's model on first request. Every member
 * takes the same mutex, and unload() clears the models so loadIfNeeded() loads again.
 */
#include "Solvane/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/JsonFile.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Error.hpp"

#include <chrono>
#include <cstdio>

namespace solvane {

namespace fs = std::filesystem;

namespace {

// Formats a duration with two decimals; for example, 1.2345 becomes "1.23".
std::string seconds(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

} // namespace

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory,
                                             coreml::MLComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator)
    : logger_("Supertonic3ModelStore"), directory_(std::move(directory)), computeUnits_(computeUnits),
      veOption_(vectorEstimator) {}

Supertonic3ModelStore::~Supertonic3ModelStore() = default;

// textEncoderModel_ is the loaded marker. The whole load, downloads included, runs under the
// mutex, so the accessors wait until it finishes.
void Supertonic3ModelStore::loadIfNeeded() {
    const std::lock_guard lock(mutex_);
    if (textEncoderModel_) return;
    const fs::path folder =
        Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant());
    repoDirectory_ = folder;

    const fs::path configFile = folder / ModelNames::Supertonic3::configFile;
    std::error_code error;
    // A missing file leaves config_ unchanged. The file is parsed with a limit of 1024 * 1024
    // bytes, and a decode failure is only logged.
    if (fs::exists(configFile, error)) {
        try {
            config_ = Supertonic3Config::decode(foundation::json::parseBoundedFile(configFile, 1024 * 1024));
        } catch (const std::exception& failure) {
            logger_.warning(std::string("Failed to decode tts.json (") + failure.what() +
                            "); using compile-time defaults");
        }
    }

    logger_.info("Loading Supertonic-3 CoreML models from " + folder.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits_;
    textEncoderModel_ =
        loadModel(folder, std::string(ModelNames::Supertonic3::textEncoderFile), configuration);
    durationPredictorModel_ =
        loadModel(folder, std::string(ModelNames::Supertonic3::durationPredictorFile), configuration);
    vocoderModel_ = loadModel(folder, std::string(ModelNames::Supertonic3::vocoderFile), configuration);
    // Only a non-bucketed estimator is loaded up front. It uses the compute units the option
    // derives from the store's own units.
    if (veOption_.kind != Supertonic3VectorEstimator::Kind::aneBucketed) {
        coreml::MLModelConfiguration estimator;
        estimator.computeUnits = veOption_.computeUnits(computeUnits_);
        vectorEstimatorModel_ = loadModel(folder, veOption_.modelFile(), estimator);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    logger_.info("Supertonic-3 models loaded in " + seconds(took.count()) + "s");
}

Supertonic3ModelStore::Model
Supertonic3ModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                 const coreml::MLModelConfiguration& configuration) const {
    const fs::path url = repoDir / fileName;
    std::error_code error;
    // A missing file fails with modelFileNotFound naming the file. A load that still fails after
    // the repair attempt becomes corruptedModel carrying the failure text.
    if (!fs::exists(url, error)) throw Supertonic3Error::modelFileNotFound(fileName);
    Model model;
    try {
        // A model of the package's folder found damaged is fetched anew once.
        model = ModelHub::loadRepairing(Repo::supertonic3, repoDir, veOption_.downloadVariant(), {fileName},
                                        [&] { return coreml::MLModel::load(url, configuration); });
    } catch (const std::exception& failure) {
        throw Supertonic3Error::corruptedModel(fileName, failure.what());
    }
    logger_.info("Loaded " + fileName);
    return model;
}

Supertonic3ModelStore::Model Supertonic3ModelStore::textEncoder() const {
    const std::lock_guard lock(mutex_);
    if (!textEncoderModel_) throw Supertonic3Error::notInitialized();
    return textEncoderModel_;
}

Supertonic3ModelStore::Model Supertonic3ModelStore::durationPredictor() const {
    const std::lock_guard lock(mutex_);
    if (!durationPredictorModel_) throw Supertonic3Error::notInitialized();
    return durationPredictorModel_;
}

Supertonic3ModelStore::Model Supertonic3ModelStore::vocoder() const {
    const std::lock_guard lock(mutex_);
    if (!vocoderModel_) throw Supertonic3Error::notInitialized();
    return vocoderModel_;
}

// Not const, because it fills bucketModels_. The returned int is the length the estimator runs at:
// latentLength unchanged in dynamic mode, the bucket size otherwise. aneBuckets is scanned in
// order and the first entry at least latentLength is taken, so a bucket model may be loaded while
// the lock is held.
std::pair<Supertonic3ModelStore::Model, int> Supertonic3ModelStore::vectorEstimator(int latentLength) {
    const std::lock_guard lock(mutex_);
    if (veOption_.kind != Supertonic3VectorEstimator::Kind::aneBucketed) {
        if (!vectorEstimatorModel_) throw Supertonic3Error::notInitialized();
        return {vectorEstimatorModel_, latentLength};
    }
    std::optional<int> bucket;
    for (const int b : ModelNames::Supertonic3::aneBuckets) {
        if (b >= latentLength) {
            bucket = b;
            break;
        }
    }
    if (!bucket) {
        throw Supertonic3Error::inferenceFailed(
            "vector_estimator", "latent length " + std::to_string(latentLength) +
                                    " exceeds largest ANE bucket 512; use a dynamic VectorEstimator");
    }
    if (const auto found = bucketModels_.find(*bucket); found != bucketModels_.end())
        return {found->second, *bucket};
    // repoDirectory_ is set only by loadIfNeeded(), so requesting a bucket before loading fails
    // here.
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = veOption_.computeUnits(computeUnits_);
    Model model = loadModel(*repoDirectory_, veOption_.modelFile(*bucket), configuration);
    bucketModels_[*bucket] = model;
    return {model, *bucket};
}

fs::path Supertonic3ModelStore::repoDir() const {
    const std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

// Takes the lock through repoDir() and throws notInitialized before the store has loaded.
fs::path Supertonic3ModelStore::unicodeIndexerURL() const {
    return repoDir() / ModelNames::Supertonic3::unicodeIndexerFile;
}

Supertonic3Config Supertonic3ModelStore::config() const {
    const std::lock_guard lock(mutex_);
    return config_;
}

// Lists only the bucket models loaded so far.
std::vector<int> Supertonic3ModelStore::loadedBuckets() const {
    const std::lock_guard lock(mutex_);
    std::vector<int> buckets;
    for (const auto& [bucket, model] : bucketModels_)
        buckets.push_back(bucket);
    return buckets;
}

// repoDirectory_ and config_ are kept, so bucketed models can load again after loadIfNeeded()
// runs.
void Supertonic3ModelStore::unload() {
    const std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    durationPredictorModel_.reset();
    vectorEstimatorModel_.reset();
    bucketModels_.clear();
    vocoderModel_.reset();
}

} // namespace solvane
