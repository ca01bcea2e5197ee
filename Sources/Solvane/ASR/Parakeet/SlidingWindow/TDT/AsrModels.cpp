// Loading a TDT bundle: the front end, decoder and joint through the catalogue, the optional CTC head,
// the vocabulary, and the configuration helpers.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Platform/Foundation/BoundedFile.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelsInternal.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/FileError.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/MLModelConfigurationUtils.hpp"

#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace solvane {
namespace {

using coreml::MLComputeUnits;

// The compute units as the load log lines name them; a value outside the four as "unknown(n)".
std::string unitsName(MLComputeUnits units) {
    switch (units) {
    case MLComputeUnits::cpuOnly:
        return "cpuOnly";
    case MLComputeUnits::cpuAndGPU:
        return "cpuAndGPU";
    case MLComputeUnits::all:
        return "all";
    case MLComputeUnits::cpuAndNeuralEngine:
        return "cpuAndNeuralEngine";
    }
    return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

// One front-end model to fetch: the file and the compute units it is loaded with. This lets the
// preprocessor and encoder of a split front end run on different units.
struct ModelSpec {
    std::string fileName;
    MLComputeUnits computeUnits;
};

// A function-local static shared by every load and empty until setCatalogueLoader fills it.
// loadThroughCatalogue tests it for emptiness on each call, so clearing it sends calls back to
// ModelHub::loadModels.
AsrModelsTesting::CatalogueLoader& catalogueOverride() {
    static AsrModelsTesting::CatalogueLoader loader;
    return loader;
}

// One model through the catalogue; null when the catalogue's answer lacks it.
AsrModels::Model loadThroughCatalogue(Repo repository, const std::string& fileName,
                                      const fs::path& modelsBase, MLComputeUnits units,
                                      const std::optional<std::string>& variant,
                                      const ProgressHandler& progressHandler) {
    // Asks for exactly one file per call, so the answer is a map holding at most that one name.
    // Errors thrown by the catalogue or the override pass straight through to the caller.
    auto loaded =
        catalogueOverride()
            ? catalogueOverride()(repository, {fileName}, modelsBase, units, variant, progressHandler)
            : ModelHub::loadModels(repository, {fileName}, modelsBase, units, variant, progressHandler);
    // An absent entry becomes null instead of an error, so each caller decides whether that model
    // is required; load throws, loadCtcHead does not.
    const auto it = loaded.find(fileName);
    return it == loaded.end() ? nullptr : it->second;
}

// The optional head of tdtCtc110m: the local file beside the bundle first, then the CTC repository of the
// catalogue. Nothing here fails the load.
AsrModels::Model loadCtcHead(const fs::path& modelsBase, MLComputeUnits units,
                             const ProgressHandler& progressHandler) {
    // The local path is under the tdtCtc110m repository folder of the same base, while the
    // fallback below asks the separate parakeetCtc110m repository.
    const std::string fileName(ModelNames::ASR::ctcHeadFile);
    const fs::path local = modelsBase / folderName(Repo::parakeetTdtCtc110m) / fileName;
    // The error_code overload makes an unreadable path count as absent, so the check itself never
    // throws.
    std::error_code ec;
    if (fs::exists(local, ec)) {
        try {
            // A fresh configuration carrying only the compute units; no other setting of the
            // caller's configuration reaches the head.
            coreml::MLModelConfiguration configuration;
            configuration.computeUnits = units;
            auto head = coreml::MLModel::load(local, configuration);
            asrModelsLogger().info("[Beta] Loaded CTC head model from local directory");
            return head;
        } catch (const std::exception&) {
            asrModelsLogger().warning("CTC head model found but failed to load: " + local.string());
        }
    }
    try {
        // No variant is passed, whatever encoder precision the main load uses.
        auto head = loadThroughCatalogue(Repo::parakeetCtc110m, fileName, modelsBase, units, std::nullopt,
                                         progressHandler);
        if (head) asrModelsLogger().info("[Beta] Loaded CTC head model from HF repo");
        return head;
    } catch (...) {
        asrModelsLogger().warning("CTC head model not available: " + describeError(std::current_exception()));
    }
    return nullptr;
}

std::string readWholeFile(const fs::path& file) {
    // The size cap keeps a wrong or huge file from being read whole into memory.
    return foundation::readFile(file, 16 * 1024 * 1024); // a vocabulary: well under 1 MB
}

// Checks run in order: existence (modelNotFound), read and parse, then id coverage against
// blankId(version). This split decides which error type the caller sees.
AsrVocabulary loadVocabulary(const fs::path& repositoryFolder, AsrModelVersion version) {
    const std::string name = vocabularyFile(version);
    const fs::path file = repositoryFolder / name;
    std::error_code ec;
    // A folder that cannot be inspected also counts as a missing file here.
    if (!fs::exists(file, ec)) {
        asrModelsLogger().warning("Vocabulary file not found at " + file.string() +
                                  ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(name, file);
    }
    try {
        auto vocabulary = parseVocabulary(readWholeFile(file), file.string());
        // parseVocabulary returns empty for valid JSON of the wrong shape; turning that into a std
        // exception routes it to the FileError path below, like text that is not JSON.
        if (!vocabulary) throw std::runtime_error("unexpected format");
        checkVocabularyCoverage(*vocabulary, blankId(version), file);
        asrModelsLogger().info("Loaded vocabulary with " + std::to_string(vocabulary->size()) +
                               " tokens from " + file.string());
        return std::move(*vocabulary);
    } catch (const AsrModelsError&) {
        throw;
    } catch (const std::exception& error) {
        // Damaged: named, and in the package's folder fetched anew.
        asrModelsLogger().info("Failed to load or parse vocabulary file at " + file.string() + ": " + error.what());
        throw FileError(FileError::Code::fileReadCorruptFile, file,
                        file.string() + ": not a valid vocabulary: " + error.what());
    }
}

} // namespace

void AsrModelsTesting::setCatalogueLoader(CatalogueLoader loader) {
    catalogueOverride() = std::move(loader);
}

const ModelNames::NameSet& AsrModels::requiredModelNames() {
    return ModelNames::ASR::requiredModels();
}

// Example: given "/a/b/c/" drops the trailing separator, takes the parent "/a/b" and appends the
// repository's folder name. So any last component is replaced, whatever it is called.
fs::path repositoryFolder(const fs::path& given, Repo repo) {
    return modelsBaseOf(given) / folderName(repo);
}

AsrModels AsrModels::load(const fs::path& from, std::shared_ptr<coreml::MLModelConfiguration> configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<MLComputeUnits> encoderComputeUnits,
                          const ProgressHandler& progressHandler) {
    asrModelsLogger().info("Loading ASR models from: " + from.string());
    // Only computeUnits is read from the configuration below; the pointer itself is stored in the
    // bundle.
    if (!configuration) configuration = defaultConfiguration();
    const MLComputeUnits units = configuration->computeUnits;
    const Repo repository = repo(version);
    const fs::path base = modelsBaseOf(from);
    // The same variant goes to every catalogue call of the front end, decoder, joint and
    // vocabulary.
    const auto variant = catalogueVariant(version, encoderPrecision);

    std::vector<ModelSpec> frontEnd;
    // Fused versions load the preprocessor alone with the configuration's units. Split versions
    // pin the preprocessor to cpuOnly and dereference encoderFile, which must yield a name for
    // every version without a fused encoder.
    if (hasFusedEncoder(version)) {
        frontEnd.push_back({preprocessorFile(version), units});
    } else {
        frontEnd.push_back({preprocessorFile(version), MLComputeUnits::cpuOnly});
        frontEnd.push_back({*encoderFile(version, encoderPrecision), encoderComputeUnits.value_or(units)});
    }
    // Holds only the models that came back non-null; a missing one is left out, and each loaded
    // one is logged.
    std::map<std::string, Model> kept;
    for (const ModelSpec& entry : frontEnd) {
        if (auto model = loadThroughCatalogue(repository, entry.fileName, base, entry.computeUnits, variant,
                                              progressHandler)) {
            kept[entry.fileName] = std::move(model);
            asrModelsLogger().info("Loaded " + entry.fileName +
                                   " with compute units: " + unitsName(entry.computeUnits));
        }
    }

    AsrModels models;
    models.version = version;
    models.configuration = configuration;
    // operator[] yields null for a name absent from the map, so a model the catalogue did not
    // return reaches the throw just below.
    models.preprocessor = kept[preprocessorFile(version)];
    if (!models.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    if (!hasFusedEncoder(version)) {
        models.encoder = kept[*encoderFile(version, encoderPrecision)];
        if (!models.encoder)
            throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    }

    // Decoder and joint always use the configuration's units; encoderComputeUnits affects only the
    // encoder.
    models.decoder =
        loadThroughCatalogue(repository, decoderFile(version), base, units, variant, progressHandler);
    if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");

    const std::string joint = jointFile(version);
    models.joint = loadThroughCatalogue(repository, joint, base, units, variant, progressHandler);
    if (!models.joint) {
        std::string message = "Failed to load joint model " + joint;
        if (version == AsrModelVersion::v3)
            message += " (required for v3; delete the models directory to force a fresh download)";
        throw AsrModelsError::loadingFailed(message);
    }
    asrModelsLogger().info("Loaded " + joint);

    // For every other version ctcHead stays null, and for tdtCtc110m it may still be null if
    // loadCtcHead found nothing.
    if (version == AsrModelVersion::tdtCtc110m) models.ctcHead = loadCtcHead(base, units, progressHandler);

    const fs::path folder = base / folderName(repository);
    // The lambda captures folder and version by reference; these locals outlive the call.
    // loadVocabulary's FileError for a damaged file is what filesAreDamaged is given to judge.
    models.vocabulary = ModelHub::loadRepairing(repository, folder, variant, {vocabularyFile(version)},
                                                [&] { return loadVocabulary(folder, version); },
                                                ModelHub::filesAreDamaged);
    asrModelsLogger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

AsrModels AsrModels::loadFromCache(std::shared_ptr<coreml::MLModelConfiguration> configuration,
                                   AsrModelVersion version, std::optional<MLComputeUnits> encoderComputeUnits,
                                   const ProgressHandler& progressHandler) {
    // The encoder precision is fixed to int8 here; callers needing another precision use load
    // directly.
    return load(defaultCacheDirectory(version), std::move(configuration), version,
                ParakeetEncoderPrecision::int8, encoderComputeUnits, progressHandler);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& from,
                                          std::shared_ptr<coreml::MLModelConfiguration> configuration,
                                          std::optional<MLComputeUnits> encoderComputeUnits,
                                          const ProgressHandler& progressHandler) {
    // Always loads v3, whatever folder is given.
    return load(from.value_or(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3)),
                std::move(configuration), AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, progressHandler);
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo(version));
}

std::shared_ptr<coreml::MLModelConfiguration> AsrModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
}

std::shared_ptr<coreml::MLModelConfiguration> AsrModels::optimizedConfiguration(bool enableFP16) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    // Only the presence of CI is tested, so any value, even an empty one, selects cpuOnly.
    configuration->computeUnits =
        foundation::environment::get("CI") ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
    configuration->allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

coreml::MLPredictionOptions AsrModels::optimizedPredictionOptions() {
    coreml::MLPredictionOptions options;
    // An empty backings map means no output is written into caller-supplied buffers.
    options.outputBackings = {};
    return options;
}

} // namespace solvane
