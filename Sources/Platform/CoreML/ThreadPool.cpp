#include "Platform/CoreML/ThreadPool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <exception>
#include <immintrin.h>
#include <linux/futex.h>
#include <mutex>
#include <omp.h>
#include <pthread.h>
#include <system_error>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace coreml {

namespace {

// A loop is cut into at most this many pieces per thread: small enough pieces that the threads which are
// running can take over the share of one that is not, few enough that claiming them costs little.
constexpr std::int64_t kPiecesPerThread = 8;
// The job word holds the piece counts in 16 bits each.
constexpr std::int64_t kMaxPieces = 0xFFFF;
// How long an idle worker keeps looking for the next loop before it sleeps, and how long the caller spins for
// pieces still running before it sleeps. Outside a ParallelSession loops come seldom, so the spins are short:
// a spinning thread holds a core another program wants.
constexpr auto kWorkerSpin = std::chrono::microseconds(10);
constexpr auto kCallerSpin = std::chrono::microseconds(10);
// The same inside a ParallelSession, where loops follow each other with gaps of tens of microseconds (the
// stragglers of the loop before, an element-wise op, the executor). A 10 us spin there made every loop of a
// prediction find the workers asleep: the caller's wake call cost ~85 us (seven sleepers on a virtual
// machine) and the workers joined ~45 us after the loop began: about a third of a 7-row FFN stack's time. Longer
// spins with no end (the whole prediction) were slower on a busy desktop: a thread that never sleeps uses up
// its time slice and is preempted in the middle of its pieces, holding the loop back.
constexpr auto kSessionWorkerSpin = std::chrono::microseconds(200);
constexpr auto kSessionCallerSpin = std::chrono::microseconds(200);

thread_local bool tInsidePiece = false;
// ParallelSessions open now, on any thread.
std::atomic<int> gSessions{0};

bool inSession() {
    return gSessions.load(std::memory_order_relaxed) > 0;
}

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
              nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word, int count) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr,
              0);
}

// Spins until ready() or the time is up (the longer limit while a ParallelSession is open, looked at as it
// goes, so a spin begun in a session ends soon after it); true when ready.
template <class Ready>
bool spinFor(std::chrono::microseconds limit, std::chrono::microseconds sessionLimit, Ready ready) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            _mm_pause();
        }
        if (std::chrono::steady_clock::now() - start >= (inSession() ? sessionLimit : limit)) return ready();
    }
}

// The job word: epoch (32 bits) | next piece (16) | pieces (16). A thread claims piece `next` by raising it
// with a compare-and-swap that also checks the epoch, so a thread still holding an old epoch can never claim
// a piece of a newer loop, and the loop's other fields are stable from a successful claim until its piece is
// done.
constexpr std::uint64_t pack(std::uint32_t epoch, std::uint64_t next, std::uint64_t pieces) {
    return static_cast<std::uint64_t>(epoch) << 32 | next << 16 | pieces;
}
constexpr std::uint32_t epochOf(std::uint64_t v) {
    return static_cast<std::uint32_t>(v >> 32);
}
constexpr std::uint64_t nextOf(std::uint64_t v) {
    return (v >> 16) & 0xFFFF;
}
constexpr std::uint64_t piecesOf(std::uint64_t v) {
    return v & 0xFFFF;
}

// Sets the calling thread's OpenMP team size for a scope.
class OmpThreads {
public:
    explicit OmpThreads(int n) : previous_(omp_get_max_threads()) {
        if (previous_ != n) omp_set_num_threads(n);
    }
    ~OmpThreads() {
        if (omp_get_max_threads() != previous_) omp_set_num_threads(previous_);
    }
    OmpThreads(const OmpThreads&) = delete;
    OmpThreads& operator=(const OmpThreads&) = delete;

private:
    int previous_;
};

class Pool {
public:
    // False when another thread is using the workers (the loop then runs on its caller alone).
    bool run(std::int64_t count, std::int64_t pieceLength, std::int64_t pieces, int threads,
             detail::RangeBody body, void* context) {
        std::unique_lock lock(callerLock_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        addWorkers(threads - 1);
        // A loop of few pieces takes only as many workers as it has pieces beyond the caller's first.
        const int helpers = static_cast<int>(
            std::min<std::int64_t>({threads - 1, pieces - 1, static_cast<std::int64_t>(workers_)}));
        count_ = count;
        pieceLength_ = pieceLength;
        body_ = body;
        context_ = context;
        failure_ = nullptr;
        failed_.store(false, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        const std::uint32_t epoch = ++epoch_;
        seats_.store(pack(epoch, 0, static_cast<std::uint64_t>(helpers)), std::memory_order_relaxed);
        job_.store(pack(epoch, 0, static_cast<std::uint64_t>(pieces)), std::memory_order_release);
        published_.store(epoch, std::memory_order_seq_cst);
        // Workers still spinning take their seats unasked; only the seats they cannot fill wake sleepers, all at
        // once from here (passing the wake-ups on from worker to worker measured slower on a busy machine: a
        // woken worker the system runs late holds back every wake-up after it).
        const int asleep = sleepers_.load(std::memory_order_seq_cst);
        const int toWake = std::min(asleep, helpers - (static_cast<int>(workers_) - asleep));
        if (toWake > 0) futexWake(published_, toWake);

        runPieces(epoch);

        const auto total = static_cast<std::uint32_t>(pieces);
        const auto finished = [&] { return done_.load(std::memory_order_acquire) == total; };
        if (!spinFor(kCallerSpin, kSessionCallerSpin, finished)) {
            callerSleeping_.store(true, std::memory_order_seq_cst);
            for (std::uint32_t d; (d = done_.load(std::memory_order_seq_cst)) != total;) futexWait(done_, d);
            callerSleeping_.store(false, std::memory_order_relaxed);
        }
        if (failure_) std::rethrow_exception(failure_);
        return true;
    }

private:
    // Starts workers up to `wanted`; if the system refuses a thread, the loop runs on those there are. A new
    // worker counts the last loop published as seen, so it joins the one about to be.
    void addWorkers(int wanted) {
        const std::uint32_t seen = published_.load(std::memory_order_relaxed);
        while (static_cast<int>(workers_) < wanted) {
            try {
                std::thread([this, seen] { work(seen); }).detach();
            } catch (const std::system_error&) {
                return;
            }
            ++workers_;
        }
    }

    // Takes one of the seats of loop `epoch`; false when it is over or every seat is taken.
    bool takeSeat(std::uint32_t epoch) {
        std::uint64_t v = seats_.load(std::memory_order_acquire);
        for (;;) {
            if (epochOf(v) != epoch || nextOf(v) >= piecesOf(v)) return false;
            if (seats_.compare_exchange_weak(v, v + (1u << 16), std::memory_order_acq_rel,
                                             std::memory_order_acquire))
                return true;
        }
    }

    // Claims and runs pieces of loop `epoch` until none is left.
    void runPieces(std::uint32_t epoch) {
        const OmpThreads single(1);
        tInsidePiece = true;
        std::uint64_t v = job_.load(std::memory_order_acquire);
        for (;;) {
            if (epochOf(v) != epoch || nextOf(v) >= piecesOf(v)) break;
            if (!job_.compare_exchange_weak(v, v + (1u << 16), std::memory_order_acq_rel,
                                            std::memory_order_acquire))
                continue;
            const std::int64_t begin = static_cast<std::int64_t>(nextOf(v)) * pieceLength_;
            if (!failed_.load(std::memory_order_relaxed)) {
                try {
                    body_(context_, begin, std::min(count_, begin + pieceLength_));
                } catch (...) {
                    const std::lock_guard guard(failureLock_);
                    if (!failure_) failure_ = std::current_exception();
                    failed_.store(true, std::memory_order_relaxed);
                }
            }
            if (done_.fetch_add(1, std::memory_order_seq_cst) + 1 == piecesOf(v) &&
                callerSleeping_.load(std::memory_order_seq_cst))
                futexWake(done_, 1);
            v = job_.load(std::memory_order_acquire);
        }
        tInsidePiece = false;
    }

    [[noreturn]] void work(std::uint32_t seen) {
        pthread_setname_np(pthread_self(), "ondrel-worker");
        omp_set_num_threads(1);
        for (;;) {
            const auto published = [&] { return published_.load(std::memory_order_acquire) != seen; };
            if (!spinFor(kWorkerSpin, kSessionWorkerSpin, published)) {
                sleepers_.fetch_add(1, std::memory_order_seq_cst);
                if (published_.load(std::memory_order_seq_cst) == seen) futexWait(published_, seen);
                sleepers_.fetch_sub(1, std::memory_order_relaxed);
                continue;
            }
            seen = published_.load(std::memory_order_acquire);
            if (takeSeat(seen)) runPieces(seen);
        }
    }

    std::mutex callerLock_;
    std::uint32_t epoch_ = 0;
    unsigned workers_ = 0;
    std::atomic<std::uint64_t> job_{0};
    // The current loop's seats for workers: epoch | seats taken | seats, as in the job word.
    std::atomic<std::uint64_t> seats_{0};
    alignas(64) std::atomic<std::uint32_t> published_{0};
    std::atomic<int> sleepers_{0};
    alignas(64) std::atomic<std::uint32_t> done_{0};
    std::atomic<bool> callerSleeping_{false};
    // The current loop; written by its caller before it is published.
    std::int64_t count_ = 0, pieceLength_ = 1;
    detail::RangeBody body_ = nullptr;
    void* context_ = nullptr;
    std::atomic<bool> failed_{false};
    std::mutex failureLock_;
    std::exception_ptr failure_;
};

Pool& pool() {
    // Never destroyed: its workers may still be asleep on it when the process exits.
    static Pool* const p = new Pool;
    return *p;
}

} // namespace

ParallelSession::ParallelSession() {
    gSessions.fetch_add(1, std::memory_order_relaxed);
}

ParallelSession::~ParallelSession() {
    gSessions.fetch_sub(1, std::memory_order_relaxed);
}

int parallelThreads() {
    return tInsidePiece || omp_in_parallel() ? 1 : std::max(1, omp_get_max_threads());
}

namespace detail {

void parallelForRanges(std::int64_t count, std::int64_t grain, RangeBody body, void* context) {
    if (count <= 0) return;
    grain = std::max<std::int64_t>(grain, 1);
    const int threads = parallelThreads();
    const std::int64_t most = std::min(threads * kPiecesPerThread, kMaxPieces);
    const std::int64_t pieces = std::min((count + grain - 1) / grain, most);
    if (threads > 1 && pieces > 1) {
        const std::int64_t length = std::max(grain, (count + pieces - 1) / pieces);
        if (pool().run(count, length, (count + length - 1) / length, threads, body, context)) return;
    }
    body(context, 0, count);
}

} // namespace detail

} // namespace coreml
