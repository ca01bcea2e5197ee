// One progress report of a model download or load, and the phase it was made in.
#pragma once

#include <string>

namespace solvane {

struct DownloadPhase {
    enum class Kind { downloading, compiling, listing };

    Kind kind = Kind::listing;
    int completedFiles = 0; // downloading: files done (while a file streams, its 0-based index)
    int totalFiles = 0;     // downloading
    std::string modelName;  // compiling

    static DownloadPhase downloading(int completedFiles, int totalFiles) {
        return {Kind::downloading, completedFiles, totalFiles, {}};
    }
    static DownloadPhase compiling(std::string modelName) { return {Kind::compiling, 0, 0, std::move(modelName)}; }
    static DownloadPhase listing() { return {}; }

    bool operator==(const DownloadPhase&) const = default;
};

struct DownloadProgress {
    double fractionCompleted = 0; // of the whole operation, 0...1
    DownloadPhase phase;

    bool operator==(const DownloadProgress&) const = default;
};

// Settings of a download.
struct DownloadConfig {
    double timeout = 1800; // seconds

    static DownloadConfig defaultConfig() { return DownloadConfig{1800}; }
    bool operator==(const DownloadConfig&) const = default;
};

} // namespace solvane
