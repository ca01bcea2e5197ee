/*
 * Times named intervals and reports each interval's end through the system log, the log observers
 * and, when a trace file is set, an appended trace event. A Signposter keeps its subsystem and
 * category in one shared, immutable pair, and every Interval it begins holds that pair, so an
 * interval may outlive its Signposter. Each begin and each end bumps one of two process-wide
 * counters that signpostCounts reads. A move hands the open flag to the destination and clears it
 * in the source, so end() does its work at most once per interval. Trace writes from all threads
 * go through one lock.
 */
#include "Platform/Logging/Signposter.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Logging/LogObservers.hpp"
#include "Platform/Logging/SystemLog.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace logging {
namespace {

// Relaxed counters: they are plain tallies read by signpostCounts, and no other data is ordered by
// them.
std::atomic<std::uint64_t> beginCount{0};
std::atomic<std::uint64_t> endCount{0};

// One lock over every trace write, so events of several threads never interleave and only the first one
// opens the array.
std::mutex& traceLock() {
    // A function-local static is built on first use, and the language makes that first use
    // thread-safe.
    static std::mutex lock;
    return lock;
}

// duration_cast truncates, so 1,234,567 ns becomes 1234 µs.
std::int64_t microseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

void appendTraceEvent(const std::string& path, const std::string& category, const std::string& name,
                      std::chrono::steady_clock::time_point start,
                      std::chrono::steady_clock::duration duration) {
    // ts is steady-clock time since that clock's own epoch, not wall time. pid and tid (the kernel
    // thread id) let a viewer group the events by process and thread.
    const nlohmann::json event = {
        {"name", name},
        {"cat", category},
        {"ph", "X"},
        {"ts", microseconds(start.time_since_epoch())},
        {"dur", microseconds(duration)},
        {"pid", static_cast<std::int64_t>(::getpid())},
        {"tid", static_cast<std::int64_t>(::syscall(SYS_gettid))},
    };
    // Compact one-line dump; the replace handler turns invalid UTF-8 in a name or category into
    // replacement characters instead of throwing. The trailing ",\n" leaves the array open for the
    // next event.
    std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ",\n";
    // The lock is taken before the open so that the empty-file check and the write of one event
    // happen together. Otherwise two threads could both see size 0 and both write the opening
    // bracket.
    std::lock_guard lock(traceLock());
    // The file is opened and closed for each event. O_APPEND puts every write at the current end,
    // and 0644 applies only when the file is created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return; // tracing is best effort: a bad path never disturbs the traced work
    struct stat info {};
    // Only an empty file gets "[\n". The first event writes "[\n{...},\n" and later ones write
    // "{...},\n". If fstat fails, no bracket is added.
    if (::fstat(fd, &info) == 0 && info.st_size == 0) line.insert(0, "[\n");
    // A short or failed write is ignored, just like a path that cannot be opened.
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

} // namespace

// Both names go into one shared const pair, so each interval copies a pointer instead of two
// strings.
Signposter::Signposter(std::string subsystem, std::string category)
    : names_(std::make_shared<const std::pair<std::string, std::string>>(std::move(subsystem),
                                                                         std::move(category))) {}

Signposter::Interval Signposter::beginInterval(std::string name) const {
    return Interval(names_, std::move(name));
}

Signposter::Interval::Interval(std::shared_ptr<const std::pair<std::string, std::string>> owner,
                               std::string name)
    : owner_(std::move(owner)), name_(std::move(name)), start_(std::chrono::steady_clock::now()),
      open_(true) {
    // Counted only here. A moved-to interval is not counted again, so every begin pairs with at
    // most one end.
    beginCount.fetch_add(1, std::memory_order_relaxed);
}

Signposter::Interval::Interval(Interval&& other) noexcept
    : owner_(std::move(other.owner_)), name_(std::move(other.name_)), start_(other.start_),
      open_(other.open_) {
    // The source gives up its open state, so only the destination ever ends the interval, and the
    // source's destructor does nothing.
    other.open_ = false;
}

Signposter::Interval& Signposter::Interval::operator=(Interval&& other) noexcept {
    if (this != &other) {
        // The interval this object held ends and logs its duration before it is overwritten. The
        // self-move check keeps an object from ending its own interval.
        end();
        owner_ = std::move(other.owner_);
        name_ = std::move(other.name_);
        start_ = other.start_;
        open_ = other.open_;
        other.open_ = false;
    }
    return *this;
}

Signposter::Interval::~Interval() {
    end();
}

void Signposter::Interval::end() {
    // open_ is cleared before any other work, so even a throw below leaves the interval ended and
    // counted once.
    if (!open_) return;
    open_ = false;
    endCount.fetch_add(1, std::memory_order_relaxed);
    const auto duration = std::chrono::steady_clock::now() - start_;
    try {
        const auto& [subsystem, category] = *owner_;
        char ms[32];
        // Milliseconds with three decimals, rounded: 1,234,567 ns gives "1.235".
        std::snprintf(ms, sizeof ms, "%.3f", std::chrono::duration<double, std::milli>(duration).count());
        const std::string text = name_ + ": " + ms + " ms";
        // The syslog write is skipped when the mask drops debug records, but observers are
        // notified in every case, so tests see signposts whatever the mask is.
        if (isEnabled(LogType::debug)) write(subsystem, category, LogType::debug, text);
        notifyLogObservers({subsystem, category, LogLevel::debug, text});
        // The variable is read at each end, so setting or clearing it affects the next interval
        // that ends. An empty value counts as unset.
        if (const auto path = foundation::environment::get("SOLVANE_TRACE_FILE"); path && !path->empty())
            appendTraceEvent(*path, category, name_, start_, duration);
    } catch (...) {
        // Ending runs in destructors, also while an exception unwinds: tracing must never throw.
    }
}

// The two loads are separate, so while other threads run, begins and ends may be read at slightly
// different moments.
SignpostCounts signpostCounts() {
    return {beginCount.load(std::memory_order_relaxed), endCount.load(std::memory_order_relaxed)};
}

} // namespace logging
