/*
 * Gives each run a private scratch folder under the system's temporary folder and removes folders
 * left by earlier runs of the same prefix. A folder is made as "<prefix>.new-…", locked with
 * flock, then renamed to "<prefix>-…"; the lock is held through the object's life, so a sweep by
 * any other run skips it. The sweep runs first in the constructor, and removal happens in the
 * destructor or on SIGINT/SIGTERM, with the lock released only after the files are gone.
 */
#include "Tools/Support/ScratchFolder.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"
#include "Tools/Support/ExitStatus.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tools {
namespace {

// Removes "<prefix>-*" folders of `parent` whose run has ended (nobody holds their lock).
void removeAbandoned(const fs::path& parent, const std::string& prefix) {
    std::error_code ec;
    // Errors while listing end the sweep quietly: the sweep only tidies up and never stops a run.
    for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Both the renamed form and a ".new-" folder that never got renamed are candidates; a
        // symlink is skipped, even one that points to a folder.
        if ((name.rfind(prefix + "-", 0) != 0 && name.rfind(prefix + ".new-", 0) != 0) ||
            !fs::is_directory(fs::symlink_status(it->path(), ec)))
            continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // The non-blocking exclusive lock succeeds only when no living run holds the folder. The
        // lock is kept until after removal, so no other sweep works on it at the same time.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
        ::close(fd);
    }
}

} // namespace

ScratchFolder::ScratchFolder(const std::string& prefix) {
    const fs::path parent = fs::temp_directory_path();
    removeAbandoned(parent, prefix);
    std::error_code ec;
    // Made, locked at once (another run's sweep may take it in between: then again), then named.
    fs::path fresh;
    // The lock must come before anything else: between making and locking, another run's sweep may
    // take and remove the folder. The is_directory check after locking catches that case. The loop
    // makes nine attempts in all before it throws.
    for (int attempt = 0;; ++attempt) {
        fresh = foundation::makeTemporaryDirectory(prefix + ".new");
        fd_ = ::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0 && fs::is_directory(fs::symlink_status(fresh, ec)))
            break;
        const std::error_code error(errno, std::generic_category());
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (attempt >= 8)
            throw ToolError(ExitStatus::failed, fresh.string() + ": cannot lock a scratch folder: " + error.message());
    }
    // The suffix is everything after "<prefix>.new-", which is five characters more than the
    // prefix: prefix "scan" and "scan.new-k3x9" give "scan-k3x9".
    path_ = parent / (prefix + "-" + fresh.filename().string().substr(prefix.size() + 5));
    fs::rename(fresh, path_, ec);
    // If the rename fails, the locked ".new-" folder is kept under its first name; the sweep
    // matches that name too.
    if (ec) path_ = fresh;
    removeOnInterrupt_ = InterruptCleanup([folder = path_] {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    });
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    // The folder is removed while the lock is still held, so no sweep can start on it until
    // closing the descriptor releases the lock.
    fs::remove_all(path_, ignored);
    ::close(fd_);
}

} // namespace tools
