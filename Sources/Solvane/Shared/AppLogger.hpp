// The package logger. Every message goes to the system log; warnings, errors and faults are also
// written synchronously to standard error as one line:
//   [HH:mm:ss.SSS] [WARN] [Solvane.<category>] <message>
// Every message, whatever its level, also goes to the log observers (Platform/Logging/LogObservers).
// A logger is a small value; copies are independent and may be used from any thread.
#pragma once

#include "Platform/Logging/LogObservers.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace solvane {

class AppLogger {
public:
    using Level = logging::LogLevel; // debug, info, notice, warning, error, fault (raw values 0 to 5)
    static std::optional<Level> levelFromRawValue(int raw);

    // Read when a logger is created by category alone. Set it, if at all, before loggers are created.
    static std::string defaultSubsystem;

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

private:
    void log(Level level, std::string_view message) const;
    static void logToConsoleSynchronously(Level level, std::string_view category, std::string_view message);

    std::string subsystem_;
    std::string category_;
};

} // namespace solvane
