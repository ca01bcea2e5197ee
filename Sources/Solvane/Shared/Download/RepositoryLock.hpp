// One process at a time fetches into a repository folder. The lock is an flock(2) on a file beside the folder
// ("<parent>/.<folder>.lock"), so the kernel lets it go on any exit, a kill included, and a lock file left by a
// killed process is no lock at all. The holder removes the file (and the folders it made for it, when empty)
// as it lets go, and a taker checks after flock that the file it holds is still the one at that path, so a
// file removed meanwhile is never held by two. A run that a handled signal ends removes the file as well. Re-entrant within one thread; other threads of the same process
// wait like other processes.
#pragma once

#include "Platform/Foundation/ExitCleanup.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace solvane::ModelHub {

class RepositoryLock {
  public:
    // Blocks until the lock of `repositoryFolder` is held. While another process holds it, says so once on
    // standard error if that is a terminal, naming `what`. Throws std::filesystem::filesystem_error when the
    // lock file cannot be made.
    RepositoryLock(const std::filesystem::path& repositoryFolder, const std::string& what);
    ~RepositoryLock();
    RepositoryLock(const RepositoryLock&) = delete;
    RepositoryLock& operator=(const RepositoryLock&) = delete;

    // Whether taking the lock had to wait for another holder (who may have fetched what this one wanted).
    bool waited() const { return waited_; }

    // Waits while another holder fetches into `repositoryFolder`, without taking the lock or making a file; a
    // lock file that nobody holds (left by a killed process) is removed.
    static void waitForFetch(const std::filesystem::path& repositoryFolder, const std::string& what);

    // The lock file of a repository folder.
    static std::filesystem::path lockFile(const std::filesystem::path& repositoryFolder);

  private:
    void makeFolders();

    std::string key_;
    std::filesystem::path file_;
    std::vector<std::filesystem::path> made_; // folders made for the lock file, innermost last
    int fd_ = -1;
    bool waited_ = false;
    foundation::ExitCleanup onExit_; // a run ended by a signal lets go of the file too
};

} // namespace solvane::ModelHub
