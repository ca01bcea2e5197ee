// The system log sink (syslog). Stands in for the unified log: one record per message, tagged with
// the subsystem and category.
#pragma once

#include <string_view>

namespace logging {

enum class LogType { debug, info, defaultType, error, fault };

// Whether records of this type currently pass the process's syslog mask.
bool isEnabled(LogType type);

// Writes one record "<subsystem>[<category>] <message>". Never fails.
void write(std::string_view subsystem, std::string_view category, LogType type, std::string_view message);

} // namespace logging
