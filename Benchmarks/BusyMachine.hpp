#pragma once
// A desktop's background load for benchmarks: child processes that each spin one core until stopped, and the
// median time of a piece of work without them and with them, with the processor time the process used per run
// (the spinning children not counted).
//
// busy / quiet = (busy processor time / quiet processor time) x (quiet cpus / busy cpus) per run, where cpus
// is the processor time the process used over the wall time of the runs: how many cores it held. Beside one
// spinner per core, a fair scheduler gives a process with one thread per core at most half the cores. Work that
// keeps every core busy on a quiet machine (quiet cpus near the core count) and needs as much processor time on
// a busy one therefore takes at least 2x its quiet time there; below 2x it has to need less processor time
// when busy.
//
// The spinners are this program started again (spawned, never forked): a forked child shares the benchmark's
// memory copy-on-write, so every page the benchmark writes after a fork faults, with a flush of the address on
// every core its threads run on: 2.5-3.8 ms of system time in a 28 ms run of a 7-row weight stack on 4 threads
// (0.1-1.4 ms with spawned spinners), a cost no other program on a desktop puts on it.
//
// The quiet and busy phases alternate (quiet, busy, quiet, busy, ...) rather than running all quiet runs and
// then all busy ones: this machine's memory speed drifts by tens of percent within a minute, and a ratio of two
// phases measured a minute apart would carry that drift. Both sides get the same treatment: one untimed warm-up
// run at the start of every phase, the same number of runs per phase, and the median over all their runs.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" char** environ;

namespace ondrel::bench {

// Set in a spinner's environment: the program spins here, before main, until it is killed.
inline constexpr const char* kSpinnerVariable = "ONDREL_BENCH_SPINNER";
inline const bool kIsSpinner = [] {
    if (const char* v = std::getenv(kSpinnerVariable); v && v[0] == '1') {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
    }
    return false;
}();

class BusyProcesses {
public:
    explicit BusyProcesses(int count) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.emplace_back(std::string(kSpinnerVariable) + "=1");
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        for (int i = 0; i < count; ++i) {
            pid_t pid = 0;
            if (const int error = ::posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()); error != 0) {
                std::fprintf(stderr, "BusyProcesses: cannot start a spinner (error %d)\n", error);
                std::abort();
            }
            children_.push_back(pid);
        }
        ::usleep(200'000); // let them start and the scheduler spread them
    }
    ~BusyProcesses() {
        for (pid_t pid : children_) ::kill(pid, SIGKILL);
        for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
        ::usleep(100'000); // and let it settle again once they are gone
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

// The 1-minute load average of the machine.
inline double loadAverage() {
    double one = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) one = 0;
        std::fclose(f);
    }
    return one;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    const auto mid = v.begin() + static_cast<long>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    if (v.size() % 2) return *mid;
    return (*mid + *std::max_element(v.begin(), mid)) / 2;
}

// Wall times in milliseconds of `runs` calls after one untimed warm-up call, appended to `ms`; returns the
// processor time the runs used.
inline double timeRuns(const std::function<void()>& work, int runs, std::vector<double>& ms) {
    work();
    const double cpu0 = processCpuMilliseconds();
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return processCpuMilliseconds() - cpu0;
}

struct QuietAndBusy {
    double quietMs = 0, busyMs = 0;       // medians over all rounds' runs
    double quietCpuMs = 0, busyCpuMs = 0; // per run
    double quietCpus = 0, busyCpus = 0;   // processor time over wall time, summed over all the phase's runs
    double roundRatioLo = 0, roundRatioHi = 0; // the range of the rounds' busy / quiet medians
    double ratio() const { return busyMs / quietMs; }
};

// `rounds` rounds of `runsPerPhase` runs alone, then as many beside `busy` spinning processes (8: one per core of
// an 8-vCPU desktop) that start for that phase and stop after it.
inline QuietAndBusy quietAndBusy(const std::function<void()>& work, int rounds, int runsPerPhase, int busy = 8) {
    std::vector<double> quiet, loaded;
    double quietCpu = 0, loadedCpu = 0;
    QuietAndBusy r;
    r.roundRatioLo = 1e300;
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> q, b;
        quietCpu += timeRuns(work, runsPerPhase, q);
        {
            BusyProcesses load(busy);
            loadedCpu += timeRuns(work, runsPerPhase, b);
        }
        const double ratio = median(b) / median(q);
        r.roundRatioLo = std::min(r.roundRatioLo, ratio);
        r.roundRatioHi = std::max(r.roundRatioHi, ratio);
        quiet.insert(quiet.end(), q.begin(), q.end());
        loaded.insert(loaded.end(), b.begin(), b.end());
    }
    r.quietMs = median(quiet);
    r.busyMs = median(loaded);
    r.quietCpuMs = quietCpu / static_cast<double>(quiet.size());
    r.busyCpuMs = loadedCpu / static_cast<double>(loaded.size());
    const auto total = [](const std::vector<double>& v) {
        double sum = 0;
        for (double ms : v) sum += ms;
        return sum;
    };
    r.quietCpus = quietCpu / total(quiet);
    r.busyCpus = loadedCpu / total(loaded);
    return r;
}

inline void setCounters(benchmark::State& state, const QuietAndBusy& r) {
    state.counters["quiet_ms"] = r.quietMs;
    state.counters["busy_ms"] = r.busyMs;
    state.counters["busy_of_quiet"] = r.ratio();
    state.counters["rounds_lo"] = r.roundRatioLo;
    state.counters["rounds_hi"] = r.roundRatioHi;
    state.counters["quiet_cpu_ms"] = r.quietCpuMs;
    state.counters["busy_cpu_ms"] = r.busyCpuMs;
    state.counters["quiet_cpus"] = r.quietCpus;
    state.counters["busy_cpus"] = r.busyCpus;
}

} // namespace ondrel::bench
