/*
 * Locates, fetches and loads the two CTC models and their vocabulary. The catalogue paths
 * (download, load, downloadAndLoad) first turn the caller's folder into <parent>/<repository
 * folder> with catalogueFolder and then work through ModelHub. For the vocabulary,
 * vocabularyDamaged tells loadRepairing which load errors count as damage. loadDirect bypasses the
 * hub: it loads each compiled model from the folder itself and compiles it when a direct load
 * fails. Both paths end in loadVocabulary, which reads vocab.json into an id-to-piece map and
 * throws on an empty result.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"

#include "Platform/CoreML/CompiledModelRemoval.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/MLModelConfigurationUtils.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TextNumbers.hpp"

#include <system_error>

namespace solvane {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

// Where the catalogue keeps the repository for a folder the caller names. A trailing separator or "." would
// make the folder its own parent, so the name is normalised first.
fs::path catalogueFolder(const fs::path& folder, CtcModelVariant variant) {
    fs::path named = folder.lexically_normal();
    // Example: "/m/ctc/" keeps its trailing separator after normalising, so it has no filename and
    // becomes "/m/ctc". Without this step its parent would be "/m/ctc", and the result would land
    // one level too deep.
    if (!named.has_filename() && named.has_parent_path()) named = named.parent_path();
    // Only the parent survives: the last component is replaced by the repository folder. Because
    // of this the function is idempotent, and a path it already returned maps to itself.
    return named.parent_path() / folderName(repo(variant));
}

std::string computeUnitsName(coreml::MLComputeUnits units) {
    switch (units) {
    case coreml::MLComputeUnits::cpuOnly:
        return "cpuOnly";
    case coreml::MLComputeUnits::cpuAndGPU:
        return "cpuAndGPU";
    case coreml::MLComputeUnits::all:
        return "all";
    case coreml::MLComputeUnits::cpuAndNeuralEngine:
        return "cpuAndNeuralEngine";
    }
    // Reached only for a units value outside the four cases; the name is used only in a log line
    // of loadDirect.
    return "unknown";
}

// Loads a compiled folder; when that fails, compiles it and loads the result. The temporary compiled folder
// is removed again: the loaded model keeps what it needs. When the folder does not compile either, the error
// of the direct load is the one thrown: it tells what is wrong with the compiled folder.
std::shared_ptr<coreml::MLModel> loadOrCompile(const fs::path& folder, const std::string& name,
                                               const coreml::MLModelConfiguration& configuration) {
    const fs::path file = folder / (name + ".mlmodelc");
    std::error_code ignored;
    // A missing file is reported as modelNotFound before any load or compile is tried.
    if (!fs::exists(file, ignored)) throw AsrModelsError::modelNotFound(name, file);
    std::exception_ptr directError;
    try {
        auto model = coreml::MLModel::load(file, configuration);
        logger().info("Loaded " + name + " directly from: " + file.string());
        return model;
    } catch (const std::exception&) {
        directError = std::current_exception();
        logger().info("Direct load failed, attempting compilation...");
    }
    fs::path compiled;
    try {
        compiled = coreml::MLModel::compileModel(file);
    } catch (const std::exception&) {
        // The compile error itself is discarded.
        std::rethrow_exception(directError);
    }
    // Declared before the load, so the temporary output is removed whether the load returns or
    // throws.
    const coreml::CompiledModelGuard remove{compiled};
    return coreml::MLModel::load(compiled, configuration);
}

} // namespace

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo(variant));
}

std::shared_ptr<coreml::MLModelConfiguration> CtcModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine);
}

bool CtcModels::modelsExist(const fs::path& folder) {
    std::error_code ignored;
    // The first missing required model ends the check. Because the error_code overload is used, a
    // filesystem error reads as missing rather than throwing.
    for (const auto& name : ModelNames::CTC::requiredModels())
        if (!fs::exists(folder / name, ignored)) return false;
    return fs::exists(folder / ModelNames::CTC::vocabularyPath, ignored);
}

fs::path CtcModels::download(const std::optional<fs::path>& to, CtcModelVariant variant, bool force) {
    // Without a folder, the variant's default cache directory is used; both cases go through
    // catalogueFolder.
    const fs::path requested = to ? *to : defaultCacheDirectory(variant);
    const fs::path folder = catalogueFolder(requested, variant);
    const std::string display(displayName(variant));
    logger().info("Preparing CTC models (" + display + ") at: " + folder.string());
    // With force, the folder is removed and the presence check is skipped. These calls use the
    // throwing overloads, so a filesystem error here propagates.
    if (force) {
        if (fs::exists(folder)) fs::remove_all(folder);
    } else if (modelsExist(folder)) {
        logger().info("CTC models already present at: " + folder.string());
        return folder;
    }
    // The catalogue counts a repository as present by its models alone; a folder without its vocabulary is
    // fetched whole first (files already there are kept).
    std::error_code ignored;
    if (!fs::exists(folder / ModelNames::CTC::vocabularyPath, ignored))
        ModelHub::download(repo(variant), folder.parent_path());
    // The returned models are dropped. Each call is made only for its effect on the folder, one
    // model at a time, with Neural Engine compute units.
    for (const std::string_view name :
         {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath})
        ModelHub::loadModels(repo(variant), {std::string(name)}, folder.parent_path(),
                             coreml::MLComputeUnits::cpuAndNeuralEngine);
    logger().info("Successfully downloaded CTC models (" + display + ")");
    return folder;
}

namespace {

// A vocabulary that cannot be read, is not JSON or holds no entry: fetched anew in the package's folder.
bool vocabularyDamaged(const std::exception_ptr& error) {
    // Damage the hub recognises comes first. Otherwise only an AsrModelsError of kind
    // loadingFailed counts, which is what loadVocabulary throws for an empty vocabulary.
    // modelNotFound and any other error are not treated as damage.
    if (ModelHub::filesAreDamaged(error)) return true;
    try {
        std::rethrow_exception(error);
    } catch (const AsrModelsError& e) {
        return e.kind() == AsrModelsError::Kind::loadingFailed;
    } catch (...) {
    }
    return false;
}

} // namespace

CtcModels CtcModels::load(const fs::path& requested, CtcModelVariant variant) {
    const fs::path folder = catalogueFolder(requested, variant);
    const std::string display(displayName(variant));
    logger().info("Loading CTC models (" + display + ") from: " + folder.string());
    auto configuration = defaultConfiguration();
    const std::string mel(ModelNames::CTC::melSpectrogramPath), encoder(ModelNames::CTC::audioEncoderPath);
    // Both models are requested in one call from the repository's parent folder, using the compute
    // units of the default configuration.
    auto loaded = ModelHub::loadModels(repo(variant), {mel, encoder}, folder.parent_path(),
                                       configuration->computeUnits);
    // A model missing from the returned map, rather than a thrown error, is turned into
    // loadingFailed here.
    if (!loaded.contains(mel) || !loaded.contains(encoder))
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    // loadVocabulary is the loader and vocabularyDamaged the judge of its errors, so an empty or
    // unreadable vocab.json is handed back to the hub instead of ending the load at once.
    CtcVocabulary vocabulary =
        ModelHub::loadRepairing(repo(variant), folder, std::nullopt, {std::string(ModelNames::CTC::vocabularyPath)},
                                [&] { return loadVocabulary(folder); }, vocabularyDamaged);
    CtcModels models{loaded.at(mel), loaded.at(encoder), configuration, std::move(vocabulary), variant};
    logger().info("Successfully loaded CTC models (" + display + ") and vocabulary");
    return models;
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& folder, CtcModelVariant variant) {
    // Calls download without force, so a complete folder is loaded as it is. load then recomputes
    // the same folder, because catalogueFolder maps its own result to itself.
    return load(download(folder, variant, false), variant);
}

CtcModels CtcModels::loadDirect(const fs::path& folder, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + folder.string());
    auto configuration = defaultConfiguration();
    // loadOrCompile appends ".mlmodelc" to these plain names, while the catalogue paths use the
    // Path constants.
    auto mel = loadOrCompile(folder, std::string(ModelNames::CTC::melSpectrogram), *configuration);
    auto encoder = loadOrCompile(folder, std::string(ModelNames::CTC::audioEncoder), *configuration);
    logger().info("CTC models loaded with computeUnits: " + computeUnitsName(configuration->computeUnits));
    CtcVocabulary vocabulary = loadVocabulary(folder);
    logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) +
                  " vocab tokens)");
    // Unlike load, the files come from `folder` itself, not from a catalogue folder; the variant
    // is only recorded.
    return {std::move(mel), std::move(encoder), std::move(configuration), std::move(vocabulary), variant};
}

CtcVocabulary CtcModels::loadVocabulary(const fs::path& folder) {
    const fs::path file = folder / ModelNames::CTC::vocabularyPath;
    std::error_code ignored;
    if (!fs::exists(file, ignored))
        throw AsrModelsError::modelNotFound(std::string(ModelNames::CTC::vocabularyPath), file);
    const foundation::Json document = foundation::json::parseFile(file);
    CtcVocabulary vocabulary;
    // The document must be an object whose values are all strings; otherwise nothing is read and
    // the empty-map check below throws loadingFailed. Example: {"0":"a","1":5} yields no entry at
    // all, not one.
    bool allStrings = document.is_object();
    if (allStrings)
        for (const auto& [key, value] : document.items())
            allStrings = allStrings && value.is_string();
    if (allStrings) {
        for (const auto& [key, value] : document.items()) {
            // Keys are dropped one at a time: {"1":"a","x":"b"} yields only id 1.
            if (key.empty()) continue;
            if (const auto id = foundation::text::parseInteger(key))
                vocabulary[*id] = value.get<std::string>();
        }
    }
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                  file.string());
    // An empty vocabulary would make the spotter's blank id 0 and every score meaningless.
    if (vocabulary.empty())
        throw AsrModelsError::loadingFailed("CTC vocabulary has no entries: " + file.string());
    return vocabulary;
}

} // namespace solvane
