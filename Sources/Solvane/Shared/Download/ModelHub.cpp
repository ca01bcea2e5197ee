/*
 * Fetches hub repositories into local model folders. Each repository fetch runs in a fixed order:
 * the per-folder access check (registered by ScopedFolderAccess, looked up by folderAccess), the
 * offline switch, the RepositoryLock, a sweep of scratch left by killed fetches, and then the
 * HFTreeLister listing with a filter built from the wanted names. Each listed file is either
 * handed to FileDownloader::ensure or, when it is being replaced, staged beside its target and
 * renamed over it only in FetchScratch::commit after all files are fetched. FetchScratch and
 * MadeFolders undo what a failed or cancelled fetch wrote: scratch files, staged folders and
 * folders it made that stayed empty.
 */
#include "Solvane/Shared/Download/ModelHub.hpp"

#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/FetchSource.hpp"
#include "Solvane/Shared/Download/FileDownloader.hpp"
#include "Solvane/Shared/Download/FileError.hpp"
#include "Solvane/Shared/Download/FolderAccess.hpp"
#include "Solvane/Shared/Download/HFClient.hpp"
#include "Solvane/Shared/Download/HFTreeLister.hpp"
#include "Solvane/Shared/Download/RepositoryLock.hpp"

#include "Platform/Foundation/ExitCleanup.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace solvane::ModelHub {
namespace {

const AppLogger& logger() {
    static const AppLogger log("DownloadUtils");
    return log;
}

// rfind starting at 0 can only match at position 0, so this is a prefix test.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool isModelFolderName(const std::string& name) { return endsWith(name, ".mlmodelc") || endsWith(name, ".mlpackage"); }
// "a/b/c.json" gives "c.json"; a path with no slash is returned whole.
std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Does nothing without a handler.
void report(const ProgressHandler& handler, double fraction, DownloadPhase phase) {
    if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

// Uses bytes when the total is known, otherwise files done; for example, total 0 with 3 of 4 files
// done gives 0.75. A count of 0 is raised to 1 so nothing divides by zero, and both results are
// capped at 1.
double fractionOf(std::int64_t completed, std::int64_t total, std::size_t done, std::size_t count) {
    if (total >= 1) return std::min(1.0, static_cast<double>(completed) / static_cast<double>(total));
    return std::min(1.0, static_cast<double>(done) / static_cast<double>(std::max<std::size_t>(count, 1)));
}

// The folders with an access of their own; guarded by accessMutex.
std::mutex accessMutex;
// Registrations in order; one folder can appear several times when scopes on it nest.
std::vector<std::pair<fs::path, FolderAccess>> folderAccesses;

// Registration and look-up normalize paths the same way: absolute when possible, lexically normal,
// and without a trailing separator, so "/m/x/" becomes "/m/x".
fs::path absoluteFolder(const fs::path& folder) {
    std::error_code ec;
    fs::path absolute = fs::absolute(folder, ec);
    if (ec) absolute = folder;
    absolute = absolute.lexically_normal();
    if (absolute.filename().empty()) absolute = absolute.parent_path();
    return absolute;
}

// Whole components are compared, so "/m/x" holds "/m/x" and "/m/x/y" but not "/m/xy".
bool holds(const fs::path& outer, const fs::path& inner) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *o != *i) return false;
    return true;
}

} // namespace

// The deepest registered root holding the folder wins, and because of >= a later registration of
// equal depth overrides an earlier one. When no root holds the folder, packageFolder applies.
FolderAccess folderAccess(const fs::path& folder) {
    const fs::path absolute = absoluteFolder(folder);
    const std::lock_guard lock(accessMutex);
    std::ptrdiff_t depth = -1;
    FolderAccess access = FolderAccess::packageFolder();
    for (const auto& [root, rootAccess] : folderAccesses) {
        const std::ptrdiff_t length = std::distance(root.begin(), root.end());
        if (length >= depth && holds(root, absolute)) {
            depth = length;
            access = rootAccess;
        }
    }
    return access;
}

ScopedFolderAccess::ScopedFolderAccess(const fs::path& folder, FolderAccess access) : folder_(absoluteFolder(folder)) {
    const std::lock_guard lock(accessMutex);
    folderAccesses.emplace_back(folder_, access);
}

// Removes only the newest entry for this folder, so nested scopes on one folder unwind in reverse
// order. std::next(at).base() is the forward iterator to the element at.
ScopedFolderAccess::~ScopedFolderAccess() {
    const std::lock_guard lock(accessMutex);
    for (auto at = folderAccesses.rbegin(); at != folderAccesses.rend(); ++at) {
        if (at->first == folder_) {
            folderAccesses.erase(std::next(at).base());
            return;
        }
    }
}

// Returns only when fetching is allowed; otherwise it always throws. It names the most specific
// reason found: the folder is unusable, a named entry is unusable or missing, or, only when none
// of these applies, the folder is read only.
void requireFetchAllowed(const fs::path& folder, const std::vector<std::string>& names) {
    if (folderAccess(folder).mayFetch) return;
    // A folder or file that cannot be looked at (a link loop, no permission) is named with the reason.
    const auto unusable = [](const fs::path& path, const std::error_code& ec) {
        if (ec == std::errc::too_many_symbolic_link_levels)
            return std::optional(FileError(FileError::Code::fileReadCorruptFile, path,
                                           path.string() + ": a link loop (the link leads back to itself)"));
        // A missing path, or a file where a folder is expected, is not reported here; missing
        // names are reported after the status checks.
        return ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory
                   ? std::optional(FileError(FileError::Code::fileReadCorruptFile, path,
                                             path.string() + ": " + ec.message()))
                   : std::nullopt;
    };
    std::error_code ec;
    (void)fs::status(folder, ec);
    if (const auto error = unusable(folder, ec)) throw *error;
    for (const auto& name : names) {
        const fs::path file = folder / name;
        // symlink_status judges a link itself; the link is then followed once more only to detect
        // a loop behind it.
        const auto status = fs::symlink_status(file, ec);
        if (const auto error = unusable(file, ec)) throw *error;
        if (fs::is_symlink(status)) {
            (void)fs::status(file, ec);
            if (ec == std::errc::too_many_symbolic_link_levels) throw *unusable(file, ec);
        }
        if (!fs::exists(status))
            throw FileError(FileError::Code::fileNoSuchFile, file, file.string() + ": missing");
    }
    throw FileError(FileError::Code::fileNoSuchFile, folder,
                    folder.string() + ": cannot be fetched: the folder is read only");
}

// These forward to HFClient, so ModelHub's callers share the same switch and session as the
// listing and file fetches.
bool offlineMode() { return HFClient::offlineMode(); }
void setOfflineMode(bool offline) { HFClient::setOfflineMode(offline); }
const net::Session& session() { return HFClient::session(); }

namespace {

// Removes the folders below `root` (and `root` itself) that hold nothing, deepest first; never follows a link.
void pruneEmptyFolders(const fs::path& root) {
    std::error_code ec;
    // A root that is a link, or not a folder, is left alone.
    if (!fs::is_directory(fs::symlink_status(root, ec))) return;
    std::vector<fs::path> folders;
    // The iterator lists a folder before what it holds, so walking the list backwards removes
    // children before their parents. An iteration error ends the listing with what was collected
    // so far.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
    for (auto at = folders.rbegin(); at != folders.rend(); ++at)
        if (fs::is_empty(*at, ec)) fs::remove(*at, ec);
    if (fs::is_empty(root, ec)) fs::remove(root, ec);
}

// A fetch into a folder that was not there before: when it fails, the folders it made and left empty go again.
class MadeFolders {
  public:
    explicit MadeFolders(fs::path folder) : folder_(std::move(folder)) {
        std::error_code ec;
        existed_ = fs::exists(fs::symlink_status(folder_, ec));
    }
    // Prunes only when the folder did not exist before and an exception raised after construction
    // is unwinding. A successful fetch, or a folder that was already there, keeps everything.
    ~MadeFolders() {
        if (!existed_ && std::uncaught_exceptions() > uncaught_) pruneEmptyFolders(folder_);
    }
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;

  private:
    fs::path folder_;
    bool existed_ = false;
    // Initialized from the number of exceptions in flight at construction, so an exception the
    // caller was already handling does not trigger pruning.
    int uncaught_ = std::uncaught_exceptions();
};

// Replaced files are fetched whole first, each beside its target, and renamed over the old copies only once
// every one of them is here: a fetch that fails on the way leaves the old files as they were.
bool isScratchName(const std::string& name) {
    // Example: "w.bin.partial", "w.bin.partial.etag" and "w.bin.partial.etag.tmp" are scratch;
    // "w.bin" is not.
    return endsWith(name, ".partial") || endsWith(name, ".partial.etag") || endsWith(name, ".partial.etag.tmp");
}

// Removes the scratch files and staged folders that a fetch killed midway left in `folder` (a repository folder,
// links to folders followed, each folder once). Called with the repository's lock held: nobody else fetches.
void sweepLeftovers(const fs::path& folder) {
    std::error_code ec;
    // Device and inode of each folder scanned: a folder reached through several links is swept
    // once, and a link cycle ends.
    std::set<std::pair<std::uintmax_t, std::uintmax_t>> seen;
    std::vector<std::pair<fs::path, int>> pending{{folder, 0}};
    while (!pending.empty()) {
        const auto [at, depth] = pending.back();
        pending.pop_back();
        struct stat info {};
        // stat follows links, so a pending link to a folder is scanned. Anything that is not a
        // folder, cannot be read, or lies more than 16 levels down is skipped.
        if (depth > 16 || ::stat(at.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        if (!seen.emplace(info.st_dev, info.st_ino).second) continue;
        for (auto it = fs::directory_iterator(at, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path path = it->path();
            std::error_code entry;
            const auto type = fs::symlink_status(path, entry).type();
            // Only a scratch-named regular file or real folder is removed; a scratch-named link is
            // pushed and followed as a folder instead.
            if (isScratchName(path.filename().string()) &&
                (type == fs::file_type::regular || type == fs::file_type::directory)) {
                logger().info("Removing what an earlier fetch left: " + path.string());
                fs::remove_all(path, entry);
            } else if (type == fs::file_type::directory || type == fs::file_type::symlink) {
                pending.emplace_back(path, depth + 1);
            }
        }
        // A failed listing of one folder must not stop the scan of the others.
        ec.clear();
    }
}

// What one fetch into a repository folder writes before its files are in place: the files it stages and the
// folders it makes for them. When the fetch ends without commit (a failure, a cancellation) or a handled signal
// ends the run, all of it goes, so that nothing half-fetched stays; files already put in place stay.
class FetchScratch {
  public:
    // existed_ is read here, before the fetch makes anything. onExit_ registers discard for a
    // handled signal that ends the run.
    explicit FetchScratch(fs::path folder)
        : folder_(std::move(folder)), existed_(exists(folder_)),
          onExit_([this] { discard(); }) {}
    ~FetchScratch() {
        // The exit hook is dropped first so it cannot run during or after destruction. discard
        // then runs on every end, after a commit too; at that point the lists only lead to scratch
        // paths and empty made folders.
        onExit_ = {};
        discard();
    }
    FetchScratch(const FetchScratch&) = delete;
    FetchScratch& operator=(const FetchScratch&) = delete;

    // Before `at` is fetched: where its scratch files and new folders will be.
    void fetching(const fs::path& at) {
        const std::lock_guard lock(mutex_);
        targets_.push_back(at);
        std::error_code ec;
        std::optional<fs::path> firstMissing;
        // The loop climbs from the target's parent to just below folder_, so firstMissing ends as
        // the highest missing folder. With folder_ "/r", target "/r/a/b/c.bin" and "/r/a" missing,
        // "/r/a" is recorded.
        for (fs::path folder = at.parent_path(); holdsBelow(folder); folder = folder.parent_path())
            if (!fs::exists(fs::symlink_status(folder, ec))) firstMissing = folder;
        if (firstMissing) made_.push_back(*firstMissing);
    }

    void staged(fs::path file, fs::path at) {
        const std::lock_guard lock(mutex_);
        staged_.emplace_back(std::move(file), std::move(at));
    }

    // Every staged file in place, after checking that none has a folder with files in its way (else FileError
    // naming it, and nothing is renamed).
    void commit() {
        const std::lock_guard lock(mutex_);
        // Every staged file is checked before any rename, so one blocked file leaves all staged
        // files unrenamed.
        for (const auto& [file, at] : staged_)
            if (const auto blocked = FileDownloader::inTheWay(file, at))
                throw FileError(FileError::Code::fileReadCorruptFile, *blocked,
                                blocked->string() + ": a folder with files is in the way of the file fetched anew");
        for (const auto& [file, at] : staged_) FileDownloader::commit(file, at);
        staged_.clear();
    }

  private:
    static bool exists(const fs::path& path) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(path, ec));
    }

    // True only strictly below folder_: folder_ itself gives ".", and paths outside it start with
    // "..".
    bool holdsBelow(const fs::path& path) const {
        const auto rel = path.lexically_relative(folder_);
        return !rel.empty() && rel != "." && *rel.begin() != "..";
    }

    void discard() noexcept {
        const std::lock_guard lock(mutex_);
        std::error_code ec;
        for (const auto& at : targets_) {
            const fs::path partial = FileDownloader::partialPath(at);
            // Scratch files are removed only when they are regular files, never through a link.
            for (const fs::path& file : {partial, FileDownloader::validatorPath(partial),
                                         fs::path(FileDownloader::validatorPath(partial).string() + ".tmp")})
                if (fs::is_regular_file(fs::symlink_status(file, ec))) fs::remove(file, ec);
            // Each folder between the target and folder_ may have a staged copy at its partial
            // path; such copies are removed whole.
            for (fs::path folder = at.parent_path(); holdsBelow(folder); folder = folder.parent_path()) {
                const fs::path root = FileDownloader::partialPath(folder);
                if (fs::is_directory(fs::symlink_status(root, ec))) fs::remove_all(root, ec);
            }
        }
        // Newest made folders go first, and only folders left empty are removed.
        for (auto at = made_.rbegin(); at != made_.rend(); ++at) pruneEmptyFolders(*at);
        if (!existed_) pruneEmptyFolders(folder_); // a repository folder this fetch made and filled with nothing
        targets_.clear();
        staged_.clear();
        made_.clear();
    }

    // Guards the three lists, which discard can also reach through the exit hook.
    std::mutex mutex_;
    fs::path folder_;
    bool existed_;
    std::vector<fs::path> targets_;
    std::vector<std::pair<fs::path, fs::path>> staged_; // staged file, target
    std::vector<fs::path> made_;
    foundation::ExitCleanup onExit_;
};

// `download`, fetching the files of `replace` anew even when present.
void downloadRepository(Repo repo, const fs::path& to, const std::optional<std::string>& variant,
                        const ModelNames::NameSet& additionalModelNames, const ProgressHandler& progressHandler,
                        const std::optional<net::SessionConfiguration>& configuration, const std::stop_token& stop,
                        const ModelNames::NameSet& replace) {
    const std::string folder = folderName(repo);
    // The wanted names are computed only for a folder that may not be fetched, so that
    // requireFetchAllowed can name what is missing or unusable.
    if (!folderAccess(to / folder).mayFetch) {
        ModelNames::NameSet wanted = ModelNames::getRequiredModelNames(repo, variant);
        wanted.insert(additionalModelNames.begin(), additionalModelNames.end());
        requireFetchAllowed(to / folder, std::vector<std::string>(wanted.begin(), wanted.end()));
    }
    // Offline is checked before the lock, so an offline run never waits on another fetch.
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + folder + ")");
    const fs::path repoFolder = to / folder;
    // Declaration order sets the teardown: scratch discards first, then made prunes the repository
    // folder, then the lock is released. The sweep runs only while the lock is held.
    const RepositoryLock lock(repoFolder, folder);
    const MadeFolders made(repoFolder);
    sweepLeftovers(repoFolder);
    FetchScratch scratch(repoFolder);
    logger().info("Downloading " + folder + " from HuggingFace...");
    std::optional<net::Session> own;
    // A configuration gets a session of its own, kept in own until the function returns; otherwise
    // the shared hub session does the listing.
    const net::Session& listingSession = configuration ? own.emplace(*configuration) : HFClient::session();

    ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    const auto sub = subPath(repo);
    std::vector<std::string> prefixes;
    // Example: sub path "models" and name "Enc.mlmodelc" give the prefix "models/Enc.mlmodelc/";
    // without a sub path the prefix is "Enc.mlmodelc/".
    for (const auto& name : required) prefixes.push_back(sub ? *sub + "/" + name + "/" : name + "/");
    const auto startsWithPrefix = [&](const std::string& path) {
        return std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return startsWith(path, p); });
    };
    // True for a folder above a prefix. "models" lies above "models/Enc.mlmodelc/", so the walk
    // descends to reach it.
    const auto prefixBelow = [&](const std::string& path) {
        return std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return startsWith(p, path + "/"); });
    };
    // With no required names, everything is kept. Without a sub path, loose .json and .txt files
    // are kept beside the model folders. With a sub path, every folder at or below it is
    // descended, and only files below it count, with .json, .model and .bin files there kept as
    // well.
    const auto include = [&](const std::string& path, bool isFolder) {
        if (!sub) {
            if (isFolder) return prefixes.empty() || startsWithPrefix(path) || prefixBelow(path);
            return prefixes.empty() || startsWithPrefix(path) || endsWith(path, ".json") || endsWith(path, ".txt");
        }
        if (isFolder) {
            if (path == *sub || startsWith(path, *sub + "/")) return true;
            return startsWithPrefix(path) || prefixBelow(path);
        }
        if (!startsWith(path, *sub + "/")) return false;
        return prefixes.empty() || startsWithPrefix(path) || endsWith(path, ".json") || endsWith(path, ".model") ||
               endsWith(path, ".bin");
    };

    report(progressHandler, 0.0, DownloadPhase::listing());
    const auto fetch = HFTreeLister::fetch(listingSession, stop);
    const FetchSource listing{remotePath(repo), ""};
    auto files = fetchingFrom(listing, [&] {
        return HFTreeLister::listTree(listing.repository, sub.value_or(""), include, fetch);
    });

    if (sub) {
        // Required plain files that live at the repository root, outside the sub path.
        std::set<std::string> listedNames;
        for (const auto& f : files) listedNames.insert(lastComponent(f.path));
        std::set<std::string> wanted;
        for (const auto& name : required)
            if (!isModelFolderName(name) && !listedNames.count(lastComponent(name))) wanted.insert(lastComponent(name));
        if (!wanted.empty()) {
            auto rootFiles = fetchingFrom(listing, [&] {
                return HFTreeLister::listTree(
                    listing.repository, "",
                    [&](const std::string& path, bool isFolder) {
                        return !isFolder && wanted.count(lastComponent(path)) > 0;
                    },
                    fetch);
            });
            files.insert(files.end(), rootFiles.begin(), rootFiles.end());
        }
    }

    const std::size_t n = files.size();
    logger().info("Found " + std::to_string(n) + " files to download");
    std::int64_t total = 0;
    // Unknown sizes (-1) add nothing to the byte total.
    for (const auto& f : files) total += std::max<std::int64_t>(f.size, 0);
    std::int64_t completed = 0;
    const ProgressReporter reporter{progressHandler, 0.5};
    const auto replaced = [&](const std::string& relative) {
        return std::any_of(replace.begin(), replace.end(), [&](const std::string& name) {
            return relative == name || startsWith(relative, name + "/");
        });
    };
    for (std::size_t i = 0; i < n; ++i) {
        const RemoteFile& file = files[i];
        std::string relative = file.path;
        // Example: with sub path "models", "models/Enc.mlmodelc/w.bin" lands at
        // "Enc.mlmodelc/w.bin" in the repository folder. Root files found outside the sub path
        // keep their paths.
        if (sub && startsWith(relative, *sub + "/")) relative = relative.substr(sub->size() + 1);
        // Checked again on the local path, since stripping the sub path yields a new string.
        if (!isSafeRepositoryPath(relative)) throw DownloadError::invalidResponse();
        const auto onBytes = progressHandler ? reporter.liveBytesCallback(completed, total, static_cast<int>(i),
                                                                           static_cast<int>(n))
                                             : ByteProgressCallback{};
        const fs::path at = repoFolder / relative;
        // Registered before the fetch, so a failure midway still finds this file's scratch and new
        // folders.
        scratch.fetching(at);
        const auto outcome = fetchingFrom({remotePath(repo), file.path}, [&] {
            // Files not being replaced go through ensure; replaced ones are staged and renamed
            // only at commit.
            if (!replaced(relative))
                return FileDownloader::ensure(file, remotePath(repo), at, repoFolder, configuration, onBytes, stop);
            scratch.staged(
                FileDownloader::stage(file, remotePath(repo), at, repoFolder, configuration, onBytes, stop), at);
            return FileDownloader::Outcome::downloaded;
        });
        // Counted whether or not the file was fetched, so files already present still move the
        // byte fraction. Progress here runs from 0 to 0.5 and is reported only for fetched files.
        completed += std::max<std::int64_t>(file.size, 0);
        if (outcome == FileDownloader::Outcome::downloaded) {
            // Logs every tenth fetched file and the last.
            if ((i + 1) % 10 == 0 || i + 1 == n)
                logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " files");
            report(progressHandler, 0.5 * fractionOf(completed, total, i + 1, n),
                   DownloadPhase::downloading(static_cast<int>(i + 1), static_cast<int>(n)));
        }
    }
    // Staged replacements go in place only after every file has been fetched. The check that
    // follows catches a required name the listing never had.
    scratch.commit();
    fetchingFrom(listing, [&] { ModelCache::verifyModelsPresent(repoFolder, required); });
    logger().info("Downloaded all required models for " + folder);
}

} // namespace

void download(Repo repo, const fs::path& to, const std::optional<std::string>& variant,
              const ModelNames::NameSet& additionalModelNames, const ProgressHandler& progressHandler,
              const std::optional<net::SessionConfiguration>& configuration, const std::stop_token& stop) {
    // With an empty replace set, files already present stay as they are.
    downloadRepository(repo, to, variant, additionalModelNames, progressHandler, configuration, stop, {});
}

void repairModels(Repo repo, const fs::path& to, const std::optional<std::string>& variant,
                  const ModelNames::NameSet& models, const ProgressHandler& progressHandler,
                  const std::stop_token& stop) {
    // Names outside the required set become additional names so they are listed too; every name in
    // models is then fetched anew.
    const ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    ModelNames::NameSet additional;
    for (const auto& name : models)
        if (!required.count(name)) additional.insert(name);
    downloadRepository(repo, to, variant, additional, progressHandler, std::nullopt, stop, models);
}

namespace {

// The files below `subdirectory` of the repository that `include` keeps, into `to` under their full repository
// paths; `replace`: copies already there are fetched anew too. Progress from 0 to 1.
void downloadBelow(Repo repo, const std::string& subdirectory, const fs::path& to,
                   const HFTreeLister::Include& include, bool replace, const ProgressHandler& progressHandler,
                   const std::stop_token& stop) {
    const std::string folder = folderName(repo);
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + folder + "/" + subdirectory + ")");
    // Here to is the repository folder itself: the lock, the cleanup and the scratch all act on
    // it.
    const RepositoryLock lock(to, folder);
    const MadeFolders made(to);
    sweepLeftovers(to);
    FetchScratch scratch(to);
    report(progressHandler, 0.0, DownloadPhase::listing());
    const auto files = fetchingFrom({remotePath(repo), ""}, [&] {
        return HFTreeLister::listTree(remotePath(repo), subdirectory, include,
                                      HFTreeLister::fetch(HFClient::session(), stop));
    });
    const std::size_t n = files.size();
    logger().info("Found " + std::to_string(n) + " files in " + subdirectory);
    std::int64_t total = 0;
    for (const auto& f : files) total += std::max<std::int64_t>(f.size, 0);
    // An empty listing reports completion at once.
    report(progressHandler, n == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, static_cast<int>(n)));
    std::int64_t completed = 0;
    const ProgressReporter reporter{progressHandler, 1.0};
    for (std::size_t i = 0; i < n; ++i) {
        const RemoteFile& file = files[i];
        // Byte-level progress only for files of known, non-zero size.
        const auto onBytes = progressHandler && file.size > 0
                                 ? reporter.liveBytesCallback(completed, total, static_cast<int>(i), static_cast<int>(n))
                                 : ByteProgressCallback{};
        // Files keep their full repository paths under to. The safety check follows before any
        // scratch is registered or anything is fetched.
        const fs::path at = to / file.path;
        if (!isSafeRepositoryPath(file.path)) throw DownloadError::invalidResponse();
        scratch.fetching(at);
        const auto outcome = fetchingFrom({remotePath(repo), file.path}, [&] {
            if (!replace)
                return FileDownloader::ensure(file, remotePath(repo), at, to, std::nullopt, onBytes, stop);
            scratch.staged(FileDownloader::stage(file, remotePath(repo), at, to, std::nullopt, onBytes, stop), at);
            return FileDownloader::Outcome::downloaded;
        });
        if (file.size >= 0) completed += file.size;
        // Reported for every file, present or fetched, across the full range from 0 to 1.
        report(progressHandler, fractionOf(completed, total, i + 1, n),
               DownloadPhase::downloading(static_cast<int>(i + 1), static_cast<int>(n)));
        // Logs every fifth file and the last, unless that file was already present.
        if (outcome != FileDownloader::Outcome::alreadyPresent && ((i + 1) % 5 == 0 || i + 1 == n))
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " " + subdirectory +
                          " files");
    }
    scratch.commit();
    logger().info("Downloaded " + subdirectory + " from " + folder);
}

} // namespace

void download(Repo repo, const std::string& subdirectory, const fs::path& to, const ProgressHandler& progressHandler,
              const std::function<bool(const std::string&)>& shouldSkip, const std::stop_token& stop) {
    // Checks only the subdirectory name under to. The filter hands both files and folders to
    // shouldSkip by their full repository path.
    requireFetchAllowed(to, {subdirectory});
    downloadBelow(
        repo, subdirectory, to, [&](const std::string& path, bool) { return !shouldSkip || !shouldSkip(path); },
        false, progressHandler, stop);
}

void fetchAnew(Repo repo, const std::string& path, const fs::path& to, const std::stop_token& stop) {
    requireFetchAllowed(to, {path});
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + folderName(repo) + "/" + path + ")");
    // A run that waited for another's fetch loads again first: that one may have fetched this very file.
    const RepositoryLock lock(to, folderName(repo));
    if (lock.waited()) return;
    const auto slash = path.rfind('/');
    // Lists the path's parent and keeps the path and anything below it: "a/b.bin" lists "a", and
    // "x" lists the repository root.
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    downloadBelow(
        repo, parent, to,
        [&](const std::string& entry, bool) { return entry == path || startsWith(entry, path + "/"); }, true, {},
        stop);
}

// Uses the shared session and the hub request, so makeRequest's token rules apply.
std::pair<std::vector<std::uint8_t>, net::HTTPResponse> fetchWithAuth(const std::string& url,
                                                                      const std::stop_token& stop) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url + ")");
    return HFClient::session().data(HFClient::makeRequest(url), stop);
}

// Passes no session configuration to FileDownloader.
std::vector<std::uint8_t> fetchFile(const std::string& url, const std::string& description, int maxAttempts,
                                    double minBackoff, const std::stop_token& stop) {
    return FileDownloader::fetchData(url, description, maxAttempts, minBackoff, std::nullopt, stop);
}

} // namespace solvane::ModelHub
