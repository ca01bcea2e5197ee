// The commands' progress reporter. It writes to standard error only when that is a terminal, as one line
// updated in place (a bar, the percentage and a label; redrawn at most ten times a second, and at the end) that
// finish() ends, and for downloads only while bytes really flow: a load from local files draws nothing. Safe
// from any thread.
#pragma once

#include "Solvane/Shared/Download/DownloadProgress.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <chrono>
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
    ~ProgressBar(); // ends a line left open
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Long work's progress, 0 to 1; `label` follows the percentage.
    void draw(double fraction, const std::string& label = {});
    // A download's progress as it comes, for a `ProgressHandler`.
    void operator()(const solvane::DownloadProgress& progress);
    solvane::ProgressHandler handler();
    // Ends one piece of work and its line: the next draw starts a new one.
    void finish();

  private:
    void show(const std::string& line);

    const double transferShare_;
    const bool enabled_;
    std::mutex mutex_;
    bool open_ = false; // a line is drawn and not ended
    int shown_ = -1;    // the tenths of a percent on the line
    std::string label_;
    std::string pending_; // a line held back by the rate limit
    std::chrono::steady_clock::time_point drawnAt_;
};

} // namespace tools
