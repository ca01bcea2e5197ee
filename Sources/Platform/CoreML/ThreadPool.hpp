#pragma once
// The runtime's own worker threads, shared by every op of every model in the process.
//
// A loop is cut into pieces that the calling thread and the workers claim one at a time, so a worker the
// system has not scheduled yet (a busy desktop) delays nothing: the others take its share, and the caller
// waits only for pieces already begun. Idle workers spin briefly for the next loop, then sleep on a futex; a
// loop wakes no more of them than it has pieces for, and a worker beyond its caller's thread count (a pool made
// for more threads) sleeps at once. Beside other busy programs a loop seats only as many threads as the cores they
// leave (detail::nextRoom); the workers left out sleep too, and come back for seats held back only when a loop stays
// open far longer than loops last (pieces that wait for each other).
// The number of threads that share a loop is the calling thread's OpenMP count (ThreadPolicy's rule); inside
// a piece, OpenMP and nested loops run on that thread alone, so nothing is oversubscribed.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace coreml {

// What a piece of a redoable loop asks between its steps: true once another thread has finished the same piece
// (the rest of this run would be wasted). Each question also tells the pool that the run is moving, so that a
// run whose thread the system has stopped is told apart from one that is merely long.
class PieceStop {
public:
    explicit PieceStop(const std::atomic<std::uint32_t>* won, std::uint32_t generation = 1,
                       std::atomic<std::uint32_t>* beats = nullptr)
        : won_(won), beats_(beats), generation_(generation) {}
    bool operator()() const {
        if (beats_ != nullptr) beats_->store(beats_->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return won_ != nullptr && won_->load(std::memory_order_relaxed) == generation_;
    }

private:
    const std::atomic<std::uint32_t>* won_;
    std::atomic<std::uint32_t>* beats_; // the running thread's own count, written by it alone
    std::uint32_t generation_;
};

// One piece of a redoable loop: computes piece `piece` into `out` (scratch of the loop's size, the running
// thread's own) from `inputs` (the loop's copy of them); may return early once stop() is true. Held by value: a
// callable of up to kInlineBytes is kept in place, so a loop allocates nothing for it; a larger one on the heap.
class RedoablePiece {
public:
    static constexpr std::size_t kInlineBytes = 512;

    RedoablePiece() = default;
    RedoablePiece(std::nullptr_t) {}
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, RedoablePiece> &&
                                                !std::is_same_v<std::decay_t<F>, std::nullptr_t>>>
    RedoablePiece(F&& f) {
        using D = std::decay_t<F>;
        if constexpr (sizeof(D) <= kInlineBytes && alignof(D) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<D>) {
            ::new (static_cast<void*>(store_)) D(std::forward<F>(f));
            ops_ = &inlineOps<D>;
        } else {
            ::new (static_cast<void*>(store_)) D*(new D(std::forward<F>(f)));
            ops_ = &heapOps<D>;
        }
    }
    RedoablePiece(RedoablePiece&& o) noexcept { take(o); }
    RedoablePiece& operator=(RedoablePiece&& o) noexcept {
        if (this != &o) {
            reset();
            take(o);
        }
        return *this;
    }
    RedoablePiece& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }
    RedoablePiece(const RedoablePiece&) = delete;
    RedoablePiece& operator=(const RedoablePiece&) = delete;
    ~RedoablePiece() { reset(); }

    void operator()(std::int64_t piece, const float* inputs, float* out, PieceStop stop) const {
        ops_->call(store_, piece, inputs, out, stop);
    }
    explicit operator bool() const { return ops_ != nullptr; }

private:
    struct Ops {
        void (*call)(const void* self, std::int64_t, const float*, float*, PieceStop);
        void (*move)(void* to, void* from) noexcept; // move-constructs into `to` and ends `from`
        void (*destroy)(void* self) noexcept;
    };
    template <class D>
    static constexpr Ops inlineOps{
        [](const void* self, std::int64_t p, const float* in, float* out, PieceStop stop) {
            (*static_cast<const D*>(self))(p, in, out, stop);
        },
        [](void* to, void* from) noexcept {
            ::new (to) D(std::move(*static_cast<D*>(from)));
            static_cast<D*>(from)->~D();
        },
        [](void* self) noexcept { static_cast<D*>(self)->~D(); }};
    template <class D>
    static constexpr Ops heapOps{
        [](const void* self, std::int64_t p, const float* in, float* out, PieceStop stop) {
            (**static_cast<D* const*>(self))(p, in, out, stop);
        },
        [](void* to, void* from) noexcept { ::new (to) D*(*static_cast<D**>(from)); },
        [](void* self) noexcept { delete *static_cast<D**>(self); }};

    void reset() noexcept {
        if (ops_) ops_->destroy(store_);
        ops_ = nullptr;
    }
    void take(RedoablePiece& o) noexcept {
        if (o.ops_) o.ops_->move(store_, o.store_);
        ops_ = o.ops_;
        o.ops_ = nullptr;
    }

    alignas(std::max_align_t) unsigned char store_[kInlineBytes];
    const Ops* ops_ = nullptr;
};

// Memory that `units` consecutive units of a loop read: unit i of the run the `unitBytes` bytes from
// base + i · unitBytes (a null base: units that read nothing worth reading ahead).
struct UnitMemory {
    const void* base = nullptr;
    std::int64_t unitBytes = 0;
    std::int64_t units = 0;
};

namespace detail {
// Sets the count the calling thread follows (FollowThreadCount; null: none) and returns the previous one.
const std::atomic<int>* exchangeFollowedCount(const std::atomic<int>* count);
using RangeBody = void (*)(void* body, std::int64_t begin, std::int64_t end);
void parallelForRanges(std::int64_t count, std::int64_t grain, RangeBody run, void* body, bool handOn,
                       std::int64_t runLength = 0, const UnitMemory* memory = nullptr, int memoryRuns = 0);
void runCarried(void (*work)(void*), void* body);
using FillBody = void (*)(void* body, float* inputs);
using PublishBody = void (*)(void* body, std::int64_t piece, const float* out);
void parallelForRedoable(std::int64_t pieces, std::int64_t inputFloats, FillBody fill, void* fillBody,
                         std::int64_t scratchFloats, RedoablePiece&& run, PublishBody publish, void* publishBody);

// The cores of a CPU set of `cores` that other programs leave this one (INT_MAX: no fewer than all that matter),
// from the room judged before and their CPU times over the stretch since (each in cores: time over the stretch's
// length): `busy`, the system's on those cores, `own`, this process's, and `waited`, the time the pool's threads
// waited for a core. Other programs' demand is what they ran (busy less own) plus that wait: a program that shares a
// core with one of the pool's threads runs only half the time, but waits as long as that thread does. A core counts
// as taken once their demand comes to 0.7 of one. The room shrinks only when the pool's threads waited (0.3 of a
// core or more): what other programs ran while this one was idle does not count against it (it only loosens a room
// set before); and room for all the cores, or for half of them or fewer, counts as none (in the second case each
// thread would share a core anyway).
int nextRoom(int room, int cores, double busy, double own, double waited);
// Whether other programs crowd a CPU set of `cores` (CPU times as nextRoom takes them): they leave half of its
// cores or fewer, so that the loops seat all their threads and each shares a core with another program.
bool crowded(int cores, double busy, double own, double waited);
// Threads a loop of `threads` seats when other programs leave `room` cores: the room, unless that is half of them
// or fewer (each thread then shares a core with another program, and fewer would only get fewer turns).
int seatsFor(int room, int threads);
// Sets the room the pool's loops go by in place of what it judges (a negative count: judged again), and with it
// whether other programs crowd the calling thread's CPUs (a room of half of them or fewer).
void fixRoom(int room);

// Signs that loops are held up by the system (a loop's caller waiting on a worker stopped mid-piece, or switched
// out itself), noted by any thread as they come: the machine counts as busy only once kSigns of them come within
// kWithinNs. A quiet machine gives one now and then (an interrupt, a page fault, the system's own threads: one
// every 20-30 ms on four otherwise idle cores of a virtual machine), a busy one one or more a millisecond.
class HeldUpSigns {
public:
    static constexpr int kSigns = 4;
    static constexpr std::int64_t kWithinNs = 10'000'000;

    HeldUpSigns() {
        for (auto& a : at_) a.store(INT64_MIN / 2, std::memory_order_relaxed);
    }
    // Notes a sign at `nowNs` (steady clock): true when it is the kSigns-th within kWithinNs. Threads noting signs
    // at once may lose one or see a slot a moment old: the count is a judgement, not a record.
    bool note(std::int64_t nowNs) {
        const std::uint32_t i = count_.fetch_add(1, std::memory_order_relaxed);
        at_[i % kSigns].store(nowNs, std::memory_order_relaxed);
        return nowNs - at_[(i + 1) % kSigns].load(std::memory_order_relaxed) <= kWithinNs;
    }

private:
    std::atomic<std::uint32_t> count_{0};
    std::atomic<std::int64_t> at_[kSigns];
};
} // namespace detail

// Calls body(begin, end) over disjoint ranges covering [0, count), each at least `grain` long (but the last),
// on the pool and the calling thread; returns when all have run. The first exception a piece throws is
// rethrown here once every piece begun has finished (pieces not begun by then are skipped).
// `handOn`: carried work (runCarried) may park here and go on on the thread that finishes the last piece, so
// the code around the loop must not hold anything of the thread's own across it (thread_local storage, a lock,
// the AMX tile configuration) nor run it inside a catch block.
template <class Body>
void parallelFor(std::int64_t count, std::int64_t grain, Body&& body, bool handOn = false) {
    using B = std::remove_reference_t<Body>;
    detail::parallelForRanges(
        count, grain,
        [](void* b, std::int64_t begin, std::int64_t end) { (*static_cast<B*>(b))(begin, end); },
        const_cast<void*>(static_cast<const void*>(&body)), handOn);
}

// Calls body(begin, end) over disjoint ranges covering [0, count) as parallelFor does with a grain of one, each
// thread taking runs of at most `runLength` indices from its own share of the loop (the same share on every call of
// the same count and thread count); a thread done with its share takes half of what is left of another's, down to
// single indices, so the threads end close together.
template <class Body>
void parallelForRuns(std::int64_t count, std::int64_t runLength, Body&& body) {
    using B = std::remove_reference_t<Body>;
    detail::parallelForRanges(
        count, 1,
        [](void* b, std::int64_t begin, std::int64_t end) { (*static_cast<B*>(b))(begin, end); },
        const_cast<void*>(static_cast<const void*>(&body)), false, std::max<std::int64_t>(runLength, 1));
}

// As parallelForRuns, for a loop whose indices read the memory `memory` describes (its runs in index order; at
// most kMostUnitMemoryRuns are looked at). The pool keeps, for each such loop, the one of them that followed it
// last; from this loop's start, the workers out of its pieces and its caller waiting for the last of them read
// the part of that next loop's memory they will run themselves (their own shares' first units) into their caches,
// a little at a time, between their looks for a loop published or this one's end; the workers go on between
// the loops, while the caller runs what comes between. Nothing is read ahead on one thread or on a busy machine.
constexpr int kMostUnitMemoryRuns = 8;
template <class Body>
void parallelForRunsReading(std::int64_t count, std::int64_t runLength, const UnitMemory* memory, int memoryRuns,
                            Body&& body) {
    using B = std::remove_reference_t<Body>;
    detail::parallelForRanges(
        count, 1,
        [](void* b, std::int64_t begin, std::int64_t end) { (*static_cast<B*>(b))(begin, end); },
        const_cast<void*>(static_cast<const void*>(&body)), false, std::max<std::int64_t>(runLength, 1), memory,
        memoryRuns);
}

// Runs work() to its end as carried work and returns (or rethrows) what it did: on a fiber, a stack of its own,
// which the loops that allow it (handOn, and every redoable loop) hand to whichever thread finishes their last
// piece, instead of waiting for the calling thread (asleep or preempted on a busy machine) to go on. The
// calling thread helps with the loops meanwhile and returns once the work has ended. The work sees the calling
// thread's OpenMP team size and memory budget scope wherever it runs. Runs in place on one thread, or inside
// carried work.
template <class Work>
void runCarried(Work&& work) {
    using W = std::remove_reference_t<Work>;
    detail::runCarried([](void* w) { (*static_cast<W*>(w))(); }, const_cast<void*>(static_cast<const void*>(&work)));
}

// A loop of `pieces` pieces on the pool and the calling thread whose pieces may run more than once, so that a
// piece held up by a thread the system has stopped (a busy desktop) is run again by a thread that is idle
// instead of holding back the loop's end; the first run to finish is kept.
// fill(inputs) writes the `inputFloats` floats the pieces read, once, on the calling thread. run(piece, inputs,
// out, stop) computes a piece into `out` (`scratchFloats` floats of the running thread's own): it may still be
// running after the loop has returned (a stopped thread that lost its piece), so it must hold by value all it
// reads beyond `inputs` (nothing of the caller's stack, nothing freed when the loop returns). publish(piece,
// out) writes the kept run where the caller wants it: once per piece, before the loop returns. Without
// threads to share with, the pieces run in order on the calling thread. The first exception a run that is kept
// throws is rethrown here once every piece has been kept.
template <class Fill, class Publish>
void parallelForRedoable(std::int64_t pieces, std::int64_t inputFloats, Fill&& fill, std::int64_t scratchFloats,
                         RedoablePiece run, Publish&& publish) {
    using F = std::remove_reference_t<Fill>;
    using P = std::remove_reference_t<Publish>;
    detail::parallelForRedoable(
        pieces, inputFloats, [](void* f, float* inputs) { (*static_cast<F*>(f))(inputs); },
        const_cast<void*>(static_cast<const void*>(&fill)), scratchFloats, std::move(run),
        [](void* p, std::int64_t piece, const float* out) { (*static_cast<P*>(p))(piece, out); },
        const_cast<void*>(static_cast<const void*>(&publish)));
}

// Calls body(i) for every i in [0, count): shared out as parallelFor does when `share`, else in order on the
// calling thread (a loop too small to be worth handing over).
template <class Body>
void parallelForEach(std::int64_t count, bool share, Body&& body, bool handOn = false) {
    if (!share) {
        for (std::int64_t i = 0; i < count; ++i) body(i);
        return;
    }
    parallelFor(
        count, 1,
        [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) body(i);
        },
        handOn);
}

// A loop of body(begin, end) over disjoint ranges covering [0, count) (runs of at most `runLength` indices, as
// parallelForRuns cuts it) that the calling thread hands to the pool's workers and does not wait for: it goes on
// with work that does not need the loop's results, and wait() joins the loop, running what is left of it. The
// workers stay the loop's until it ends: a loop any thread starts meanwhile first waits for that end, helping.
// Where there are no workers to hand it to (one thread, inside a piece, the workers busy with another caller's
// loop) start() runs the loop itself before it returns. The body and all it reads or writes must outlive the
// loop: wait() (or the destructor, which waits) first.
//
// `lane`: on kLaneThreads threads or more, kLaneWorkers workers (the same ones every time: the last of the caller's
// threads) are kept out of the loop and serve instead the lane beside it (runBesideLane), from the loop's start
// until the caller's next loop, wait() or start() (or a spin's length without work) closes it: work the caller
// would run alone meanwhile is split with them, each running the same part every time.
class DetachedLoop {
public:
    DetachedLoop() = default;
    ~DetachedLoop() { wait(); }
    DetachedLoop(const DetachedLoop&) = delete;
    DetachedLoop& operator=(const DetachedLoop&) = delete;

    // Waits for the loop started before, then starts this one; `body` is held by reference.
    template <class Body>
    void start(std::int64_t count, std::int64_t runLength, Body& body, bool lane = false) {
        using B = std::remove_reference_t<Body>;
        start(count, runLength, [](void* b, std::int64_t begin, std::int64_t end) { (*static_cast<B*>(b))(begin, end); },
              const_cast<void*>(static_cast<const void*>(&body)), lane);
    }
    // Returns once the loop started last has ended (at once when it has, or none was started): true unless a
    // piece of it threw, when its results are not to be used (the loop went on without them). Closes its lane.
    bool wait();

    // What a loop started is at: running, ended, or ended with a piece that threw.
    static constexpr std::uint32_t kEnded = 0, kRunning = 1, kFailed = 2;
    // The fewest threads a loop with a lane takes it at (fewer leave the loop too few workers), and the lane's workers.
    static constexpr int kLaneThreads = 8;
    static constexpr int kLaneWorkers = 2;

private:
    void start(std::int64_t count, std::int64_t runLength, detail::RangeBody body, void* context, bool lane);
    // The loop's pool and number are set before its state says it runs (a thread waiting may read them then).
    std::atomic<std::uint32_t> state_{kEnded};
    std::atomic<void*> pool_{nullptr};
    std::atomic<std::uint32_t> epoch_{0};
};

namespace detail {
bool runBesideLane(std::int64_t count, RangeBody body, void* context);
bool laneOpen();
} // namespace detail

// Calls body(begin, end) over kLaneWorkers + 1 equal ranges covering [0, count) in order: the first on the calling
// thread, the others on the workers of the lane a detached loop keeps open (see DetachedLoop), and returns once all
// have run. Where no lane is open (or the calling thread's loops would take fewer threads than a lane is kept for),
// body(0, count) on the calling thread; a range whose worker does not take it
// (elsewhere) runs on the calling thread too. A worker's range is the same for the same count, so it finds what it
// read for it last time still in its caches. The first exception a range throws is rethrown here once all have
// ended.
template <class Body>
void runBesideLane(std::int64_t count, Body&& body) {
    using B = std::remove_reference_t<Body>;
    const detail::RangeBody run = [](void* b, std::int64_t begin, std::int64_t end) { (*static_cast<B*>(b))(begin, end); };
    void* const context = const_cast<void*>(static_cast<const void*>(&body));
    if (!detail::runBesideLane(count, run, context)) run(context, 0, count);
}

// Whether a detached loop's lane is open for the calling thread's loops now (runBesideLane would offer it work, but
// on a machine that counts as busy).
inline bool besideLaneOpen() {
    return detail::laneOpen();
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

// For its lifetime, the loops the calling thread starts (and carried work started from it, wherever it goes on)
// run on workers of their own instead of the workers every other thread shares, which serve one caller's loop at a
// time (another caller's loops meanwhile run on that caller alone). For stages of one job that run side by side,
// each on its share of the cores (set with ThreadCountScope): without this, whichever stage starts a loop second
// runs it on one thread. A pool let go is kept, workers and all, for the next scope. Make and end it on the same
// thread, outside carried work.
class OwnWorkers {
public:
    OwnWorkers();
    ~OwnWorkers();
    OwnWorkers(const OwnWorkers&) = delete;
    OwnWorkers& operator=(const OwnWorkers&) = delete;

private:
    void* pool_;
    void* previous_;
};

// The calling thread's team size follows `count`, which other threads may change meanwhile: each loop it
// starts (or work it carries starts) takes the count as it is then. Restores the team size it found at its end.
// Make and end it on the same thread, outside carried work; `count` must outlive it.
class FollowThreadCount {
public:
    explicit FollowThreadCount(const std::atomic<int>& count);
    ~FollowThreadCount();
    FollowThreadCount(const FollowThreadCount&) = delete;
    FollowThreadCount& operator=(const FollowThreadCount&) = delete;

private:
    const std::atomic<int>* previous_;
    int previousThreads_;
};

// Threads that would share a loop started on this thread now (1 inside a piece).
int parallelThreads();

// True while the machine counts as busy: other programs crowd its cores (detail::crowded) and a loop's caller was
// lately held up by a worker the system stopped mid-piece, or switched out by the system itself. Small loops are
// then better left on the calling thread.
bool parallelLoopsHeldUp();

} // namespace coreml
