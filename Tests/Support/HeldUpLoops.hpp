#pragma once
// Loops the pool counts as held up, for tests that make the machine count as busy (with a room of one) or check
// that it does not (with room for every thread), without timing anything themselves.
#include "Platform/CoreML/ThreadPool.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace ondrel::test {

// One loop of eight pieces whose caller, after its own quick pieces (the first waiting up to 100 ms for a worker
// to join), waits ~1 ms for a worker's piece: what a caller sees when other programs hold its workers up.
inline void heldUpLoop() {
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> joined{false};
    coreml::parallelFor(8, 1, [&](std::int64_t, std::int64_t) {
        if (std::this_thread::get_id() != caller) {
            joined = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (!joined && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    });
}

} // namespace ondrel::test
