// Brings the files of one model repository of the hub into the local model cache, and loads models
// through the catalogue (loadModels, when the model runtime is available). Files are fetched one
// after another under the repository's lock; a download that fails, is cancelled or is ended by SIGINT/SIGTERM
// keeps the files it completed and removes what it staged (partial files, their validators, staged folders and
// the folders it made for them); what a killed one left is removed by the next download of that repository.
#pragma once

#include "Platform/Networking/Session.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/ModelCache.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace coreml {
class MLModel;
enum class MLComputeUnits : int;
} // namespace coreml

namespace solvane::ModelHub {

// One switch with HFClient's offline mode.
bool offlineMode();
void setOfflineMode(bool offline);
const net::Session& session();

// Fetches the repository's required files (plus `additionalModelNames`) into <to>/<folderName(repo)>;
// progress from 0 to 0.5. Throws when a required file is still missing afterwards.
void download(Repo repo, const std::filesystem::path& to,
              const std::optional<std::string>& variant = std::nullopt,
              const ModelNames::NameSet& additionalModelNames = {},
              const ProgressHandler& progressHandler = {},
              const std::optional<net::SessionConfiguration>& configuration = std::nullopt,
              const std::stop_token& stop = {});

// Fetches every file below `subdirectory` of the repository into `to`, each under its full repository
// path; `shouldSkip` prunes paths (a skipped folder is not descended). Progress from 0 to 1.
void download(Repo repo, const std::string& subdirectory, const std::filesystem::path& to,
              const ProgressHandler& progressHandler = {},
              const std::function<bool(const std::string&)>& shouldSkip = {},
              const std::stop_token& stop = {});

// One authenticated GET, returned as it came (no status check).
std::pair<std::vector<std::uint8_t>, net::HTTPResponse> fetchWithAuth(const std::string& url,
                                                                      const std::stop_token& stop = {});
// One authenticated GET with retries and checks.
std::vector<std::uint8_t> fetchFile(const std::string& url, const std::string& description, int maxAttempts,
                                    double minBackoff, const std::stop_token& stop = {});

using LoadedModels = std::map<std::string, std::shared_ptr<coreml::MLModel>>;

// Makes the repository's files present in <directory>/<folderName(repo)> (downloading what is missing unless
// offline, after any fetch of another process into it has ended), validates and loads each of `modelNames` with
// the compute units (progress 0.5 to 1 after the download's 0 to 0.5). When a model fails because its files are
// damaged (it fails validation, or the runtime finds it malformed) and the folder's access (FolderAccess.hpp)
// allows a repair, the files the catalogue lists for that model alone are fetched whole and then renamed over
// the old ones, and the load runs again; each model is repaired once. A repair whose fetch fails leaves every
// file as it was and ends with FileError naming the damaged file, the fetch's error nested. After any other
// failure (network, rate limit, cancellation, an operation the runtime does not support, offline mode, a
// read-only folder) the files on disk are kept and the error is thrown. A read-only folder is never created:
// missing files end with FileError naming the first of them.
LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                        const std::filesystem::path& directory, coreml::MLComputeUnits computeUnits,
                        const std::optional<std::string>& variant = std::nullopt,
                        const ProgressHandler& progressHandler = {}, const std::stop_token& stop = {});

// Fetches anew the file or folder `path` of the repository (every file below it) into `to`, each under its full
// repository path and through a temporary file renamed over the old copy; the other files there stay as they are.
// A call that had to wait for another process's fetch of the repository fetches nothing: the caller loads again.
// For a family laid out by subfolder (download with a subdirectory).
void fetchAnew(Repo repo, const std::string& path, const std::filesystem::path& to, const std::stop_token& stop = {});

// Whether a load of files in `folder` that failed with `error` may be mended now by fetching them anew: the
// fault is damage (`damaged(error)`, else cacheIsBroken), the folder's access allows fetching and repairing, and
// the hub is on.
bool mayFetchAnew(const std::exception_ptr& error, bool (*damaged)(const std::exception_ptr&),
                  const std::filesystem::path& folder);

// load(), and once more after `fetch()` where mayFetchAnew allows it for `folder`; any other failure passes
// unchanged.
// The warning that a damaged file named by `error` was fetched anew.
void noteFetchedAnew(const std::exception_ptr& error);

// Inside the handler of a failed fetch meant to replace damaged files: throws FileError naming the damaged file
// (the path of `damage` when it is a FileError, else `damaged`), what is wrong with it and why the fetch failed,
// with the fetch's error nested. A cancelled fetch is rethrown as it is.
[[noreturn]] void throwRepairFailed(const std::exception_ptr& damage, const std::filesystem::path& damaged);

template <class Load, class Fetch>
auto loadFetchingAnew(const std::filesystem::path& folder, Load&& load, Fetch&& fetch,
                      bool (*damaged)(const std::exception_ptr&) = nullptr) -> decltype(load()) {
    std::exception_ptr damage;
    try {
        return load();
    } catch (...) {
        damage = std::current_exception();
        if (!mayFetchAnew(damage, damaged, folder)) throw;
    }
    try {
        fetch();
    } catch (...) {
        throwRepairFailed(damage, folder);
    }
    noteFetchedAnew(damage);
    return load();
}

// The entry of `repoFolder` (its first component below it: a model folder or a plain file) that `error` names
// as damaged: the path of a FileError, else the first path below the folder in the error's text.
std::optional<std::string> damagedEntry(const std::exception_ptr& error, const std::filesystem::path& repoFolder);

// After `error` from loading the files `names` of `repoFolder` (the folder of `repo`:
// <root>/<folderName(repo)>): when `damaged(error)` and the folder may be repaired now (its access allows
// fetching and repairing, and the hub is on), fetches anew the entry the error names (damagedEntry), else all
// of `names` (repairModels with `variant`), with a
// warning naming the fault, and returns true; else returns false and touches nothing. A fetch that fails ends
// as throwRepairFailed says.
// `repaired` (when given) holds what was fetched anew before: that is not fetched again (false).
bool repairDamaged(const std::exception_ptr& error, bool (*damaged)(const std::exception_ptr&), Repo repo,
                   const std::filesystem::path& repoFolder, const std::optional<std::string>& variant,
                   const ModelNames::NameSet& names, ModelNames::NameSet* repaired = nullptr);

// Whether a load of `repoFolder` that failed with `error` may lead to a repair there (mayFetchAnew), without saying
// so in the log.
bool mayRepair(const std::exception_ptr& error, bool (*damaged)(const std::exception_ptr&),
               const std::filesystem::path& repoFolder);

// Holds the repository's fetch lock (RepositoryLock) while it lives.
class HeldRepository {
  public:
    HeldRepository(Repo repo, const std::filesystem::path& repoFolder);
    ~HeldRepository();
    HeldRepository(const HeldRepository&) = delete;
    HeldRepository& operator=(const HeldRepository&) = delete;

  private:
    std::shared_ptr<void> lock_;
};

// load(), and again after each time repairDamaged fetched damaged files anew (each entry at most once); any
// other failure passes unchanged. A load that failed on damage is tried once more with the repository's lock held
// before anything is fetched: a run that waited for another's fetch uses what it fetched. For a family that loads
// the files of its repository folder itself rather than through loadModels.
template <class Load>
auto loadRepairing(Repo repo, const std::filesystem::path& repoFolder,
                   const std::optional<std::string>& variant, const ModelNames::NameSet& names, Load&& load,
                   bool (*damaged)(const std::exception_ptr&) = nullptr) -> decltype(load()) {
    ModelNames::NameSet repaired;
    for (;;) {
        try {
            return load();
        } catch (...) {
            if (!mayRepair(std::current_exception(), damaged, repoFolder)) throw;
        }
        const HeldRepository held(repo, repoFolder);
        try {
            return load();
        } catch (...) {
            if (!repairDamaged(std::current_exception(), damaged, repo, repoFolder, variant, names, &repaired))
                throw;
        }
    }
}

// Whether a failed load was the cache's fault, so that deleting the files and fetching them again can help: a
// cache file that failed validation, or a model folder the runtime found malformed or missing. Transport
// errors, rate limits, cancellation and unsupported operations are not.
bool cacheIsBroken(const std::exception_ptr& error);

// Whether a file a family reads itself (a vocabulary, a table) failed to load because it is damaged: it could not be
// read whole, or is not JSON. A family's own "damaged" predicate asks this beside its own error kinds.
bool fileIsDamaged(const std::exception_ptr& error);

// cacheIsBroken or fileIsDamaged: the predicate of a family that loads model folders and files of its own.
bool filesAreDamaged(const std::exception_ptr& error);

} // namespace solvane::ModelHub
