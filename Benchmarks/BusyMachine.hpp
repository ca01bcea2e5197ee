#pragma once
// A desktop's background load for benchmarks: child processes that each spin one core until stopped, and the
// median time of a piece of work measured once without them and once with them.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ondrel::bench {

class BusyProcesses {
public:
    explicit BusyProcesses(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) children_.push_back(pid);
        }
        ::usleep(200'000); // let the scheduler spread them
    }
    ~BusyProcesses() {
        for (pid_t pid : children_) ::kill(pid, SIGKILL);
        for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

private:
    std::vector<pid_t> children_;
};

// Median wall time in milliseconds of `runs` calls after one warm-up call.
inline double medianMilliseconds(const std::function<void()>& work, int runs) {
    work();
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::nth_element(ms.begin(), ms.begin() + static_cast<long>(ms.size() / 2), ms.end());
    return ms[ms.size() / 2];
}

struct QuietAndBusy {
    double quietMs = 0, busyMs = 0;
    double ratio() const { return busyMs / quietMs; }
};

// The work's median alone, then beside `busy` spinning processes (8: one per core of an 8-vCPU desktop).
inline QuietAndBusy quietAndBusy(const std::function<void()>& work, int runs, int busy = 8) {
    QuietAndBusy r;
    r.quietMs = medianMilliseconds(work, runs);
    BusyProcesses load(busy);
    r.busyMs = medianMilliseconds(work, runs);
    return r;
}

} // namespace ondrel::bench
