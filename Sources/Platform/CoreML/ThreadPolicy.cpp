#include "Platform/CoreML/ThreadPolicy.hpp"

#include "Platform/CoreML/ThreadPool.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <omp.h>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace coreml {

namespace {

// Reads a small sysfs file into buf; false when it cannot. Plain system calls only: this also runs before the
// C++ library's own start-up.
bool readSmallFile(const char* path, char* buf, std::size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, buf, size - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    return true;
}

long readNumber(const char* path) {
    char buf[32];
    if (!readSmallFile(path, buf, sizeof buf)) return -1;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(buf, &end, 10);
    return errno == 0 && end != buf ? v : -1;
}

int physicalCores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    // (package, core) pairs seen so far; a fixed table keeps this free of allocation.
    constexpr int kMaxPairs = 1024;
    long packages[kMaxPairs], cores[kMaxPairs];
    int pairs = 0, logical = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        ++logical;
        char path[128];
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/core_id", cpu);
        const long core = readNumber(path);
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/physical_package_id", cpu);
        const long package = readNumber(path);
        if (core < 0 || package < 0) return std::max(logical, CPU_COUNT(&allowed)); // no topology: count CPUs
        bool seen = false;
        for (int i = 0; i < pairs && !seen; ++i) seen = packages[i] == package && cores[i] == core;
        if (!seen && pairs < kMaxPairs) {
            packages[pairs] = package;
            cores[pairs] = core;
            ++pairs;
        }
    }
    return std::max(pairs, 1);
}

std::optional<int> parseCount(const char* text) {
    if (!text || *text < '0' || *text > '9') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 1024) return std::nullopt;
    return static_cast<int>(v);
}

const char* lookup(char** env, const char* name) {
    const std::size_t n = std::strlen(name);
    for (char** e = env; e && *e; ++e)
        if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
    return nullptr;
}

} // namespace

// libgomp reads its settings once, when it starts, before main and before anything the program could set (the
// C library re-installs the original environment after the executable's earliest hook). So when the settings
// are missing, the program starts itself again, once, with them added: same process, same arguments. If that
// fails, it runs on with OpenMP's own defaults.
void configureOpenMPAtStart(int, char** argv, char** env) {
    const bool setWait = !lookup(env, "OMP_WAIT_POLICY") && !lookup(env, "GOMP_SPINCOUNT");
    const std::optional<int> ours = parseCount(lookup(env, "ONDREL_THREADS"));
    const char* given = lookup(env, "OMP_NUM_THREADS");
    static char countEntry[40];
    bool setCount = false;
    if (ours || !given) {
        const int count = ours ? *ours : std::min(physicalCores(), kMaxDefaultThreads);
        std::snprintf(countEntry, sizeof countEntry, "OMP_NUM_THREADS=%d", count);
        setCount = !given || std::strcmp(given, countEntry + 16) != 0;
    }
    if (!setWait && !setCount) return;
    std::size_t n = 0;
    while (env && env[n]) ++n;
    char** next = static_cast<char**>(std::malloc((n + 3) * sizeof(char*)));
    if (!next) return;
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (!(setCount && std::strncmp(env[i], "OMP_NUM_THREADS=", 16) == 0)) next[k++] = env[i];
    static char waitEntry[] = "OMP_WAIT_POLICY=PASSIVE";
    if (setWait) next[k++] = waitEntry;
    if (setCount) next[k++] = countEntry;
    next[k] = nullptr;
    ::execve("/proc/self/exe", argv, next);
    std::free(next); // could not start again: carry on as we are
}

int physicalCoreCount() { return physicalCores(); }

std::optional<int> threadCountFromEnvironment(std::string_view value) {
    const std::string text(value);
    return parseCount(text.c_str());
}

ThreadCountScope::ThreadCountScope(std::optional<int> count) {
    if (!count) return;
    previous_ = omp_get_max_threads();
    followed_ = detail::exchangeFollowedCount(nullptr);
    omp_set_num_threads(std::max(1, *count));
}

ThreadCountScope::~ThreadCountScope() {
    if (previous_ > 0) {
        omp_set_num_threads(previous_);
        detail::exchangeFollowedCount(static_cast<const std::atomic<int>*>(followed_));
    }
}

} // namespace coreml
