/*
 * Wraps the handler in a callback that adds the bytes of earlier files to the current file's count
 * and scales its share of totalBytes by the download-phase weight.
 */
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <algorithm>

namespace solvane {

ByteProgressCallback ProgressReporter::liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes,
                                                         int fileIndex, int totalFiles) const {
    if (!handler) return {};
    return [handler = handler, weight = downloadPhaseWeight, baseBytes, totalBytes, fileIndex,
            totalFiles](std::int64_t written, std::int64_t) {
        const std::int64_t cumulative = baseBytes + written;
        // With no known total nothing is reported. Example: base 300, written 200, total 1000 and
        // weight 0.5 report 0.25.
        if (totalBytes <= 0) return;
        const double ratio =
            totalFiles <= 0 ? 1.0 : std::min(1.0, static_cast<double>(cumulative) / static_cast<double>(totalBytes));
        handler(DownloadProgress{weight * ratio, DownloadPhase::downloading(fileIndex, totalFiles)});
    };
}

} // namespace solvane
