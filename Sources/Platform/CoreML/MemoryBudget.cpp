/*
 * Works out how many bytes model-sized values may take and counts the bytes charged against that
 * limit. memoryBudgetBytes takes the smallest of the configured budget, physical memory and what
 * rlimits, the cgroup v2 limit and /proc/meminfo still allow. Copies of a MemoryBudget share one
 * Shared record. charge and adopt return handles whose deleters subtract exactly what was added.
 * Thread-locals hold each thread's current budget and label; Scope and swapThread save and restore
 * them.
 */
#include "Platform/CoreML/MemoryBudget.hpp"

#include "Platform/CoreML/MLModelError.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace coreml {
namespace {

// Per thread, so scopes on different threads never see each other's budget.
thread_local MemoryBudget* currentBudget = nullptr;
thread_local const std::string* currentFeature = nullptr;
// What currentLabel returns when no label is set, so it can always return a reference.
const std::string kNoFeature;

std::string shapeText(std::span<const std::int64_t> shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

} // namespace

std::uint64_t physicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

namespace {

// A number of bytes read from a one-line file (a cgroup's "memory.max"); none for "max" or anything unreadable.
std::optional<std::uint64_t> bytesInFile(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    // Only the first whitespace-separated word counts; "max" means the cgroup sets no limit.
    if (!(in >> text) || text.empty() || text == "max") return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        // Checked before multiplying, so value * 10 + 9 cannot wrap; a sign, suffix or overflow
        // gives none.
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// What this process may still hold: the address-space and data limits, its cgroup's limit less what the cgroup
// already holds, and the memory the machine has available with its free swap.
std::uint64_t obtainableMemoryBytes() {
    std::uint64_t most = UINT64_MAX;
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit {};
        if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            most = std::min<std::uint64_t>(most, limit.rlim_cur);
    }
    std::ifstream cgroups("/proc/self/cgroup");
    for (std::string line; std::getline(cgroups, line);) {
        // Only the cgroup v2 line starts with "0::"; the path after it names the folder under
        // /sys/fs/cgroup.
        if (line.rfind("0::", 0) != 0) continue;
        const std::string folder = "/sys/fs/cgroup" + line.substr(3);
        if (const auto max = bytesInFile(folder + "/memory.max")) {
            const std::uint64_t current = bytesInFile(folder + "/memory.current").value_or(0);
            // A cgroup at or over its limit leaves 0, e.g. max 4 GiB with 5 GiB current.
            most = std::min(most, *max > current ? *max - current : 0);
        }
    }
    std::ifstream meminfo("/proc/meminfo");
    std::uint64_t available = 0;
    bool known = false;
    // Each line is a key, a number in kB, then the rest of the line, which is skipped.
    for (std::string key; meminfo >> key;) {
        std::uint64_t kilobytes = 0;
        meminfo >> kilobytes;
        meminfo.ignore(64, '\n');
        if (key == "MemAvailable:" || key == "SwapFree:") {
            available += kilobytes * 1024;
            known = known || key == "MemAvailable:";
        }
    }
    // Free swap alone never caps the result: without MemAvailable this figure is ignored.
    if (known) most = std::min(most, available);
    return most;
}

} // namespace

std::uint64_t memoryBudgetBytes(const MLModelConfiguration& configuration) {
    const std::uint64_t machine = std::min(physicalMemoryBytes(), obtainableMemoryBytes());
    return configuration.memoryBudget ? std::min(*configuration.memoryBudget, machine) : machine;
}

std::optional<std::uint64_t> byteSize(std::span<const std::int64_t> shape, std::uint64_t elementBytes) {
    std::uint64_t n = elementBytes;
    for (const auto d : shape) {
        if (d < 0) return std::nullopt;
        const auto u = static_cast<std::uint64_t>(d);
        // A zero dimension skips the guard and makes the product 0.
        if (u != 0 && n > UINT64_MAX / u) return std::nullopt;
        n *= u;
    }
    return n;
}

MemoryBudget::MemoryBudget(std::uint64_t limitBytes) : shared_(std::make_shared<Shared>(limitBytes)) {}

void MemoryBudget::check(const std::string& feature, std::span<const std::int64_t> shape, std::uint64_t elementBytes,
                         std::string_view typeName) const {
    const auto bytes = byteSize(shape, elementBytes);
    const std::uint64_t used = inUse();
    // Written as used <= limit - bytes so no sum can overflow; e.g. limit 100, used 60, bytes 50
    // fails since 60 > 50.
    if (bytes && *bytes <= shared_->limit && used <= shared_->limit - *bytes) return; // the usual case: no text
    const std::string what = shapeText(shape) + " " + std::string(typeName);
    if (!bytes)
        throw MLModelError(MLModelError::Kind::allocationFailed, what + " has no representable size",
                           MLModelError::featureContext(feature));
    throw MLModelError(MLModelError::Kind::allocationFailed,
                           what + " needs " + std::to_string(*bytes) + " bytes; the memory budget is " +
                               std::to_string(shared_->limit) + " bytes with " + std::to_string(used) + " in use",
                           MLModelError::featureContext(feature));
}

std::shared_ptr<void> MemoryBudget::charge(const std::string& feature, std::span<const std::int64_t> shape,
                                           std::uint64_t elementBytes, std::string_view typeName) {
    check(feature, shape, elementBytes, typeName);
    // check() has already thrown when byteSize gives none, so the value is present here.
    const std::uint64_t bytes = *byteSize(shape, elementBytes);
    shared_->inUse += bytes;
    // The handle owns no pointer and only returns the bytes when its last copy ends. It captures
    // Shared, so this still works after the MemoryBudget is gone.
    return std::shared_ptr<void>(nullptr, [shared = shared_, bytes](void*) { shared->inUse -= bytes; });
}

std::shared_ptr<void> MemoryBudget::adopt(void* buffer, std::uint64_t bytes, Release release, std::size_t size) {
    shared_->inUse += bytes;
    return std::shared_ptr<void>(buffer, [shared = shared_, bytes, release, size](void* p) {
        release(p, size);
        shared->inUse -= bytes;
    });
}

// Scopes nest: the destructor restores the outer budget and label. The label is cleared so an
// outer label never names this scope's values.
MemoryBudget::Scope::Scope(MemoryBudget& budget) : previous_(currentBudget), previousLabel_(currentFeature) {
    currentBudget = &budget;
    currentFeature = nullptr;
}

MemoryBudget::Scope::~Scope() {
    currentBudget = previous_;
    currentFeature = previousLabel_;
}

void MemoryBudget::label(const std::string& feature) {
    // Outside any scope the label is dropped, so currentLabel stays "".
    if (currentBudget) currentFeature = &feature;
}

MemoryBudget* MemoryBudget::current() { return currentBudget; }

MemoryBudget::ThreadContext MemoryBudget::thisThread() { return {currentBudget, currentFeature}; }

MemoryBudget::ThreadContext MemoryBudget::swapThread(ThreadContext context) {
    const ThreadContext had = thisThread();
    currentBudget = context.budget;
    currentFeature = context.label;
    return had;
}

const std::string& MemoryBudget::currentLabel() { return currentFeature ? *currentFeature : kNoFeature; }

} // namespace coreml
