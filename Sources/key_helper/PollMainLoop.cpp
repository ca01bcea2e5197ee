/*
 * Runs a loop over posted tasks, timers and file-descriptor sources, sleeping in poll(2) between
 * rounds. Only posted_ is guarded by the mutex; post() also writes a byte to the non-blocking
 * wake-up pipe so that a sleeping poll returns, while postDelayed and addSource take no lock. Each
 * round runs the posted batch, then due timers, then every source's dispatch, then waits until the
 * earliest timer, a wake-up byte or a readable source. stop() only sets a flag, checked between
 * steps and between tasks.
 */
#include "key_helper/PollMainLoop.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <time.h>
#include <unistd.h>

namespace holdkey {

double uptimeSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

PollMainLoop::PollMainLoop() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("holdkey: cannot create wake-up pipe");
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
}

PollMainLoop::~PollMainLoop() {
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

double PollMainLoop::now() const { return uptimeSeconds(); }

void PollMainLoop::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(task));
    }
    const char byte = 1;
    // A full pipe already guarantees a wake-up.
    [[maybe_unused]] auto n = ::write(wakeWrite_, &byte, 1);
}

std::shared_ptr<WorkItem> PollMainLoop::postDelayed(double seconds, std::function<void()> body) {
    auto item = std::make_shared<WorkItem>(std::move(body));
    // The sequence number orders items with equal deadlines by when they were added; a negative
    // delay becomes zero.
    timers_.emplace(std::make_pair(now() + std::max(0.0, seconds), timerSequence_++), item);
    return item;
}

void PollMainLoop::stop() { stopped_ = true; }

void PollMainLoop::addSource(int fd, std::function<void()> dispatch) { sources_.emplace_back(fd, std::move(dispatch)); }

bool PollMainLoop::runPosted() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(posted_);
    }
    for (auto& task : batch) {
        if (stopped_) {
            // Keep what was not run yet, in order, for a later run().
            std::lock_guard lock(mutex_);
            posted_.push_front(std::move(task));
            continue;
        }
        task();
    }
    return !batch.empty();
}

void PollMainLoop::runDueTimers() {
    const double t = now();
    // The entry is erased before perform() runs, so a timer body can add new timers without
    // disturbing the map's first element here.
    while (!stopped_ && !timers_.empty() && timers_.begin()->first.first <= t) {
        auto item = timers_.begin()->second;
        timers_.erase(timers_.begin());
        item->perform();
    }
}

int PollMainLoop::waitTimeoutMs() const {
    {
        std::lock_guard lock(mutex_);
        if (!posted_.empty()) return 0;
    }
    if (timers_.empty()) return -1;
    const double wait = timers_.begin()->first.first - now();
    if (wait <= 0) return 0;
    // Rounds up so poll does not wake just before the deadline: 1.2 ms left waits 2 ms; with no
    // timers it returns -1, which waits without limit.
    return static_cast<int>(std::min(std::ceil(wait * 1000.0), static_cast<double>(INT_MAX)));
}

void PollMainLoop::run() {
    stopped_ = false;
    while (!stopped_) {
        runPosted();
        if (stopped_) break;
        runDueTimers();
        if (stopped_) break;
        for (auto& source : sources_) source.second();
        if (stopped_) break;

        std::vector<pollfd> fds;
        fds.push_back({wakeRead_, POLLIN, 0});
        for (const auto& source : sources_) fds.push_back({source.first, POLLIN, 0});
        const int r = ::poll(fds.data(), fds.size(), waitTimeoutMs());
        if (r < 0 && errno != EINTR) throw std::runtime_error("holdkey: poll failed");
        if (r > 0 && (fds[0].revents & POLLIN)) {
            char buffer[256];
            // Drains every queued wake-up byte; the pipe is non-blocking, so once it is empty read
            // fails instead of blocking.
            while (::read(wakeRead_, buffer, sizeof buffer) > 0) {
            }
        }
    }
}

} // namespace holdkey
