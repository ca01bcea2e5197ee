// Model loading through the catalogue: make the repository's files present, validate and load the
// requested compiled models, and repair a broken cache once.
#include "Solvane/Shared/Download/ModelHub.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/BoundedFile.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/FileError.hpp"
#include "Solvane/Shared/Download/FolderAccess.hpp"
#include "Solvane/Shared/Download/RetryPolicy.hpp"
#include "Solvane/Shared/SystemInfo.hpp"

#include <chrono>
#include <cstdio>

namespace fs = std::filesystem;

namespace solvane::ModelHub {
namespace {

const AppLogger& logger() {
    static const AppLogger log("DownloadUtils");
    return log;
}

void report(const ProgressHandler& handler, double fraction, DownloadPhase phase) {
    if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

std::string quotedList(const std::vector<std::string>& names) {
    std::string s = "[";
    for (std::size_t i = 0; i < names.size(); ++i)
        s += (i ? ", \"" : "\"") + names[i] + "\"";
    return s + "]";
}

LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                            coreml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
                            const ProgressHandler& progressHandler, const std::stop_token& stop) {
    SystemInfo::logOnce(logger());
    const fs::path repoFolder = directory / folderName(repo);
    const ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    ModelNames::NameSet wanted = required;
    ModelNames::NameSet additional;
    for (const auto& name : modelNames) {
        wanted.insert(name);
        if (!required.count(name)) additional.insert(name);
    }
    const auto missing = ModelCache::missingModels(repoFolder, wanted);
    if (missing.empty()) {
        logger().info("Found " + folderName(repo) + " locally, no download needed");
        report(progressHandler, 0.5, DownloadPhase::downloading(0, 0));
    } else if (!folderAccess(repoFolder).mayFetch) {
        requireFetchAllowed(repoFolder, missing);
    } else if (offlineMode()) {
        logger().error("Offline mode: required models missing at " + repoFolder.string() + ": " +
                       quotedList(missing));
        throw DownloadError::modelMissing(folderName(repo), missing);
    } else {
        logger().info("Models not found in cache at " + repoFolder.string());
        fs::create_directories(directory);
        download(repo, directory, variant, additional, progressHandler, std::nullopt, stop);
    }

    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    LoadedModels models;
    const std::size_t m = modelNames.size();
    for (std::size_t i = 0; i < m; ++i) {
        const std::string& name = modelNames[i];
        ModelCache::validateCompiledModelLayout(repoFolder / name, name);
        report(progressHandler, 0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(m),
               DownloadPhase::compiling(name));
        const auto start = std::chrono::steady_clock::now();
        auto model = coreml::MLModel::load(repoFolder / name, configuration);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", ms);
        logger().info("Compiled model " + name + " in " + text + " ms :: " + SystemInfo::summary());
        models[name] = std::move(model);
    }
    report(progressHandler, 1.0, DownloadPhase::compiling(""));
    return models;
}

} // namespace

bool cacheIsBroken(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const FileError&) {
        return true;
    } catch (const coreml::MLModelError& e) {
        return e.isMalformedModel();
    } catch (...) {
    }
    return false;
}

bool fileIsDamaged(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const foundation::json::ParseError&) {
        return true;
    } catch (const foundation::FileReadError&) {
        return true;
    } catch (...) {
    }
    return false;
}

bool mayFetchAnew(const std::exception_ptr& error, bool (*damaged)(const std::exception_ptr&),
                  const fs::path& folder) {
    if (!(damaged ? damaged(error) : cacheIsBroken(error))) return false;
    const FolderAccess access = folderAccess(folder);
    if (!access.mayRepair || !access.mayFetch || offlineMode()) return false;
    logger().warning(describeError(error) + "; fetching it anew");
    return true;
}

bool repairDamaged(const std::exception_ptr& error, bool (*damaged)(const std::exception_ptr&), Repo repo,
                   const fs::path& repoFolder, const std::optional<std::string>& variant,
                   const ModelNames::NameSet& names) {
    if (!mayFetchAnew(error, damaged, repoFolder)) return false;
    fs::path root = repoFolder;
    for (const auto& part : fs::path(folderName(repo))) {
        static_cast<void>(part);
        root = root.parent_path();
    }
    repairModels(repo, root, variant, names);
    return true;
}

LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                        coreml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
                        const ProgressHandler& progressHandler, const std::stop_token& stop) {
    SystemInfo::logOnce(logger());
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler, stop);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        const std::string description = describeError(error);
        const FolderAccess access = folderAccess(directory / folderName(repo));
        if (!access.mayRepair || !access.mayFetch) {
            logger().warning("Load failed; the folder is not to be repaired. " + description);
            throw;
        }
        if (offlineMode()) {
            logger().warning("Offline mode: load failed and re-download blocked. " + description);
            throw;
        }
        if (RetryPolicy::isCancellation(error)) {
            logger().info("Load cancelled; preserving model cache. " + description);
            throw;
        }
        logger().warning("First load failed: " + description);
        if (!cacheIsBroken(error)) throw; // the files are fine or partly fetched: keep them for the next call
        if (access.mayPurge) {
            logger().info("Deleting cache and re-downloading\u2026");
            ModelCache::purgeCorruptedCache(directory / folderName(repo));
        } else {
            logger().info("Fetching the damaged models anew\u2026");
            repairModels(repo, directory, variant, ModelNames::NameSet(modelNames.begin(), modelNames.end()),
                         progressHandler, stop);
        }
    }
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler, stop);
}

} // namespace solvane::ModelHub
