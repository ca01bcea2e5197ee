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
#include "Solvane/Shared/Download/RepositoryLock.hpp"
#include "Solvane/Shared/Download/RetryPolicy.hpp"
#include "Solvane/Shared/SystemInfo.hpp"

#include <chrono>
#include <cstdio>
#include <set>

namespace fs = std::filesystem;

namespace solvane::ModelHub {
namespace {

// One logger is built on first use and shared by every function here.
const AppLogger& logger() {
    static const AppLogger log("DownloadUtils");
    return log;
}

// An unset handler is skipped, so callers may pass an empty ProgressHandler freely.
void report(const ProgressHandler& handler, double fraction, DownloadPhase phase) {
    if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

// Builds a bracketed, quoted list for log lines: {"a", "b"} gives ["a", "b"], and an empty vector
// gives [].
std::string quotedList(const std::vector<std::string>& names) {
    std::string s = "[";
    for (std::size_t i = 0; i < names.size(); ++i)
        s += (i ? ", \"" : "\"") + names[i] + "\"";
    return s + "]";
}

// A repository folder or model that is a link leading back to itself is named as such, never fetched over.
void refuseLinkLoops(const fs::path& folder, const ModelNames::NameSet& names) {
    // The error_code form of status does not throw, and only a loop becomes an error here; a
    // missing or unreadable path is left for missingModels to find. The FileError it throws counts
    // as damage to cacheIsBroken.
    const auto refuse = [](const fs::path& path) {
        std::error_code ec;
        (void)fs::status(path, ec);
        if (ec == std::errc::too_many_symbolic_link_levels)
            throw FileError(FileError::Code::fileReadCorruptFile, path,
                            path.string() + ": a link loop (the link leads back to itself)");
    };
    refuse(folder);
    // The folder itself is checked first, then each wanted name below it.
    for (const auto& name : names) refuse(folder / name);
}

// `failing` names the model being validated or loaded while it is, and is empty otherwise.
LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                            coreml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
                            const ProgressHandler& progressHandler, const std::stop_token& stop,
                            std::string& failing) {
    // Cleared first so that a failure before the model loop (a link loop, a missing file, a
    // download) leaves it empty, and loadModels then does not treat it as a damaged model.
    failing.clear();
    const fs::path repoFolder = directory / folderName(repo);
    // wanted is the required names plus modelNames, and additional holds the requested names that
    // are not required. Example: required {A, B} and modelNames {B, C} give wanted {A, B, C} and
    // additional {C}.
    const ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    ModelNames::NameSet wanted = required;
    ModelNames::NameSet additional;
    for (const auto& name : modelNames) {
        wanted.insert(name);
        if (!required.count(name)) additional.insert(name);
    }
    // A fetch of another process that is under way first ends: its half-written files are not ours to judge.
    if (folderAccess(repoFolder).mayFetch && !offlineMode()) RepositoryLock::waitForFetch(repoFolder, folderName(repo));
    // Runs before the cache is inspected or anything is fetched.
    refuseLinkLoops(repoFolder, wanted);
    const auto missing = ModelCache::missingModels(repoFolder, wanted);
    // Nothing to fetch, so progress jumps straight to the end of the download half, 0.5, with zero
    // counts.
    if (missing.empty()) {
        logger().info("Found " + folderName(repo) + " locally, no download needed");
        report(progressHandler, 0.5, DownloadPhase::downloading(0, 0));
    } else if (!folderAccess(repoFolder).mayFetch) {
        requireFetchAllowed(repoFolder, missing);
    } else if (offlineMode()) {
        // The caller reports the error; the log keeps the line.
        logger().info("Offline mode: required models missing at " + repoFolder.string() + ": " + quotedList(missing));
        throw DownloadError::modelMissing(folderName(repo), missing);
    } else {
        logger().info("Models not found in cache at " + repoFolder.string());
        // Only the extra names are passed, since download fetches the required ones itself;
        // nullopt keeps the default session configuration.
        download(repo, directory, variant, additional, progressHandler, std::nullopt, stop);
    }

    // One configuration serves every model of this attempt.
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    LoadedModels models;
    const std::size_t m = modelNames.size();
    for (std::size_t i = 0; i < m; ++i) {
        const std::string& name = modelNames[i];
        // Set before validation and loading, so an exception from either leaves the name for
        // loadModels to repair.
        failing = name;
        ModelCache::validateCompiledModelLayout(repoFolder / name, name);
        // Reported before model i loads. With m = 4, the models report 0.5, 0.625, 0.75 and 0.875,
        // then 1.0 after the loop. With m = 0 the loop never divides and only 1.0 is reported.
        report(progressHandler, 0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(m),
               DownloadPhase::compiling(name));
        // steady_clock is used, so a change of the wall clock does not distort the logged time.
        const auto start = std::chrono::steady_clock::now();
        auto model = coreml::MLModel::load(repoFolder / name, configuration);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", ms);
        logger().info("Compiled model " + name + " in " + text + " ms :: " + SystemInfo::summary());
        // A name given twice is loaded twice, and the later model replaces the earlier one in the
        // map.
        models[name] = std::move(model);
    }
    // Cleared once every model has loaded, so no later step is attributed to a model.
    failing.clear();
    report(progressHandler, 1.0, DownloadPhase::compiling(""));
    return models;
}

} // namespace

// Rethrows to test the type. Every FileError counts as broken, an MLModelError counts only when
// the runtime calls the model malformed, and anything else is not broken.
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

// A JSON parse error or a file read error counts as damage; any other type does not.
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

bool filesAreDamaged(const std::exception_ptr& error) { return cacheIsBroken(error) || fileIsDamaged(error); }

// This makes the same test as mayFetchAnew but logs nothing. loadRepairing uses it to decide
// whether to take the repository lock before the second load. A null predicate falls back to
// cacheIsBroken.
bool mayRepair(const std::exception_ptr& error, bool (*damaged)(const std::exception_ptr&),
               const fs::path& repoFolder) {
    if (!(damaged ? damaged(error) : cacheIsBroken(error))) return false;
    const FolderAccess access = folderAccess(repoFolder);
    return access.mayRepair && access.mayFetch && !offlineMode();
}

// lock_ owns the RepositoryLock through a type-erased shared_ptr. If the lock cannot be built,
// lock_ stays empty and the holder goes on without it.
HeldRepository::HeldRepository(Repo repo, const fs::path& repoFolder) {
    try {
        lock_ = std::make_shared<RepositoryLock>(repoFolder, folderName(repo));
    } catch (const std::exception&) {
        // No lock to be had (a folder that cannot hold its file): the repair that follows says why it failed.
    }
}

// Destroying lock_ destroys the RepositoryLock, if one was taken.
HeldRepository::~HeldRepository() = default;

// The checks run in order: damage, then folder access, then offline mode. Only a true answer
// writes the "fetching it anew" line, so a refusal leaves the log untouched.
bool mayFetchAnew(const std::exception_ptr& error, bool (*damaged)(const std::exception_ptr&),
                  const fs::path& folder) {
    if (!(damaged ? damaged(error) : cacheIsBroken(error))) return false;
    const FolderAccess access = folderAccess(folder);
    if (!access.mayRepair || !access.mayFetch || offlineMode()) return false;
    logger().info(describeError(error) + "; fetching it anew");
    return true;
}

void noteFetchedAnew(const std::exception_ptr& error) {
    logger().warning(describeError(error) + "; fetched it anew");
}

// This must be called while the fetch's exception is being handled. std::current_exception below
// reads it, and once the inner try block has finished, that exception is current again.
void throwRepairFailed(const std::exception_ptr& damage, const fs::path& damaged) {
    std::string description = describeError(damage);
    std::filesystem::path path = damaged;
    try {
        std::rethrow_exception(damage);
    } catch (const FileError& e) {
        // A FileError with an empty path keeps the `damaged` path the caller gave.
        if (!e.path().empty()) path = e.path();
    } catch (...) {
    }
    // The path is prefixed only when the text lacks it: "bad header" for /c/r/x becomes "/c/r/x:
    // bad header".
    if (description.find(path.string()) == std::string::npos) description = path.string() + ": " + description;
    const std::exception_ptr fetch = std::current_exception();
    // A cancellation passes through as it is, neither logged nor wrapped.
    if (RetryPolicy::isCancellation(fetch)) std::rethrow_exception(fetch);
    logger().info("Fetching anew failed: " + describeError(fetch));
    // std::throw_with_nested nests the fetch's exception inside the new FileError.
    std::throw_with_nested(FileError(FileError::Code::fileReadCorruptFile, path,
                                     description + "; it could not be fetched anew: " + describeError(fetch)));
}

// Example: repoFolder /c/r with a FileError path of /c/r/Enc.mlmodelc/w.bin gives "Enc.mlmodelc".
// A path outside the folder, or any other error, falls back to the first occurrence of the folder
// in the error's text. The entry ends at '/', ':', a quote or a space.
std::optional<std::string> damagedEntry(const std::exception_ptr& error, const fs::path& repoFolder) {
    const std::string folder = repoFolder.lexically_normal().string();
    std::string text;
    try {
        std::rethrow_exception(error);
    } catch (const FileError& e) {
        text = e.path().lexically_normal().string();
    } catch (...) {
    }
    if (text.rfind(folder + "/", 0) != 0) text = describeError(error);
    const auto at = text.find(folder + "/");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = at + folder.size() + 1;
    const std::size_t end = text.find_first_of("/:' \"", start);
    std::string entry = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The text taken from a description is not normalized, so "." and ".." are refused here, as is
    // an empty entry.
    if (entry.empty() || entry == "." || entry == "..") return std::nullopt;
    return entry;
}

bool repairDamaged(const std::exception_ptr& error, bool (*damaged)(const std::exception_ptr&), Repo repo,
                   const fs::path& repoFolder, const std::optional<std::string>& variant,
                   const ModelNames::NameSet& given, ModelNames::NameSet* repaired) {
    // The damaged entry alone when the error names it.
    ModelNames::NameSet names = given;
    // A named entry replaces all of the given names, so only that entry is fetched.
    if (const auto entry = damagedEntry(error, repoFolder)) names = {*entry};
    if (names.empty()) return false;
    if (repaired)
        for (const auto& name : names)
            if (repaired->count(name)) return false; // fetched anew already: the hub's copy fails too
    // This runs after the repaired check, so a refused repeat writes no "fetching anew" line.
    if (!mayFetchAnew(error, damaged, repoFolder)) return false;
    // Names are recorded before the fetch, so a second failure on them returns false.
    if (repaired) repaired->insert(names.begin(), names.end());
    fs::path root = repoFolder;
    // One parent is dropped per component of folderName: with a two-part folderName, /c/a/b gives
    // /c.
    for (const auto& part : fs::path(folderName(repo))) {
        static_cast<void>(part);
        root = root.parent_path();
    }
    try {
        repairModels(repo, root, variant, names);
    } catch (...) {
        // A single name is reported by its own path; several are reported by the folder.
        throwRepairFailed(error, names.size() == 1 ? repoFolder / *names.begin() : repoFolder);
    }
    noteFetchedAnew(error);
    return true;
}

LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                        coreml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
                        const ProgressHandler& progressHandler, const std::stop_token& stop) {
    SystemInfo::logOnce(logger());
    const fs::path repoFolder = directory / folderName(repo);
    std::set<std::string> repaired;
    // Each damaged model is fetched anew once; waits for another process's fetch are bounded too.
    for (std::size_t waits = 0;;) {
        // A fresh name slot for each attempt; loadModelsOnce fills it while a model is being
        // validated or loaded.
        std::string failing;
        try {
            return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler, stop, failing);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            const std::string description = describeError(error);
            // Whatever is thrown on, the caller reports: the log keeps it, standard error does not see it twice.
            const FolderAccess access = folderAccess(repoFolder);
            // Folder access is tested first, so a cancellation in a folder that may not be
            // repaired is logged as such.
            if (!access.mayRepair || !access.mayFetch) {
                logger().info("Load failed; the folder is not to be repaired. " + description);
                throw;
            }
            if (offlineMode()) {
                logger().info("Offline mode: load failed and re-download blocked. " + description);
                throw;
            }
            if (RetryPolicy::isCancellation(error)) {
                logger().info("Load cancelled; preserving model cache. " + description);
                throw;
            }
            // Only a model found damaged is fetched anew; the files are fine or partly fetched otherwise: they
            // stay for the next call.
            if (!cacheIsBroken(error) || failing.empty() || repaired.count(failing)) {
                logger().info("Load failed: " + description);
                throw;
            }
            {
                // The lock is held through the repair and released at the end of this block, also
                // on continue.
                const RepositoryLock lock(repoFolder, folderName(repo));
                // Another process may have just fetched the files, so the models load again
                // without a fetch. With 3 models, at most 4 such reloads happen; after that the
                // repair goes ahead even though the lock had to wait.
                if (lock.waited() && ++waits <= modelNames.size() + 1) continue; // fetched meanwhile: look again
                logger().info("Fetching the damaged model " + failing + " anew\u2026");
                // Recorded before the fetch, so a later failure of the same model is thrown.
                repaired.insert(failing);
                try {
                    // repairModels takes the root directory, not repoFolder. On success the loop
                    // loads all models again.
                    repairModels(repo, directory, variant, {failing}, progressHandler, stop);
                } catch (...) {
                    throwRepairFailed(error, repoFolder / failing);
                }
                // Said once the model is here again: a repair that fails is the caller's error to report.
                logger().warning("First load failed: " + description + "; fetched " + failing + " anew");
            }
        }
    }
}

} // namespace solvane::ModelHub
