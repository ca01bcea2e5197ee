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

// Runs `make`, which creates something a registered cleanup removes (a scratch file), unless the cleanups have
// begun; they wait while it runs. What it makes is therefore either made before they run, and removed by them, or
// not made at all, even when another thread ends the program meanwhile. Returns false, running nothing, once they
// have begun. `make` must not register or drop a cleanup.
bool makeBeforeExitCleanups(const std::function<void()>& make);

} // namespace foundation
