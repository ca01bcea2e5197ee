// A folder of scratch files for one run, in the system's temporary folder. It is removed when the object ends
// and when SIGINT or SIGTERM end the run; a run that was killed cannot remove it, so every folder holds a lock
// (flock on the folder) while its run lives, and the next run made with the same prefix removes the folders of
// that prefix whose lock nobody holds.
#pragma once

#include "Tools/Support/Interrupt.hpp"

#include <filesystem>
#include <string>

namespace tools {

class ScratchFolder {
  public:
    explicit ScratchFolder(const std::string& prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    InterruptCleanup removeOnInterrupt_;
};

} // namespace tools
