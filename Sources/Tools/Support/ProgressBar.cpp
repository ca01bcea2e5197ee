#include "Tools/Support/ProgressBar.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace tools {

ProgressBar::ProgressBar(double transferShare) : ProgressBar(transferShare, ::isatty(STDERR_FILENO) == 1) {}

ProgressBar::ProgressBar(double transferShare, bool enabled)
    : transferShare_(transferShare > 0 ? transferShare : 1.0), enabled_(enabled) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::draw(double fraction, const std::string& label) {
    if (!enabled_) return;
    fraction = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    const int shown = static_cast<int>(std::floor(fraction * 1000.0));
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex_);
    if (open_ && label == label_ && shown <= shown_) return; // forward only
    const int width = 30;
    const int filled = static_cast<int>(fraction * width + 0.5);
    char percent[16];
    std::snprintf(percent, sizeof percent, "%5.1f%%", shown / 10.0);
    std::string line(1, '[');
    line.append(static_cast<std::size_t>(filled), '#')
        .append(static_cast<std::size_t>(width - filled), '.')
        .append("] ")
        .append(percent);
    if (!label.empty()) line.append(" ").append(label);
    shown_ = shown;
    label_ = label;
    // At most ten times a second, and the end at once; what is held back shows at the next draw or at the end.
    if (open_ && shown < 1000 && now - drawnAt_ < std::chrono::milliseconds(100)) {
        pending_ = std::move(line);
        return;
    }
    show(line);
    drawnAt_ = now;
}

void ProgressBar::show(const std::string& line) {
    // Back to the start of the line, and whatever a longer earlier line left there erased.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    open_ = true;
    pending_.clear();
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
    if (!pending_.empty()) show(pending_);
    if (open_) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    open_ = false;
    shown_ = -1;
    label_.clear();
}

} // namespace tools
