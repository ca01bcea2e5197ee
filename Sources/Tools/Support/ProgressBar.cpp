#include "Tools/Support/ProgressBar.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace tools {

ProgressBar::ProgressBar(double transferShare) : ProgressBar(transferShare, ::isatty(STDERR_FILENO) == 1) {}

ProgressBar::ProgressBar(double transferShare, bool enabled)
    : transferShare_(transferShare > 0 ? transferShare : 1.0), enabled_(enabled) {}

void ProgressBar::draw(double fraction, const std::string& label) {
    if (!enabled_) return;
    fraction = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    const int tenth = static_cast<int>(std::floor(fraction * 10.0));
    const std::lock_guard lock(mutex_);
    if (tenth <= lastTenth_) return;
    lastTenth_ = tenth;
    const int width = 30;
    const int filled = static_cast<int>(fraction * width + 0.5);
    const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                            std::string(static_cast<std::size_t>(width - filled), '.');
    std::fprintf(stderr, "[%s] %5.1f%%%s%s\n", bar.c_str(), fraction * 100.0, label.empty() ? "" : " ",
                 label.c_str());
    std::fflush(stderr);
}

void ProgressBar::operator()(const solvane::DownloadProgress& progress) {
    const auto& phase = progress.phase;
    // A load that found its files reports a download of no files; listings and loads move no bytes.
    if (phase.kind != solvane::DownloadPhase::Kind::downloading || phase.totalFiles <= 0) return;
    draw(progress.fractionCompleted / transferShare_, "downloading");
}

solvane::ProgressHandler ProgressBar::handler() {
    return [this](const solvane::DownloadProgress& progress) { (*this)(progress); };
}

void ProgressBar::finish() {
    const std::lock_guard lock(mutex_);
    lastTenth_ = -1;
}

} // namespace tools
