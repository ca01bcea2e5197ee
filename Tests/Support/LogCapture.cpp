/*
 * Keeps a copy of every log message delivered while the object lives. The constructor registers an
 * observer that appends each message to a mutex-guarded vector. The destructor removes that
 * observer. Each query takes the same lock and scans or copies the vector, so tests can read while
 * other threads still log.
 */
#include "Support/LogCapture.hpp"

#include "Platform/Logging/LogObservers.hpp"

namespace ondrel::test {

LogCapture::LogCapture() {
    observer_ = logging::addLogObserver([this](const logging::LogMessage& message) {
        // The strings are copied before the lock is taken, so the lock covers only the push_back.
        LoggedMessage copy{std::string(message.subsystem), std::string(message.category), message.level,
                           std::string(message.text)};
        const std::lock_guard lock(mutex_);
        messages_.push_back(std::move(copy));
    });
}

LogCapture::~LogCapture() {
    // The observer lambda captures this, so it must be removed here, while the destructor body
    // runs and before mutex_ and messages_ are destroyed.
    logging::removeLogObserver(observer_);
}

// Returns a copy, so callers can iterate it while new messages keep arriving.
std::vector<LoggedMessage> LogCapture::messages() const {
    const std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<std::string> LogCapture::lines(solvane::AppLogger::Level level) const {
    std::vector<std::string> texts;
    const std::lock_guard lock(mutex_);
    for (const LoggedMessage& message : messages_) {
        if (message.level == level) texts.push_back(message.text);
    }
    return texts;
}

// This is a substring match, so an empty text matches as soon as any message exists. With no
// messages it returns false.
bool LogCapture::contains(std::string_view text) const {
    const std::lock_guard lock(mutex_);
    for (const LoggedMessage& message : messages_) {
        if (message.text.find(text) != std::string::npos) return true;
    }
    return false;
}

bool LogCapture::contains(solvane::AppLogger::Level level, std::string_view text) const {
    const std::lock_guard lock(mutex_);
    for (const LoggedMessage& message : messages_) {
        if (message.level == level && message.text.find(text) != std::string::npos) return true;
    }
    return false;
}

} // namespace ondrel::test
