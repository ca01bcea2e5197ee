#include "Platform/Logging/SystemLog.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace logging {
namespace {

int priority(LogType type) {
    switch (type) {
    case LogType::debug: return LOG_DEBUG;
    case LogType::info: return LOG_INFO;
    case LogType::defaultType: return LOG_NOTICE;
    case LogType::error: return LOG_ERR;
    case LogType::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

// While no log daemon listens, glibc tries to connect again for every record (a socket and a connect, several
// microseconds) and then drops it. Where the log socket does not exist at all, records are dropped here
// without that cost; its path is looked at again once a second, so a daemon that starts later gets the
// records from then on.
bool logSocketMayExist() {
    static std::atomic<std::int64_t> nextCheck{0};
    static std::atomic<bool> exists{true};
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (now >= nextCheck.load(std::memory_order_relaxed)) {
        exists.store(::access(_PATH_LOG, F_OK) == 0, std::memory_order_relaxed);
        nextCheck.store(
            now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1))
                      .count(),
            std::memory_order_relaxed);
    }
    return exists.load(std::memory_order_relaxed);
}

} // namespace

bool isEnabled(LogType type) {
    // setlogmask(0) reads the mask without changing it.
    return (LOG_MASK(priority(type)) & ::setlogmask(0)) != 0;
}

void write(std::string_view subsystem, std::string_view category, LogType type, std::string_view message) {
    if (!logSocketMayExist()) return;
    const std::string s(subsystem), c(category), m(message);
    ::syslog(LOG_USER | priority(type), "%s[%s] %s", s.c_str(), c.c_str(), m.c_str());
}

} // namespace logging
