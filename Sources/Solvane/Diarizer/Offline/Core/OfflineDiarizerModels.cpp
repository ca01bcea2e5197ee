/*
 * Loads the offline diarizer's bundle: the segmentation, embedding and PLDA models with the
 * requested compute units, the filter-bank model on the CPU only, then the PLDA psi vector, read
 * as Base64 little-endian floats from a JSON file. Every model load goes through a ModelLoader;
 * the overload without one builds a loader bound to the diarizer repository. A model absent from a
 * load's result throws modelNotLoaded. The psi read runs inside ModelHub::loadRepairing, with
 * pldaDamaged deciding which failures mean a damaged file worth fetching again. The time taken by
 * all steps is kept as compilationDuration and logged.
 */
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"

#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/MLModelConfigurationUtils.hpp"
#include "Solvane/Shared/FiniteValues.hpp"

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace fs = std::filesystem;

namespace solvane {
namespace {

// The PLDA parameters could not be read whole, decoded or hold numbers that are not finite.
bool pldaDamaged(const std::exception_ptr& error) {
    // Besides what ModelHub judges damaged, any OfflineDiarizationError or NonFiniteValueError
    // counts as damage. That includes loadPLDAPsi's "not found" error, since it is also an
    // OfflineDiarizationError. Any other error type is not damage.
    if (ModelHub::filesAreDamaged(error)) return true;
    try {
        std::rethrow_exception(error);
    } catch (const OfflineDiarizationError&) {
        return true;
    } catch (const NonFiniteValueError&) {
        return true;
    } catch (...) {
    }
    return false;
}

// A function-local static is built once, on first use, and the language makes that first
// initialization thread-safe.
const AppLogger& logger() {
    static const AppLogger log("OfflineDiarizerModels");
    return log;
}

// Names the compute units for the log line; a value outside the four listed cases falls through to
// ".unknown".
std::string_view computeUnitsName(coreml::MLComputeUnits units) {
    switch (units) {
    case coreml::MLComputeUnits::cpuOnly:
        return ".cpuOnly";
    case coreml::MLComputeUnits::cpuAndGPU:
        return ".cpuAndGPU";
    case coreml::MLComputeUnits::all:
        return ".all";
    case coreml::MLComputeUnits::cpuAndNeuralEngine:
        return ".cpuAndNeuralEngine";
    }
    return ".unknown";
}

// Looks the model up by its file name but reports it by its short name. An entry that is present
// but null counts as not loaded.
OfflineDiarizerModels::Model take(const ModelHub::LoadedModels& models, std::string_view file,
                                  std::string_view name) {
    const auto found = models.find(std::string(file));
    if (found == models.end() || !found->second)
        throw OfflineDiarizationError::modelNotLoaded(std::string(name));
    return found->second;
}

// Little-endian IEEE floats assembled byte by byte, so the host's byte order never matters.
double littleEndianFloat(const std::uint8_t* bytes) {
    // For example, the bytes 00 00 80 3F give the bits 0x3F800000, which is 1.0f.
    const std::uint32_t bits =
        static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
        (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
    return static_cast<double>(std::bit_cast<float>(bits));
}

} // namespace

OfflineDiarizerModels::OfflineDiarizerModels(Model segmentationModel, Model fbankModel, Model embeddingModel,
                                             Model pldaRhoModel, std::vector<double> pldaPsi,
                                             double compilationDuration)
    : segmentationModel_(std::move(segmentationModel)), fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)), pldaRhoModel_(std::move(pldaRhoModel)),
      pldaPsi_(std::move(pldaPsi)), compilationDuration_(compilationDuration) {}

fs::path OfflineDiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(std::optional<Repo>());
}

OfflineDiarizerModels
OfflineDiarizerModels::load(const std::optional<fs::path>& directory,
                            const std::optional<coreml::MLModelConfiguration>& configuration,
                            const ProgressHandler& progressHandler, const std::stop_token& stop) {
    const ModelLoader catalogue = [](const std::vector<std::string>& modelNames, const fs::path& models,
                                     coreml::MLComputeUnits units, const std::optional<std::string>& variant,
                                     const ProgressHandler& progress, const std::stop_token& token) {
        return ModelHub::loadModels(Repo::diarizer, modelNames, models, units, variant, progress, token);
    };
    return load(catalogue, directory, configuration, progressHandler, stop);
}

OfflineDiarizerModels
OfflineDiarizerModels::load(const ModelLoader& loader, const std::optional<fs::path>& directory,
                            const std::optional<coreml::MLModelConfiguration>& configuration,
                            const ProgressHandler& progressHandler, const std::stop_token& stop) {
    // value_or evaluates its argument eagerly, so the default directory is computed even when a
    // directory is given.
    const fs::path models = directory.value_or(defaultModelsDirectory());
    logger().info("Loading offline diarization models from " + models.string());
    const auto started = std::chrono::steady_clock::now();
    const coreml::MLComputeUnits units =
        configuration ? configuration->computeUnits : coreml::MLComputeUnits::all;
    // The same variant goes to both loader calls and to the psi repair, so every file comes from
    // one variant.
    const std::string variant = "offline";
    namespace names = ModelNames::OfflineDiarizer;

    const auto main = loader({std::string(names::segmentationFile), std::string(names::embeddingFile),
                              std::string(names::pldaRhoFile)},
                             models, units, variant, progressHandler, stop);
    Model segmentation = take(main, names::segmentationFile, names::segmentation);
    Model embedding = take(main, names::embeddingFile, names::embedding);
    Model plda = take(main, names::pldaRhoFile, names::pldaRho);

    // This is a second, separate load pinned to the CPU, so the filter-bank model never uses the
    // configured compute units.
    const auto fbankLoad = loader({std::string(names::fbankFile)}, models, coreml::MLComputeUnits::cpuOnly,
                                  variant, progressHandler, stop);
    Model fbank = take(fbankLoad, names::fbankFile, names::fbank);

    // A damaged parameters file of the package's folder is fetched anew, as the models are.
    std::vector<double> psi =
        ModelHub::loadRepairing(Repo::diarizer, models / folderName(Repo::diarizer), variant,
                                {std::string(names::pldaParameters)}, [&] { return loadPLDAPsi(models); }, pldaDamaged);
    // The duration spans both loads and the psi read, including any fetching they do, not only
    // compilation.
    const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", duration);
    logger().info(std::string("Offline diarization models ready (compile: ") + seconds +
                  "s, computeUnits: segmentation/embedding/plda=" + std::string(computeUnitsName(units)) +
                  ", fbank=.cpuOnly)");
    // The order of the brace list follows the constructor: segmentation, fbank, embedding, plda.
    return {std::move(segmentation), std::move(fbank), std::move(embedding),
            std::move(plda),         std::move(psi),   duration};
}

// The order is the search order, and loadPLDAPsi takes the first candidate that exists.
std::vector<fs::path> OfflineDiarizerModels::pldaParameterCandidates(const fs::path& directory) {
    const std::string file(ModelNames::OfflineDiarizer::pldaParameters);
    const std::string folder = folderName(Repo::diarizer);
    return {directory / file, directory / folder / file, directory / name(Repo::diarizer) / file,
            directory / (folder + "-offline") / file};
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& directory) {
    std::optional<fs::path> path;
    for (const auto& candidate : pldaParameterCandidates(directory)) {
        std::error_code error;
        // Using the error_code overload means a path that cannot be checked counts as absent
        // instead of throwing.
        if (fs::exists(candidate, error)) {
            path = candidate;
            break;
        }
    }
    if (!path)
        throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " +
                                                        directory.string());

    // Read and parse errors propagate unchanged; only a wrong structure below is turned into
    // processingFailed.
    const foundation::Json root = foundation::json::parseFile(*path);
    const auto undecodable = [] {
        return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
    };
    if (!root.is_object()) throw undecodable();
    const auto tensors = root.find("tensors");
    if (tensors == root.end() || !tensors->is_object()) throw undecodable();
    const auto psi = tensors->find("psi");
    if (psi == tensors->end() || !psi->is_object()) throw undecodable();
    const auto data = psi->find("data_base64");
    if (data == psi->end() || !data->is_string()) throw undecodable();
    const auto bytes =
        foundation::base64::decodeIgnoringUnknownCharacters(data->get_ref<const std::string&>());
    if (!bytes) throw undecodable();
    // Fewer than 4 bytes cannot hold a single float.
    if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");

    // Integer division drops any trailing bytes beyond a multiple of 4; for example, 10 bytes give
    // 2 values.
    std::vector<double> values(bytes->size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = littleEndianFloat(bytes->data() + 4 * i);
    // Non-finite psi values are rejected here, with the file and the field named.
    requireFinite(values, *path, "psi");
    return values;
}

} // namespace solvane
