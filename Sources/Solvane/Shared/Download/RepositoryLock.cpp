#include "Solvane/Shared/Download/RepositoryLock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace solvane::ModelHub {
namespace {

// The locks this process holds, by lock file, with the thread holding each and how often it took it.
std::mutex heldMutex;
std::map<std::string, std::pair<std::thread::id, int>> held;

std::string keyOf(const fs::path& file) {
    std::error_code ec;
    fs::path absolute = fs::absolute(file, ec);
    return (ec ? file : absolute).lexically_normal().string();
}

bool heldByThisThread(const std::string& key) {
    const std::lock_guard lock(heldMutex);
    const auto found = held.find(key);
    return found != held.end() && found->second.first == std::this_thread::get_id();
}

void notice(const std::string& what) {
    if (::isatty(STDERR_FILENO) != 1) return;
    const std::string line = "Waiting for another process that is fetching " + what + "\u2026\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

// flock, waiting when another holds it; `waited` tells whether it had to.
void takeLock(int fd, int operation, const std::string& what, bool& waited) {
    while (::flock(fd, operation | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw std::system_error(errno, std::generic_category(), "flock");
        if (!waited) notice(what);
        waited = true;
        while (::flock(fd, operation) != 0)
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "flock");
        return;
    }
}

// Whether the open file is still the one at `path`.
bool stillAt(int fd, const fs::path& path) {
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

} // namespace

fs::path RepositoryLock::lockFile(const fs::path& repositoryFolder) {
    std::error_code ec;
    fs::path folder = fs::absolute(repositoryFolder, ec);
    folder = (ec ? repositoryFolder : folder).lexically_normal();
    if (folder.filename().empty()) folder = folder.parent_path();
    return folder.parent_path() / ("." + folder.filename().string() + ".lock");
}

RepositoryLock::RepositoryLock(const fs::path& repositoryFolder, const std::string& what)
    : file_(lockFile(repositoryFolder)) {
    key_ = keyOf(file_);
    {
        const std::lock_guard lock(heldMutex);
        const auto found = held.find(key_);
        if (found != held.end() && found->second.first == std::this_thread::get_id()) {
            ++found->second.second;
            return; // fd_ stays -1: the outer holder lets go
        }
    }
    // The cleanup is there before the file can be: it removes the file once this holds it, and holding is recorded
    // in the same step as taking the lock, before an ending program's cleanups run or not at all.
    auto holding = std::make_shared<std::optional<std::vector<fs::path>>>(); // the folders made, once held
    onExit_ = foundation::ExitCleanup([file = file_, holding] {
        if (!*holding) return;
        ::unlink(file.c_str());
        std::error_code ec;
        for (auto at = (*holding)->rbegin(); at != (*holding)->rend(); ++at)
            if (!fs::remove(*at, ec)) break;
    });
    const auto ending = [&] {
        return fs::filesystem_error("cannot lock: the program is ending", file_,
                                    std::make_error_code(std::errc::interrupted));
    };
    for (int attempt = 0;; ++attempt) {
        makeFolders();
        bool held = false;
        int openError = 0;
        if (!foundation::makeBeforeExitCleanups([&] {
                fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
                if (fd_ < 0) {
                    openError = errno;
                    return;
                }
                if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && stillAt(fd_, file_)) {
                    held = true;
                    *holding = made_;
                }
            }))
            throw ending();
        if (fd_ < 0) {
            // Another holder removed the empty folder it had made between our making it and opening: again.
            if (openError == ENOENT && attempt < 100) continue;
            throw fs::filesystem_error("cannot create lock file", file_,
                                       std::error_code(openError, std::generic_category()));
        }
        if (held) break;
        try {
            takeLock(fd_, LOCK_EX, what, waited_);
        } catch (const std::system_error& e) {
            ::close(fd_);
            throw fs::filesystem_error("cannot lock", file_, e.code());
        }
        if (!foundation::makeBeforeExitCleanups([&] {
                if (stillAt(fd_, file_)) {
                    held = true;
                    *holding = made_;
                }
            })) {
            ::close(fd_);
            throw ending();
        }
        if (held) break;
        ::close(fd_); // the holder before removed it as it let go: take the file that is there now
    }
    const std::lock_guard lock(heldMutex);
    held[key_] = {std::this_thread::get_id(), 1};
}

void RepositoryLock::makeFolders() {
    // The folders up to the lock file, made one by one so that those made here can go again.
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path at = file_.parent_path(); !at.empty() && !fs::exists(fs::symlink_status(at, ec));
         at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        if (fs::create_directory(*at, ec)) made_.push_back(*at);
        else if (ec) throw fs::filesystem_error("cannot create folder", *at, ec);
    }
}

RepositoryLock::~RepositoryLock() {
    {
        const std::lock_guard lock(heldMutex);
        const auto found = held.find(key_);
        if (fd_ < 0) {
            if (found != held.end()) --found->second.second;
            return;
        }
        if (found != held.end()) held.erase(found);
    }
    onExit_ = {};
    ::unlink(file_.c_str()); // while still held: a waiter then sees a file no longer there and takes anew
    ::close(fd_);
    std::error_code ec;
    for (auto at = made_.rbegin(); at != made_.rend(); ++at)
        if (!fs::remove(*at, ec)) break; // not empty: someone uses it
}

void RepositoryLock::waitForFetch(const fs::path& repositoryFolder, const std::string& what) {
    const fs::path file = lockFile(repositoryFolder);
    if (heldByThisThread(keyOf(file))) return;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return; // no lock file: nobody fetches
    // Nobody holds it: a file a killed holder left, removed as a holder lets go of one.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (stillAt(fd, file)) ::unlink(file.c_str());
        ::close(fd);
        return;
    }
    bool waited = false;
    try {
        takeLock(fd, LOCK_SH, what, waited);
    } catch (const std::system_error&) {
        // A file system without locks: nothing to wait for.
    }
    ::close(fd);
}

} // namespace solvane::ModelHub
