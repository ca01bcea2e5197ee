// The developer commands' progress bar: one line on standard error, redrawn in place at most ten times a
// second (the last redraw, at 100%, always), safe to draw from any thread.
#pragma once

#include "Solvane/Shared/Download/DownloadProgress.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace tools {

class ProgressBar {
  public:
    // `label`, when given, follows the percentage in a 30-character field.
    void draw(double fraction, const std::string& label = {}) {
        const std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        fraction = std::clamp(fraction, 0.0, 1.0);
        if (fraction < 1.0 && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        drawn_ = true;
        const int width = 30;
        const int filled = static_cast<int>(fraction * width + 0.5);
        const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                                std::string(static_cast<std::size_t>(width - filled), '.');
        if (label.empty())
            std::fprintf(stderr, "\r[%s] %5.1f%%", bar.c_str(), fraction * 100.0);
        else
            std::fprintf(stderr, "\r[%s] %5.1f%% %-30s", bar.c_str(), fraction * 100.0, label.c_str());
        std::fflush(stderr);
    }
    // A download's progress as it comes, for a `ProgressHandler`.
    void operator()(const solvane::DownloadProgress& progress) { draw(progress.fractionCompleted); }
    // Ends the line when anything was drawn.
    void finish() {
        const std::lock_guard lock(mutex_);
        if (drawn_) std::fputc('\n', stderr);
        drawn_ = false;
    }

  private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_{};
    bool drawn_ = false;
};

} // namespace tools
