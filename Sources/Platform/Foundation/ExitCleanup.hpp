// Cleanups a program runs when a signal it handles ends it (SIGINT, SIGTERM through the commands' interrupt
// handling): a library registers what it must not leave behind (scratch files, lock files) while it works, and
// drops the registration when it is done. The registry is process-wide and thread-safe; the cleanups run on the
// thread that ends the program, once, while other threads may still be working.
#pragma once

#include <cstdint>
#include <functional>

namespace foundation {

class ExitCleanup {
  public:
    ExitCleanup() = default;
    explicit ExitCleanup(std::function<void()> cleanup);
    ~ExitCleanup();
    ExitCleanup(ExitCleanup&& other) noexcept;
    ExitCleanup& operator=(ExitCleanup&& other) noexcept;

  private:
    void release() noexcept;
    std::uint64_t id_ = 0;
};

// Runs every registered cleanup, newest first, each at most once; exceptions are swallowed. After this call
// registrations are kept but never run again.
void runExitCleanups() noexcept;

} // namespace foundation
