// The main loop on poll(2): a wake-up pipe for posted tasks, a timer queue on the monotonic clock, and
// sources (a file descriptor and its dispatch function).
#pragma once

#include "key_helper/MainLoop.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace holdkey {

// Seconds of monotonic uptime.
double uptimeSeconds();

class PollMainLoop final : public MainLoop {
public:
    PollMainLoop();
    ~PollMainLoop() override;
    PollMainLoop(const PollMainLoop&) = delete;
    PollMainLoop& operator=(const PollMainLoop&) = delete;

    double now() const override;
    void post(std::function<void()> task) override;
    std::shared_ptr<WorkItem> postDelayed(double seconds, std::function<void()> body) override;
    void run() override;
    void stop() override;

    // `dispatch` runs whenever `fd` is readable and once before every wait, so that events a connection
    // library has already read into its own buffer are not left waiting.
    void addSource(int fd, std::function<void()> dispatch);

private:
    bool runPosted();
    void runDueTimers();
    int waitTimeoutMs() const;

    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    std::multimap<std::pair<double, std::uint64_t>, std::shared_ptr<WorkItem>> timers_;
    std::uint64_t timerSequence_ = 0;
    std::vector<std::pair<int, std::function<void()>>> sources_;
    bool stopped_ = false;
};

} // namespace holdkey
