#pragma once
// The runtime's own worker threads, shared by every op of every model in the process.
//
// A loop is cut into pieces that the calling thread and the workers claim one at a time, so a worker the
// system has not scheduled yet (a busy desktop) delays nothing: the others take its share, and the caller
// waits only for pieces already begun. Idle workers spin briefly for the next loop, then sleep on a futex; a
// loop wakes no more of them than it has pieces for.
// The number of threads that share a loop is the calling thread's OpenMP count (ThreadPolicy's rule); inside
// a piece, OpenMP and nested loops run on that thread alone, so nothing is oversubscribed.
#include <cstdint>
#include <type_traits>
#include <utility>

namespace coreml {

namespace detail {
using RangeBody = void (*)(void* body, std::int64_t begin, std::int64_t end);
void parallelForRanges(std::int64_t count, std::int64_t grain, RangeBody run, void* body);
} // namespace detail

// Calls body(begin, end) over disjoint ranges covering [0, count), each at least `grain` long (but the last),
// on the pool and the calling thread; returns when all have run. The first exception a piece throws is
// rethrown here once every piece begun has finished (pieces not begun by then are skipped).
template <class Body>
void parallelFor(std::int64_t count, std::int64_t grain, Body&& body) {
    using B = std::remove_reference_t<Body>;
    detail::parallelForRanges(
        count, grain,
        [](void* b, std::int64_t begin, std::int64_t end) { (*static_cast<B*>(b))(begin, end); },
        const_cast<void*>(static_cast<const void*>(&body)));
}

// Calls body(i) for every i in [0, count): shared out as parallelFor does when `share`, else in order on the
// calling thread (a loop too small to be worth handing over).
template <class Body>
void parallelForEach(std::int64_t count, bool share, Body&& body) {
    if (!share) {
        for (std::int64_t i = 0; i < count; ++i) body(i);
        return;
    }
    parallelFor(count, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) body(i);
    });
}

// Marks a stretch of work that hands the pool loop after loop (one prediction): while any is open, idle workers
// and a caller waiting for pieces spin a little longer before they sleep, so the next loop finds them awake
// instead of paying for wake-ups. Sessions on several threads and nested ones simply add up.
class ParallelSession {
public:
    ParallelSession();
    ~ParallelSession();
    ParallelSession(const ParallelSession&) = delete;
    ParallelSession& operator=(const ParallelSession&) = delete;
};

// Threads that would share a loop started on this thread now (1 inside a piece).
int parallelThreads();

} // namespace coreml
