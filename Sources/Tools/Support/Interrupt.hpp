// How every command ends on SIGINT and SIGTERM: with status 128 + the signal (130, 143), after the cleanups
// registered here ran (named temporary files, folders made for an output), so that nothing partial is left at
// an output's target. The signals are taken by one thread of their own (the others never see them), which
// makes the cleanups ordinary code rather than signal handlers. Outputs written through `OutputFile` need no
// cleanup where the filesystem gives anonymous files: they vanish with the process, even when it is killed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>

namespace tools {

// Called by runCommand before the body runs, on the main thread before any other thread starts: from then
// on SIGINT and SIGTERM reach only the thread that handles them. `command` prefixes the "interrupted" line.
void handleInterrupts(std::string_view command);

// A cleanup run when an interrupt ends the run; dropped (not run) when the guard ends.
class InterruptCleanup {
  public:
    InterruptCleanup() = default;
    explicit InterruptCleanup(std::function<void()> cleanup);
    ~InterruptCleanup();
    InterruptCleanup(InterruptCleanup&& other) noexcept;
    InterruptCleanup& operator=(InterruptCleanup&& other) noexcept;

  private:
    void release() noexcept;
    std::uint64_t id_ = 0;
};

// Held while an output is put in place (linked or renamed over its target): an interrupt that arrives
// meanwhile waits for it, so that the target is either the earlier file or the whole new one.
std::unique_lock<std::mutex> deferInterrupts();

// For a command that ends its own work when interrupted (solvane-fetch keeps what it fetched for the next
// run): while one exists, SIGINT and SIGTERM request a stop on its token instead of ending the run; a second
// signal ends the run at once.
class StopOnInterrupt {
  public:
    StopOnInterrupt();
    ~StopOnInterrupt();
    StopOnInterrupt(const StopOnInterrupt&) = delete;
    StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;

    std::stop_token token() const { return source_.get_token(); }
    // The signal that asked for the stop, 0 while none has.
    int signal() const;
    // 128 + signal(): the status the command ends with.
    int status() const { return 128 + signal(); }

  private:
    std::stop_source source_;
};

} // namespace tools
