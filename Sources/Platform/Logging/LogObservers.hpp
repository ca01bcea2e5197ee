// Observers of every log message, whatever sink writes it (the system log drops what its mask filters out,
// standard error carries only warnings and worse): tests watch exact texts and levels through them.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace logging {

enum class LogLevel : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

struct LogMessage {
    std::string_view subsystem;
    std::string_view category;
    LogLevel level;
    std::string_view text;
};

// Called on the logging thread with each message; the views last only for the call. An observer must not
// log, nor add or remove observers.
using LogObserver = std::function<void(const LogMessage&)>;

// Calls `observer` with every message logged from now on, from any thread, until it is removed.
std::uint64_t addLogObserver(LogObserver observer);

// Removes an observer. Once this returns the observer is not running and is never called again.
void removeLogObserver(std::uint64_t id);

// Hands `message` to every observer (the logger calls this for each message it is given).
void notifyLogObservers(const LogMessage& message);

} // namespace logging
