// Collects every message the package logs while it is in scope, from any thread and of every level (debug
// and info included, which neither standard error nor a masked system log shows), so tests can assert
// exact texts and levels. Captures in a row never see each other's messages; nested ones both see them.
#pragma once

#include "Solvane/Shared/AppLogger.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

struct LoggedMessage {
    std::string subsystem;
    std::string category;
    solvane::AppLogger::Level level;
    std::string text;
};

class LogCapture {
public:
    LogCapture();  // collects from now on
    ~LogCapture(); // stops collecting; no message arrives once it returns
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every message so far, in the order they were logged.
    std::vector<LoggedMessage> messages() const;
    // The texts of the messages of `level`, in order.
    std::vector<std::string> lines(solvane::AppLogger::Level level) const;
    // Whether some message's text contains `text` (of any level, or of `level`).
    bool contains(std::string_view text) const;
    bool contains(solvane::AppLogger::Level level, std::string_view text) const;

private:
    mutable std::mutex mutex_;
    std::vector<LoggedMessage> messages_;
    std::uint64_t observer_ = 0;
};

} // namespace ondrel::test
