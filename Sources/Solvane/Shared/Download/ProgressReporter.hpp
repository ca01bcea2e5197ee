// Turns the live byte count of one file transfer into overall progress reports.
// Holds no mutable state; the callbacks it makes may be called from any thread.
#pragma once

#include "Solvane/Shared/Download/DownloadProgress.hpp"

#include <cstdint>
#include <functional>

namespace solvane {

using ProgressHandler = std::function<void(const DownloadProgress&)>;
// (bytes of the current file written so far, bytes the transfer expects or -1)
using ByteProgressCallback = std::function<void(std::int64_t, std::int64_t)>;

struct ProgressReporter {
    ProgressHandler handler;           // empty: nobody listens
    double downloadPhaseWeight = 0.5;  // share of fractionCompleted that the byte transfer covers

    // An empty function when there is no handler.
    ByteProgressCallback liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                           int totalFiles) const;
};

} // namespace solvane
