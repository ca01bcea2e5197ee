/*
 * Sends each message to the log observers first, then to the system log under a type mapped from
 * its level. Warnings and above also go to standard error as one preformatted line.
 */
#include "Solvane/Shared/AppLogger.hpp"

#include "Platform/Logging/SystemLog.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace solvane {

std::string AppLogger::defaultSubsystem = "com.kelvaro.ondrel";

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int raw) {
    // Raw values 0 to 5 map straight onto the levels in declaration order; anything else gives
    // nullopt.
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<Level>(raw);
}

AppLogger::AppLogger(std::string category) : subsystem_(defaultSubsystem), category_(std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void AppLogger::log(Level level, std::string_view message) const {
    logging::notifyLogObservers({subsystem_, category_, level, message});
    logging::LogType type = logging::LogType::defaultType;
    // Warning and error share the error type and notice maps to the default type. The system log
    // cannot tell a warning from an error, but the console line can.
    switch (level) {
    case Level::debug: type = logging::LogType::debug; break;
    case Level::info: type = logging::LogType::info; break;
    case Level::notice: type = logging::LogType::defaultType; break;
    case Level::warning:
    case Level::error: type = logging::LogType::error; break;
    case Level::fault: type = logging::LogType::fault; break;
    }
    // The isEnabled check skips the write for types the system log would not keep.
    if (logging::isEnabled(type)) logging::write(subsystem_, category_, type, message);
    // Relies on the level order: warning, error and fault are the three highest raw values.
    if (level >= Level::warning) logToConsoleSynchronously(level, category_, message);
}

void AppLogger::logToConsoleSynchronously(Level level, std::string_view category, std::string_view message) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Milliseconds within the current second, taken from the same instant as the seconds.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    // Only reached for warning and above, so a level that is neither warning nor error prints as
    // FAULT.
    const char* word = level == Level::warning ? "WARN" : level == Level::error ? "ERROR" : "FAULT";

    std::string line;
    // 48 covers the stamp, the level word, the brackets, the prefix and the newline, so the line
    // is built without reallocating.
    line.reserve(message.size() + category.size() + 48);
    line += '[';
    line += stamp;
    line += "] [";
    line += word;
    line += "] [Solvane.";
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    // One write call per line so that lines from several threads never mix. A failed write is dropped:
    // standard output is an event channel in the programs and must not carry diagnostics.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

} // namespace solvane
