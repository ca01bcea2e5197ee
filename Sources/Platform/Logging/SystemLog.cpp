#include "Platform/Logging/SystemLog.hpp"

#include <string>
#include <syslog.h>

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

} // namespace

bool isEnabled(LogType type) {
    // setlogmask(0) reads the mask without changing it.
    return (LOG_MASK(priority(type)) & ::setlogmask(0)) != 0;
}

void write(std::string_view subsystem, std::string_view category, LogType type, std::string_view message) {
    const std::string s(subsystem), c(category), m(message);
    ::syslog(LOG_USER | priority(type), "%s[%s] %s", s.c_str(), c.c_str(), m.c_str());
}

} // namespace logging
