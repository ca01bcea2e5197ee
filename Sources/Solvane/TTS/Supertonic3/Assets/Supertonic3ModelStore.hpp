// The Supertonic3 models of one variant and the configuration they were made for: the repository folder is
// made present through Supertonic3ResourceDownloader, "tts.json" read (its defaults kept when it does not
// decode), the text encoder, duration predictor, vocoder and a dynamic vector estimator loaded once, and
// Neural Engine bucket models loaded on first use and kept. One lock, held for each whole operation
// (downloads included), so overlapping first calls load once.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace coreml {
class MLModel;
}

namespace solvane {

class Supertonic3ModelStore {
  public:
    using Model = std::shared_ptr<coreml::MLModel>;

    // `directory`: the models root; none means <TTS cache>/Models. Touches no file.
    Supertonic3ModelStore(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits,
                          Supertonic3VectorEstimator vectorEstimator);
    ~Supertonic3ModelStore();
    Supertonic3ModelStore(const Supertonic3ModelStore&) = delete;
    Supertonic3ModelStore& operator=(const Supertonic3ModelStore&) = delete;

    // Does nothing once the text encoder is loaded. Throws Supertonic3Error downloadFailed,
    // modelFileNotFound or corruptedModel; each model is kept as soon as it has loaded.
    void loadIfNeeded();

    // The loaded model, or Supertonic3Error(notInitialized).
    Model textEncoder() const;
    Model durationPredictor() const;
    Model vocoder() const;
    // The vector estimator for latent length T and the length to pad to: T for a dynamic one, the smallest
    // bucket of at least T for a bucketed one (loaded now when it is new). Throws notInitialized, or
    // inferenceFailed("vector_estimator", ...) past the largest bucket, or the load errors.
    std::pair<Model, int> vectorEstimator(int latentLength);

    std::filesystem::path repoDir() const;           // notInitialized before loading
    std::filesystem::path unicodeIndexerURL() const; // <repo>/unicode_indexer.json
    Supertonic3Config config() const;
    coreml::MLComputeUnits computeUnits() const { return computeUnits_; }
    Supertonic3VectorEstimator vectorEstimatorOption() const { return veOption_; }
    // Bucket lengths whose model is loaded, ascending.
    std::vector<int> loadedBuckets() const;

    // Drops every model; the repository folder and the configuration stay.
    void unload();

  private:
    Model loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                    const coreml::MLModelConfiguration& configuration) const;

    mutable std::mutex mutex_;
    AppLogger logger_;
    std::optional<std::filesystem::path> directory_;
    coreml::MLComputeUnits computeUnits_;
    Supertonic3VectorEstimator veOption_;
    std::optional<std::filesystem::path> repoDirectory_;
    Model textEncoderModel_, durationPredictorModel_, vocoderModel_, vectorEstimatorModel_;
    std::map<int, Model> bucketModels_;
    Supertonic3Config config_ = Supertonic3Config::defaults;
};

} // namespace solvane
