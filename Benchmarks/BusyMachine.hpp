#pragma once
// A desktop's background load for benchmarks: child processes that each spin one core until stopped, and the
// median time of a piece of work measured once without them and once with them, with the processor time the
// process used per run (the spinning children not counted).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <sys/resource.h>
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

// Processor time in milliseconds this process (all its threads) has used so far.
inline double processCpuMilliseconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

struct Timing {
    double medianMs = 0;    // wall time
    double cpuMsPerRun = 0; // the process's processor time, mean over the runs
};

// Median wall time in milliseconds of `runs` calls after one warm-up call, and their processor time.
inline Timing timeRuns(const std::function<void()>& work, int runs) {
    work();
    std::vector<double> ms;
    const double cpu0 = processCpuMilliseconds();
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    Timing t;
    t.cpuMsPerRun = (processCpuMilliseconds() - cpu0) / runs;
    std::nth_element(ms.begin(), ms.begin() + static_cast<long>(ms.size() / 2), ms.end());
    t.medianMs = ms[ms.size() / 2];
    return t;
}

struct QuietAndBusy {
    double quietMs = 0, busyMs = 0;
    double quietCpuMs = 0, busyCpuMs = 0; // per run
    double ratio() const { return busyMs / quietMs; }
};

// The work's median alone, then beside `busy` spinning processes (8: one per core of an 8-vCPU desktop).
inline QuietAndBusy quietAndBusy(const std::function<void()>& work, int runs, int busy = 8) {
    const Timing quiet = timeRuns(work, runs);
    BusyProcesses load(busy);
    const Timing loaded = timeRuns(work, runs);
    return {quiet.medianMs, loaded.medianMs, quiet.cpuMsPerRun, loaded.cpuMsPerRun};
}

} // namespace ondrel::bench
