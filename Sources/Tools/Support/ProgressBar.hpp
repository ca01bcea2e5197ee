// The commands' progress reporter. It writes to standard error only when that is a terminal, only whole lines
// (a bar, the percentage and a label, one line each time the work passes a further tenth, and at the end), and
// for downloads only while bytes really flow: a load from local files draws nothing. Safe from any thread.
#pragma once

#include "Solvane/Shared/Download/DownloadProgress.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <mutex>
#include <string>

namespace tools {

class ProgressBar {
  public:
    // `transferShare`: the part of a download report's fractionCompleted that the transfer covers (0.5 for the
    // catalogue's loads, which spend the rest on loading; 1 for plain downloads).
    explicit ProgressBar(double transferShare = 0.5);
    // For tests: draws whether or not standard error is a terminal.
    ProgressBar(double transferShare, bool enabled);

    // Long work's progress, 0 to 1; `label` follows the percentage.
    void draw(double fraction, const std::string& label = {});
    // A download's progress as it comes, for a `ProgressHandler`.
    void operator()(const solvane::DownloadProgress& progress);
    solvane::ProgressHandler handler();
    // Ends one piece of work: the next draw starts a new count of tenths.
    void finish();

  private:
    const double transferShare_;
    const bool enabled_;
    std::mutex mutex_;
    int lastTenth_ = -1;
};

} // namespace tools
