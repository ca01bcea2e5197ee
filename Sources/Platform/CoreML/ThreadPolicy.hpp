#pragma once
// How many threads the runtime's kernels share, and how idle ones wait.
//
// The count: MLModelConfiguration::threadCount for one model's predictions, else the ONDREL_THREADS environment
// variable, else the machine's physical cores (SMT siblings counted once) that the process may run on, at most 8.
// Idle OpenMP threads sleep instead of spinning: on a desktop shared with other busy programs, spinning threads
// take the cores the working ones need and every parallel op waits for a descheduled peer. OpenMP reads both
// only when it starts, so a program that links the runtime and lacks them restarts itself once at start-up (same
// process, same arguments) with OMP_WAIT_POLICY=PASSIVE and OMP_NUM_THREADS set; values the user gave are kept,
// except that ONDREL_THREADS wins over OMP_NUM_THREADS.
#include <optional>
#include <string_view>

namespace coreml {

inline constexpr int kMaxDefaultThreads = 8;

// Physical cores among the CPUs this process may use (1 when unknown).
int physicalCoreCount();

// Restarts the program once with the settings above when its environment lacks them. Run from the program's
// earliest hook (Platform/CoreMLStart): only an executable's hook runs before OpenMP reads its settings.
void configureOpenMPAtStart(int argc, char** argv, char** env);

// ONDREL_THREADS read as a count of 1 to 1024; none when unset or not such a number.
std::optional<int> threadCountFromEnvironment(std::string_view value);

// Sets the calling thread's OpenMP team size for its lifetime and restores the previous one; no-op for none. A
// count given holds inside a FollowThreadCount scope too, until this scope ends.
class ThreadCountScope {
public:
    explicit ThreadCountScope(std::optional<int> count);
    ~ThreadCountScope();
    ThreadCountScope(const ThreadCountScope&) = delete;
    ThreadCountScope& operator=(const ThreadCountScope&) = delete;

private:
    int previous_ = 0;
    const void* followed_ = nullptr;
};

} // namespace coreml
