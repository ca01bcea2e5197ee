// The loaded model set of one Parakeet TDT version: preprocessor, encoder (absent when the preprocessor
// is also the encoder), decoder, joint, an optional CTC head, the configuration, the vocabulary and the
// version. Loading goes through the model catalogue, which fetches missing files and repairs a broken
// cache once; the statics here also fetch a version ahead of time and check a cache folder.
//
// Every folder given to these operations stands for its repository folder: the folder's parent joined
// with the version's repository folder name (see `repositoryFolder`). A bundle is an immutable value;
// copies share the loaded models, which may be used from any thread.
#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrVocabulary.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace solvane {

struct AsrModels {
    using Model = std::shared_ptr<coreml::MLModel>;

    Model encoder; // null for tdtCtc110m
    Model preprocessor;
    Model decoder;
    Model joint;
    Model ctcHead; // only ever set for tdtCtc110m
    // The configuration whose compute units the decoder and joint were loaded with.
    std::shared_ptr<coreml::MLModelConfiguration> configuration;
    AsrVocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    // False only for tdtCtc110m, whose preprocessor is also the encoder.
    bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

    // The four model files of v2.
    static const ModelNames::NameSet& requiredModelNames();

    // Loads the version from `from` (see the folder rule above). A null configuration means
    // defaultConfiguration(); only its compute units reach the decoder and joint. The preprocessor of a
    // split front end runs cpuOnly, the encoder with `encoderComputeUnits` (default: the configuration's).
    // Throws AsrModelsError for a missing model or vocabulary, or the catalogue's error unchanged.
    static AsrModels load(const std::filesystem::path& from,
                          std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
                          AsrModelVersion version = AsrModelVersion::v3,
                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                          std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                          const ProgressHandler& progressHandler = {});
    // `load` from the version's default folder with the int8 encoder.
    static AsrModels loadFromCache(std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                   const ProgressHandler& progressHandler = {});
    // `load` of v3 (int8) from `from`, or from v3's default folder. The recovery is the catalogue's one
    // purge-and-retry inside `load`.
    static AsrModels
    loadWithAutoRecovery(const std::optional<std::filesystem::path>& from = std::nullopt,
                         std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
                         std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                         const ProgressHandler& progressHandler = {});

    // <models folder>/<repository folder of the version>.
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
    // cpuAndNeuralEngine, low-precision GPU accumulation allowed.
    static std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration();
    // cpuOnly when the environment has a variable named CI (any value), else cpuAndNeuralEngine;
    // low-precision GPU accumulation exactly when `enableFP16`.
    static std::shared_ptr<coreml::MLModelConfiguration> optimizedConfiguration(bool enableFP16 = true);
    // Prediction options with an empty output-backings map.
    static coreml::MLPredictionOptions optimizedPredictionOptions();

    // Brings the version's files into the repository folder of `to` (default: the version's default
    // folder), compiling each model once, and fetches the vocabulary directly when the repository did
    // not bring it. Without `force` a complete folder is returned at once. With `force` the repository
    // folder is deleted first: the folder the files go into, never a differently named folder the caller
    // gave. Returns `to` (or the default folder) as given.
    static std::filesystem::path
    download(const std::optional<std::filesystem::path>& to = std::nullopt, bool force = false,
             AsrModelVersion version = AsrModelVersion::v3,
             ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
             const ProgressHandler& progressHandler = {});
    // `download` without force, then `load` from the folder it returns.
    static AsrModels
    downloadAndLoad(const std::optional<std::filesystem::path>& to = std::nullopt,
                    std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
                    AsrModelVersion version = AsrModelVersion::v3,
                    ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                    std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                    const ProgressHandler& progressHandler = {});

    // Whether the repository folder of `at` holds every model file of the version and its vocabulary
    // (existence only). Never throws.
    static bool modelsExist(const std::filesystem::path& at, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision);
    // The same for the version whose repository folder name occurs in the lower-cased path (tried in the
    // order tdtCtc110m, v2, v3, tdtJa; none: v3), with the int8 encoder.
    static bool modelsExist(const std::filesystem::path& at);
    // Whether every model of the version's default folder opens (on the CPU); logs the first failure.
    static bool isModelValid(AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);
};

namespace AsrModelsTesting {
// The catalogue call of `load`: ModelHub::loadModels unless a test replaces it (to see what `load` does
// with an answer that lacks a model). Set it only while no load runs; an empty function restores the
// catalogue.
using CatalogueLoader = std::function<ModelHub::LoadedModels(
    Repo, const std::vector<std::string>&, const std::filesystem::path&, coreml::MLComputeUnits,
    const std::optional<std::string>&, const ProgressHandler&)>;
void setCatalogueLoader(CatalogueLoader loader);
} // namespace AsrModelsTesting

// The repository folder a caller's folder stands for: its parent joined with the repository's folder name
// (a trailing separator is ignored). A folder already named after the repository is itself.
std::filesystem::path repositoryFolder(const std::filesystem::path& given, Repo repo);

} // namespace solvane
