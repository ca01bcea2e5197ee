/*
 * Takes SIGINT and SIGTERM on one detached thread that waits for them with sigwait, once
 * handleInterrupts has blocked them in the calling thread. Each signal either requests a stop on
 * the live StopOnInterrupt's source (the first signal only) or ends the run through endRun. endRun
 * waits on the placing mutex so that an output being put in place is finished, then runs every
 * registered cleanup and the libraries' exit cleanups, writes "<command>: interrupted" and exits
 * with 128 + the signal. All of this shares one State behind its mutex; InterruptCleanup adds and
 * drops its entry by id.
 */
#include "Tools/Support/Interrupt.hpp"

#include "Platform/Foundation/ExitCleanup.hpp"

#include <atomic>
#include <csignal>
#include <map>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tools {
namespace {

struct State {
    std::mutex mutex; // guards everything below
    std::map<std::uint64_t, std::function<void()>> cleanups;
    // Ids start at 1 because an InterruptCleanup holding id 0 (default-made or moved from) has no
    // entry to drop.
    std::uint64_t nextId = 1;
    std::stop_source* stop = nullptr; // the StopOnInterrupt that takes the signals, if one exists
    // Nonzero once a stop was requested, so that a second signal falls through to endRun.
    int stopSignal = 0;
    std::string command;
    // endRun locks this before `mutex`; deferInterrupts locks only this one.
    std::mutex placing; // held while an output is put in place
};

// Never destroyed: the signal thread may outlive main()'s return while the process exits.
State& state() {
    static State* const shared = new State;
    return *shared;
}

// One write(2) call may write only part of the text, so it loops; an error or a zero-length write
// ends it without a report.
void writeError(const std::string& text) {
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, at, left);
        if (n <= 0) return;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Cleanups run in id order, which is the order they were registered; _exit then skips atexit
// handlers and static destructors.
[[noreturn]] void endRun(int signal) {
    State& s = state();
    const std::lock_guard placing(s.placing); // an output being put in place is finished first
    const std::lock_guard lock(s.mutex);
    for (auto& [id, cleanup] : s.cleanups) {
        try {
            cleanup();
        } catch (...) {
            // The run ends either way; the other cleanups still run.
        }
    }
    // What the libraries registered: a fetch's staged files and its lock.
    foundation::runExitCleanups();
    writeError(s.command + ": interrupted\n");
    ::_exit(128 + signal);
}

void takeSignals(sigset_t signals) {
    for (;;) {
        int signal = 0;
        if (::sigwait(&signals, &signal) != 0) continue;
        {
            State& s = state();
            const std::lock_guard lock(s.mutex);
            if (s.stop != nullptr && s.stopSignal == 0) {
                s.stopSignal = signal;
                s.stop->request_stop();
                continue;
            }
        }
        endRun(signal);
    }
}

} // namespace

void handleInterrupts(std::string_view command) {
    static std::once_flag once;
    // Only the first call counts: a later call's `command` is ignored.
    std::call_once(once, [&] {
        state().command = std::string(command);
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        // Started after the mask is set, so this thread has the signals blocked too, as sigwait
        // requires.
        std::thread(takeSignals, signals).detach();
    });
}

InterruptCleanup::InterruptCleanup(std::function<void()> cleanup) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    id_ = s.nextId++;
    s.cleanups.emplace(id_, std::move(cleanup));
}

InterruptCleanup::~InterruptCleanup() { release(); }

// The moved-from guard keeps id 0, so its destructor drops nothing.
InterruptCleanup::InterruptCleanup(InterruptCleanup&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

InterruptCleanup& InterruptCleanup::operator=(InterruptCleanup&& other) noexcept {
    if (this != &other) {
        // The guard's own registration is dropped first, or it would stay registered with no
        // owner.
        release();
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

// Safe to call twice: after the first call id_ is 0 and it returns at once.
void InterruptCleanup::release() noexcept {
    if (id_ == 0) return;
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s.cleanups.erase(id_);
    id_ = 0;
}

// The caller holds the lock until it goes out of scope; a signal arriving meanwhile waits in
// endRun.
std::unique_lock<std::mutex> deferInterrupts() { return std::unique_lock(state().placing); }

StopOnInterrupt::StopOnInterrupt() {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    // A newer StopOnInterrupt takes over the signals from an older one and starts with no signal
    // recorded.
    s.stop = &source_;
    s.stopSignal = 0;
}

StopOnInterrupt::~StopOnInterrupt() {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    // Cleared only when it is still this one, so that the end of an older instance leaves a newer
    // one in place.
    if (s.stop == &source_) s.stop = nullptr;
}

// Read under the mutex because the signal thread writes it.
int StopOnInterrupt::signal() const {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    return s.stopSignal;
}

} // namespace tools
