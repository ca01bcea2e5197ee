// Fetching a TDT version into the cache ahead of loading, and the presence and validity checks of a
// cache folder.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelsInternal.hpp"
#include "Solvane/ModelRegistry.hpp"
#include "Solvane/Shared/AssetDownloader.hpp"
#include "Solvane/Shared/Download/FetchSource.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace fs = std::filesystem;

namespace solvane {
namespace {

using coreml::MLComputeUnits;

// Any filesystem error counts as absent, so this never throws.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::string lowerCased(std::string text) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Mirrors ModelSpec in the loading half, so download fetches each model with the units load would
// use.
struct DownloadSpec {
    std::string fileName;
    MLComputeUnits computeUnits;
};

// The units come from defaultConfiguration, not from any caller configuration. The order is
// preprocessor, encoder (split only), decoder, joint, and a split preprocessor is pinned to
// cpuOnly just as in load.
std::vector<DownloadSpec> downloadSpecs(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    const MLComputeUnits defaultUnits = AsrModels::defaultConfiguration()->computeUnits;
    std::vector<DownloadSpec> specs;
    if (hasFusedEncoder(version)) {
        specs.push_back({preprocessorFile(version), defaultUnits});
    } else {
        specs.push_back({preprocessorFile(version), MLComputeUnits::cpuOnly});
        specs.push_back({*encoderFile(version, precision), defaultUnits});
    }
    specs.push_back({decoderFile(version), defaultUnits});
    specs.push_back({jointFile(version), defaultUnits});
    return specs;
}

// A repository download that did not bring the vocabulary: fetch that one file from the hub.
void ensureVocabularyDownloaded(AsrModelVersion version, const fs::path& targetDir) {
    const Repo repository = repo(version);
    const fs::path file = repositoryFolder(targetDir, repository) / vocabularyFile(version);
    const std::string name = file.filename().string();
    // An existing vocabulary is left as is, even if the file is damaged.
    if (present(file)) return;
    asrModelsLogger().info("Vocabulary " + name + " missing after model download; fetching directly");
    // The URL is resolved from the repository's remote path and the file name.
    const std::string url = ModelRegistry::resolveModel(remotePath(repository), name);
    const std::vector<std::uint8_t> bytes =
        fetchingFrom({remotePath(repository), name}, [&] { return ModelHub::fetchFile(url, name, 4, 1.0); });
    // The throwing overload is used, so a folder that cannot be created aborts the download.
    fs::create_directories(file.parent_path());
    AssetDownloader::defaultDataWriter(bytes, file);
    // Whole kilobytes by integer division: for example, 1500 bytes logs as 1 KB.
    asrModelsLogger().info("Downloaded vocabulary " + name + " (" + std::to_string(bytes.size() / 1024) +
                           " KB)");
}

} // namespace

fs::path AsrModels::download(const std::optional<fs::path>& to, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision,
                             const ProgressHandler& progressHandler) {
    // The caller's folder is only logged and returned; the files go into the repository folder
    // derived from base below.
    const fs::path target = to.value_or(defaultCacheDirectory(version));
    asrModelsLogger().info("Downloading ASR models to: " + target.string());
    const Repo repository = repo(version);
    const fs::path base = modelsBaseOf(target);
    if (force) {
        // The files live in the repository folder; a caller's folder of another name is never deleted.
        const fs::path filled = base / folderName(repository);
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link at that path is also removed.
        // remove_all deletes a link itself, not its target.
        if (fs::symlink_status(filled, ec).type() != fs::file_type::not_found) {
            fs::remove_all(filled, ec);
            if (ec) throw fs::filesystem_error("cannot delete the model folder", filled, ec);
        }
    } else if (modelsExist(target, version, encoderPrecision)) {
        asrModelsLogger().info("ASR models already present at: " + target.string());
        return target;
    }

    const auto variant = catalogueVariant(version, encoderPrecision);
    for (const DownloadSpec& entry : downloadSpecs(version, encoderPrecision)) {
        // The returned models are discarded; the call is made for its side effect of fetching into
        // base. A failure of any one file throws and stops the loop.
        ModelHub::loadModels(repository, {entry.fileName}, base, entry.computeUnits, variant, progressHandler);
    }
    // Runs after the models, since a repository download may already have brought the vocabulary.
    ensureVocabularyDownloaded(version, target);
    asrModelsLogger().info("Successfully downloaded ASR models");
    return target;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& to,
                                     std::shared_ptr<coreml::MLModelConfiguration> configuration,
                                     AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                     std::optional<MLComputeUnits> encoderComputeUnits,
                                     const ProgressHandler& progressHandler) {
    const fs::path folder = download(to, false, version, encoderPrecision, progressHandler);
    return load(folder, std::move(configuration), version, encoderPrecision, encoderComputeUnits,
                progressHandler);
}

// repositoryFolder or requiredModelFiles throwing also yields false, keeping the never-throws
// promise.
bool AsrModels::modelsExist(const fs::path& at, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision) {
    try {
        const fs::path folder = repositoryFolder(at, repo(version));
        for (const std::string& name : requiredModelFiles(version, encoderPrecision)) {
            if (!present(folder / name)) return false;
        }
        // The vocabulary is checked only after every model file is present.
        return present(folder / vocabularyFile(version));
    } catch (const std::exception&) {
        return false;
    }
}

bool AsrModels::modelsExist(const fs::path& at) {
    const std::string path = lowerCased(at.string());
    // The first version whose folder name occurs anywhere in the path wins, so a path matching
    // several names gets the earliest in this order. A path matching none is treated as v3.
    constexpr std::array markerOrder{AsrModelVersion::tdtCtc110m, AsrModelVersion::v2, AsrModelVersion::v3,
                                     AsrModelVersion::tdtJa};
    AsrModelVersion version = AsrModelVersion::v3;
    for (const AsrModelVersion candidate : markerOrder) {
        // Both sides are lower-cased, so the match ignores case.
        if (path.find(lowerCased(folderName(repo(candidate)))) != std::string::npos) {
            version = candidate;
            break;
        }
    }
    return modelsExist(at, version, ParakeetEncoderPrecision::int8);
}

bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
    const fs::path folder = defaultCacheDirectory(version);
    if (!modelsExist(folder, version, encoderPrecision)) {
        asrModelsLogger().info("Model validation failed: model files not found");
        return false;
    }
    // Validation opens on the CPU only, whatever units a later load would use.
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuOnly;
    std::vector<std::pair<std::string, std::string>> checks{{"Preprocessor", preprocessorFile(version)}};
    // Fused versions yield no encoder name, so only three models are checked for them.
    if (const auto encoder = encoderFile(version, encoderPrecision)) checks.emplace_back("Encoder", *encoder);
    checks.emplace_back("Decoder", decoderFile(version));
    checks.emplace_back("Joint", jointFile(version));
    // The local name hides the free function, hence the qualified call.
    const fs::path repositoryFolder = solvane::repositoryFolder(folder, repo(version));
    for (const auto& [label, file] : checks) {
        try {
            // The opened model is discarded; only whether it loads matters. Checking stops at the
            // first std exception, and any other exception type propagates.
            coreml::MLModel::load(repositoryFolder / file, configuration);
        } catch (const std::exception& error) {
            asrModelsLogger().error("Model validation failed: " + label + " - " + error.what());
            return false;
        }
    }
    return true;
}

} // namespace solvane
