#include "Platform/CoreML/ThreadPool.hpp"

#include "Platform/CoreML/MemoryBudget.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <immintrin.h>
#include <linux/futex.h>
#include <memory>
#include <mutex>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <system_error>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define ONDREL_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define ONDREL_FIBER_TSAN 1
#endif

// The switch between two stacks: saves the callee-saved registers and the floating-point control words on the
// stack it leaves, stores that stack's pointer in *save and continues on `to` (a pointer stored by an earlier
// switch, or a new stack made by FiberStack). A new stack starts in ondrelFiberStart, which calls r13(r12).
extern "C" void ondrelFiberSwitch(void** save, void* to);
extern "C" void ondrelFiberStart();
asm(R"(
    .text
    .p2align 4
    .globl ondrelFiberSwitch
    .hidden ondrelFiberSwitch
    .type ondrelFiberSwitch, @function
ondrelFiberSwitch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size ondrelFiberSwitch, .-ondrelFiberSwitch

    .p2align 4
    .globl ondrelFiberStart
    .hidden ondrelFiberStart
    .type ondrelFiberStart, @function
ondrelFiberStart:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size ondrelFiberStart, .-ondrelFiberStart
)");

namespace coreml {

namespace {

// A thread takes a loop's units in runs of at most 1/8 of its own share: short enough that the threads which
// are running can take over the share of one that is not, long enough that claiming them costs little.
constexpr std::int64_t kPiecesPerThread = 8;
// The share words hold unit counts in 16 bits.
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
// The session spins while the machine does not count as busy (see gBusyUntilNs): a conformer layer's attention
// runs ~150-200 us of ops too small to share between its products, and with 200 us spins the product after it
// found the workers asleep and took 90-110 us on 4 threads against 37 us for one of the same size after a
// layer norm (a real-size dictation chunk: ~2.5 ms of its ~40).
constexpr auto kQuietSessionSpin = std::chrono::microseconds(1000);

// A piece of a redoable loop held up (every run of it under way stopped by the system: see takeHeldUp) runs
// again on a thread that has nothing else to do, at most this many times in all.
constexpr std::uint32_t kMostRuns = 3;
// How long the thread that finishes a loop leaves the parked work to the thread it parked from, which is waiting
// for the loop's end: long enough for a running thread to see it, short enough that one the system has stopped
// costs little.
constexpr std::int64_t kHandBackNs = 5'000;

// ParallelSessions open now, on any thread, and when the last one closed (steady clock, ns).
std::atomic<int> gSessions{0};
std::atomic<std::int64_t> gSessionEndNs{INT64_MIN / 2};

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A session counts as open for a moment after it closes: a caller that makes prediction after prediction (a
// decoder step, then the joint, then the next step) closes one and opens the next within microseconds, and
// workers that fell asleep in that gap each cost the next prediction's first loop a wake-up (~50-85 us).
constexpr std::int64_t kSessionLingerNs = 200'000;

// Until when the machine counts as busy (steady clock, ns): set for kBusyHoldNs whenever, while other programs
// crowd the cores (gCrowded), loops' callers are seen held up often (detail::HeldUpSigns), either by the pieces
// other threads had begun (a caller waited longer than its own share took, plus a wake-up's slack: a worker stopped
// by the system mid-piece) or by the system itself (its thread was switched out against its will since its last
// look). Busy, the pool spins less and the kernels share less: a spinning or sharing thread then takes a core from
// the thread that holds the prediction. Written and read by any thread. A single sign does not make it busy: on
// four quiet cores a real-size dictation chunk saw one every 20-30 ms (a worker's piece late by 0.1-1.5 ms, a
// switch to a system thread), and held for 100 ms each they kept the pool in its busy ways for 80% of the loops
// (the chunk's encoder 36 ms on 4 threads, 27 ms without).
constexpr std::int64_t kBusyHoldNs = 100'000'000;
std::atomic<std::int64_t> gBusyUntilNs{INT64_MIN / 2};
detail::HeldUpSigns gHeldUpSigns;
// Whether other programs crowd the caller's cores (detail::crowded), as the last look at the room found (or a room
// fixed in its place says): 1 or 0, or kCrowdingUnknown before a look could tell. Signs of loops held up count only
// while it is not 0. Where other programs leave more than half the cores, the loops seat no more threads than the
// cores left (roomFor), and what holds callers up is mostly the system's own doing now and then: a virtual
// machine's host stalling a CPU for tens of microseconds, a tick's switch to a system thread. Counted busy there, a
// real-size dictation chunk on eight threads kept its few-row products and short loops on the calling thread and
// its workers asleep, and its encoder took 5-10 ms longer than with the busy ways off (on a quiet machine and
// beside one or two busy programs alike). Beside four busy programs and other work (load 10), the busy ways still
// paid: the encoder ~6 ms faster than with those products shared.
constexpr int kCrowdingUnknown = -1;
std::atomic<int> gCrowded{kCrowdingUnknown};

// `now`: the steady clock read by the caller a moment before (each read costs a loop's start ~0.1-0.3 us, its
// pages pushed out of the caches by the pieces the caller ran).
bool loopsHeldUp(std::int64_t now = nowNs()) {
    return now < gBusyUntilNs.load(std::memory_order_relaxed);
}

// On a busy machine a session does not linger: a spinning worker there takes a core from the thread that holds the
// next prediction.
bool inSession(std::int64_t now) {
    return gSessions.load(std::memory_order_relaxed) > 0 ||
           (now - gSessionEndNs.load(std::memory_order_relaxed) < kSessionLingerNs && !loopsHeldUp(now));
}

// Called by a loop's caller on its own thread (no fiber switch inside) as the loop ends, at `now`.
[[gnu::noinline]] void noteLoopEnd(std::int64_t ownNs, std::int64_t waitNs, std::int64_t now) {
    // A wake-up or an interrupt on a quiet machine (a wake-up takes up to ~85 us on a virtual machine; half the
    // waits past 20 us on quiet cores were past by 20-40 us, a tenth by more than 250 us).
    constexpr std::int64_t kSlackNs = 100'000;
    constexpr std::int64_t kLookEveryNs = 500'000;   // a look at the switch count costs a system call (~1 us)
    constexpr std::int64_t kLookWithinNs = 5'000'000; // switches over a longer stretch say nothing of the loops
    thread_local std::int64_t lastLookNs = 0;
    thread_local long lastSwitches = 0;
    bool busy = waitNs > ownNs + kSlackNs;
    if (now - lastLookNs >= kLookEveryNs) {
        rusage usage{};
        if (::getrusage(RUSAGE_THREAD, &usage) == 0) {
            if (now - lastLookNs < kLookWithinNs && usage.ru_nivcsw > lastSwitches) busy = true;
            lastSwitches = usage.ru_nivcsw;
            lastLookNs = now;
        }
    }
    if (busy && gCrowded.load(std::memory_order_relaxed) != 0 && gHeldUpSigns.note(now))
        gBusyUntilNs.store(now + kBusyHoldNs, std::memory_order_relaxed);
}

// ---- Room other programs leave ----
// A loop shared by more threads than the cores other programs leave it runs at the pace of its slowest thread: one
// that shares a core with another program's busy thread gets it in turns of a few milliseconds, and every loop that
// has a piece on it waits for the turn to come back. Beside one busy program on eight cores, a real-size dictation
// chunk on eight threads took 23-27 ms against 17 ms on seven. So a loop seats only as many threads as the cores
// of the caller's CPU set that other programs leave (detail::roomLeft, detail::seatsFor), judged every
// kRoomEveryNs from the system's CPU times.
constexpr std::int64_t kRoomEveryNs = 100'000'000;
// How often a thread of the pool adds what it waited for a core to the sum (each look costs a read of ~2 us).
constexpr std::int64_t kWaitReportEveryNs = 10'000'000;
// How long a loop that seats fewer threads than its caller's is open before the threads left out take the seats held
// back: far longer than loops last, so that only pieces that wait for each other (which must all run at once) see it.
constexpr std::int64_t kHeldBackNs = 50'000'000;

// Cores the other programs leave (INT_MAX: not known yet, or nothing to go by).
std::atomic<int> gRoom{INT_MAX};
// The room as detail::fixRoom set it (negative: none set).
std::atomic<int> gFixedRoom{-1};
// What the pool's threads waited for a core in all, as they have told it (ns).
std::atomic<std::int64_t> gWaitedNs{0};

// A thread's own count of the time it waited for a core, from the system's account of it.
struct OwnWaits {
    int fd = -1;
    bool opened = false, counted = false;
    unsigned calls = 0;
    std::int64_t lastNs = INT64_MIN / 2, lastDelay = 0;
    OwnWaits() = default;
    OwnWaits(const OwnWaits&) = delete;
    OwnWaits& operator=(const OwnWaits&) = delete;
    ~OwnWaits() {
        if (fd >= 0) ::close(fd);
    }
};
thread_local OwnWaits tOwnWaits;

// Adds what the calling thread waited for a core since it last did to gWaitedNs (at most every kWaitReportEveryNs;
// the clock is read on every 16th call).
[[gnu::noinline]] void reportOwnWaits() {
    asm volatile("");
    OwnWaits& w = tOwnWaits;
    if (++w.calls % 16 != 0) return;
    const std::int64_t now = nowNs();
    if (now - w.lastNs < kWaitReportEveryNs) return;
    w.lastNs = now;
    if (!w.opened) {
        w.opened = true;
        w.fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    }
    if (w.fd < 0) return;
    // Time on a core, time waiting for one (ns), turns.
    char text[96];
    const ssize_t n = ::pread(w.fd, text, sizeof text - 1, 0);
    if (n <= 0) return;
    text[n] = '\0';
    char* end = nullptr;
    std::strtoll(text, &end, 10);
    const std::int64_t delay = std::strtoll(end, nullptr, 10);
    if (w.counted && delay > w.lastDelay) gWaitedNs.fetch_add(delay - w.lastDelay, std::memory_order_relaxed);
    w.counted = true;
    w.lastDelay = delay;
}

// The looks at the system's CPU times, taken by one loop caller at a time.
struct RoomLook {
    std::atomic<bool> looking{false};
    std::atomic<std::int64_t> atNs{INT64_MIN / 2};
    bool have = false;
    int fd = -1;
    bool opened = false;
    int cores = 0;
    std::int64_t busyTicks = 0, ownCpuNs = 0, waitedNs = 0;
    std::vector<char> text;
};
RoomLook& roomLook() {
    static RoomLook* const r = new RoomLook;
    return *r;
}

// The system's busy time on the CPUs of `cpus` (/proc/stat: user, nice, system, irq, softirq and steal), in clock
// ticks; -1 when it cannot be read.
std::int64_t busyTicks(RoomLook& r, const cpu_set_t& cpus) {
    if (!r.opened) {
        r.opened = true;
        r.fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
        const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
        r.text.resize(static_cast<std::size_t>(4096 + 160 * std::max(configured, 1L)));
    }
    if (r.fd < 0) return -1;
    std::size_t size = 0;
    for (ssize_t n; size + 1 < r.text.size() &&
                    (n = ::pread(r.fd, r.text.data() + size, r.text.size() - 1 - size, static_cast<off_t>(size))) > 0;)
        size += static_cast<std::size_t>(n);
    r.text[size] = '\0';
    std::int64_t busy = 0;
    bool any = false;
    const char* line = r.text.data();
    // The total line first, then one per CPU ("cpu3 ..."), then others.
    while ((line = std::strchr(line, '\n')) != nullptr && std::strncmp(++line, "cpu", 3) == 0) {
        char* at = nullptr;
        const long cpu = std::strtol(line + 3, &at, 10);
        if (at == line + 3 || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(static_cast<int>(cpu), &cpus)) continue;
        std::int64_t field[8] = {};
        for (auto& f : field) f = std::strtoll(at, &at, 10);
        busy += field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
        any = true;
    }
    return any ? busy : -1;
}

// Looks at the room other programs leave, if no look was taken for kRoomEveryNs; true when it took one.
bool lookAtRoom(std::int64_t now) {
    if (gFixedRoom.load(std::memory_order_relaxed) >= 0) return false;
    RoomLook& r = roomLook();
    if (now - r.atNs.load(std::memory_order_relaxed) < kRoomEveryNs || r.looking.exchange(true, std::memory_order_acquire))
        return false;
    const std::int64_t before = r.atNs.load(std::memory_order_relaxed);
    if (now - before >= kRoomEveryNs) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        timespec own{};
        const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
        const std::int64_t busy = cores > 0 ? busyTicks(r, cpus) : -1;
        const std::int64_t waited = gWaitedNs.load(std::memory_order_relaxed);
        static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
        if (busy < 0 || ticksPerSecond <= 0 || ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0) {
            r.have = false;
            gRoom.store(INT_MAX, std::memory_order_relaxed);
            gCrowded.store(kCrowdingUnknown, std::memory_order_relaxed);
        } else {
            const std::int64_t ownNs = std::int64_t{own.tv_sec} * 1'000'000'000 + own.tv_nsec;
            if (r.have && cores == r.cores) {
                const double stretch = static_cast<double>(now - before);
                const double busyCores = static_cast<double>(busy - r.busyTicks) * 1e9 / static_cast<double>(ticksPerSecond) / stretch;
                const double ownCores = static_cast<double>(ownNs - r.ownCpuNs) / stretch;
                const double waitedCores = static_cast<double>(waited - r.waitedNs) / stretch;
                gRoom.store(detail::nextRoom(gRoom.load(std::memory_order_relaxed), cores, busyCores, ownCores, waitedCores),
                            std::memory_order_relaxed);
                gCrowded.store(detail::crowded(cores, busyCores, ownCores, waitedCores), std::memory_order_relaxed);
            }
            r.have = true;
            r.cores = cores;
            r.busyTicks = busy;
            r.ownCpuNs = ownNs;
            r.waitedNs = waited;
        }
        r.atNs.store(now, std::memory_order_relaxed);
    }
    r.looking.store(false, std::memory_order_release);
    return true;
}

// Threads a loop of `threads` seats now.
int roomFor(int threads) {
    const int fixed = gFixedRoom.load(std::memory_order_relaxed);
    return detail::seatsFor(fixed >= 0 ? fixed : gRoom.load(std::memory_order_relaxed), threads);
}

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
              nullptr, 0);
}

// As futexWait, for at most `ns` nanoseconds.
void futexWaitFor(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::int64_t ns) {
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &timeout,
              nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word, int count) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr,
              0);
}

// ---- Carried work ----
// A prediction runs on a fiber: a stack of its own that any thread may continue. When a loop that allows it has
// no pieces left to claim but some still running, the fiber parks at the loop (its thread goes back to its own
// stack and helps as any worker does), and the thread that finishes the loop's last piece switches to the fiber
// and carries the prediction on. The caller (asleep or preempted on a busy machine when the loop ends) then costs
// the next op nothing.

class Pool;

// What a thread holds for the work it runs and that carried work takes along from thread to thread: the OpenMP
// team size, whether it is inside a piece (parallelThreads), the memory budget's scope and label, and the pool
// its loops go to (null: the shared one; see OwnWorkers).
struct ThreadContext {
    int ompThreads = 1;
    bool insidePiece = false;
    MemoryBudget::ThreadContext budget;
    Pool* pool = nullptr;
    const std::atomic<int>* followed = nullptr; // FollowThreadCount
};

struct Fiber;
bool carryOnHere(Pool& pool, Fiber& f, std::uint32_t epoch, std::uint32_t total);
bool takenAt(Pool& pool, Fiber& f, std::uint32_t epoch);

// A thread's own stack while it runs a fiber: where the fiber switches back to when it parks or ends.
struct Home {
    void* sp = nullptr;
    Fiber* running = nullptr;
    Fiber* awaiting = nullptr; // parked from this thread, which waits to carry it on itself
#ifdef ONDREL_FIBER_TSAN
    void* tsan = nullptr;
#endif
#ifdef ONDREL_FIBER_ASAN
    void* fakeStack = nullptr;
#endif
};

thread_local Home tHome;
thread_local bool tInsidePiece = false;
thread_local Pool* tOwnPool = nullptr;
thread_local const std::atomic<int>* tFollowed = nullptr;

// Code on a fiber may be on another thread after a park: these are read through calls the compiler cannot see
// into, so that no thread-local address computed before a park is used after it.
[[gnu::noinline]] Home& home() {
    asm volatile("");
    return tHome;
}
[[gnu::noinline]] bool& insidePiece() {
    asm volatile("");
    return tInsidePiece;
}
[[gnu::noinline]] Pool*& ownPool() {
    asm volatile("");
    return tOwnPool;
}
[[gnu::noinline]] const std::atomic<int>*& followed() {
    asm volatile("");
    return tFollowed;
}

// Sets the calling thread's context to `to`; returns the one it had.
ThreadContext swapThreadContext(const ThreadContext& to) {
    ThreadContext had;
    had.ompThreads = omp_get_max_threads();
    if (had.ompThreads != to.ompThreads) omp_set_num_threads(to.ompThreads);
    bool& inside = insidePiece();
    had.insidePiece = inside;
    inside = to.insidePiece;
    had.budget = MemoryBudget::swapThread(to.budget);
    Pool*& own = ownPool();
    had.pool = own;
    own = to.pool;
    const std::atomic<int>*& follow = followed();
    had.followed = follow;
    follow = to.followed;
    return had;
}

ThreadContext currentThreadContext() {
    ThreadContext c;
    c.ompThreads = omp_get_max_threads();
    c.insidePiece = insidePiece();
    c.budget = MemoryBudget::thisThread();
    c.pool = ownPool();
    c.followed = followed();
    return c;
}

enum class FiberExit { parked, finished };

// Fiber::finished.
constexpr std::uint32_t kFiberRunning = 0, kFiberFinished = 1, kOwnerAsleep = 2;

struct Fiber {
    void* sp = nullptr; // while it is not running
    char* stack = nullptr;
    std::size_t stackBytes = 0;
    void (*work)(void*) = nullptr;
    void* workBody = nullptr;
    std::exception_ptr error;
    ThreadContext context; // the work's, while it is not running
    Home* home = nullptr;  // of the thread running it
    FiberExit exit = FiberExit::parked;
    // Where it parks: stored into *parkedSlot once it has left its thread; the thread that brings *doneWord to
    // doneTotal takes it from there and runs it.
    std::atomic<Fiber*>* parkedSlot = nullptr;
    const std::atomic<std::uint32_t>* doneWord = nullptr;
    std::uint32_t doneTotal = 0;
    Pool* parkedPool = nullptr;
    std::uint32_t parkedEpoch = 0;
    // Set to kFiberFinished by the thread it ends on, after it has left that thread's stack; the Fiber may then
    // end. The thread that started it marks it kOwnerAsleep before it sleeps on it, so that only then does the
    // end cost a wake.
    std::atomic<std::uint32_t> finished{kFiberRunning};
#ifdef ONDREL_FIBER_TSAN
    void* tsan = nullptr;
#endif
#ifdef ONDREL_FIBER_ASAN
    void* fakeStack = nullptr;
    const void* homeBottom = nullptr;
    std::size_t homeBytes = 0;
#endif
};

// Runs fiber `f` on this thread (from the thread's own stack) until it parks or ends; runs it again at once if
// its loop ended before it could be found parked.
void runFiber(Fiber& f) {
    Home& h = home();
    for (;;) {
        const ThreadContext mine = swapThreadContext(f.context);
        h.running = &f;
        f.home = &h;
#ifdef ONDREL_FIBER_TSAN
        h.tsan = __tsan_get_current_fiber();
        __tsan_switch_to_fiber(f.tsan, 0);
#endif
#ifdef ONDREL_FIBER_ASAN
        __sanitizer_start_switch_fiber(&h.fakeStack, f.stack, f.stackBytes);
#endif
        ondrelFiberSwitch(&h.sp, f.sp);
#ifdef ONDREL_FIBER_ASAN
        __sanitizer_finish_switch_fiber(h.fakeStack, nullptr, nullptr);
#endif
        h.running = nullptr;
        f.context = swapThreadContext(mine);
        if (f.exit == FiberExit::finished) {
            // After this exchange the fiber's owner may end it; the wake only names the word's address.
            std::atomic<std::uint32_t>* const word = &f.finished;
            if (word->exchange(kFiberFinished, std::memory_order_acq_rel) == kOwnerAsleep)
                ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
            return;
        }
        // Once it is in the slot another thread may run it: read what is needed first.
        std::atomic<Fiber*>* const slot = f.parkedSlot;
        const std::atomic<std::uint32_t>* const done = f.doneWord;
        const std::uint32_t total = f.doneTotal;
        Pool* const pool = f.parkedPool;
        const std::uint32_t epoch = f.parkedEpoch;
        slot->store(&f, std::memory_order_seq_cst);
        if (done->load(std::memory_order_seq_cst) == total) {
            Fiber* expected = &f;
            if (slot->compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel) && takenAt(*pool, f, epoch))
                continue;
            return;
        }
        // This thread helps with the loop and waits a little for its end, to carry the work on itself (its caches
        // hold what the work touches next); else the thread that finishes the loop does.
        if (!carryOnHere(*pool, f, epoch, total)) return;
    }
}

// On fiber `f`: back to the stack of the thread running it, which parks or ends it. Returns when a thread runs
// the fiber again.
void leaveFiber(Fiber& f, FiberExit exit) {
    f.exit = exit;
    Home& h = *f.home;
#ifdef ONDREL_FIBER_TSAN
    __tsan_switch_to_fiber(h.tsan, 0);
#endif
#ifdef ONDREL_FIBER_ASAN
    __sanitizer_start_switch_fiber(exit == FiberExit::finished ? nullptr : &f.fakeStack, f.homeBottom, f.homeBytes);
#endif
    ondrelFiberSwitch(&f.sp, h.sp);
#ifdef ONDREL_FIBER_ASAN
    __sanitizer_finish_switch_fiber(f.fakeStack, &f.homeBottom, &f.homeBytes);
#endif
}

[[noreturn]] void fiberMain(Fiber* f) {
#ifdef ONDREL_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &f->homeBottom, &f->homeBytes);
#endif
    try {
        f->work(f->workBody);
    } catch (...) {
        f->error = std::current_exception();
    }
    leaveFiber(*f, FiberExit::finished);
    std::abort(); // never run again
}

// Fiber stacks, kept for the next prediction: mapped once (the pages a prediction touched stay), with a guard
// page below.
constexpr std::size_t kFiberStackBytes = 8u << 20;
constexpr std::size_t kGuardBytes = 4096;
constexpr std::size_t kStacksKept = 8;

class FiberStacks {
public:
    // A stack's lowest usable byte (kFiberStackBytes of them), or null when none can be mapped.
    char* take() {
        {
            const std::lock_guard guard(lock_);
            if (!free_.empty()) {
                char* s = free_.back();
                free_.pop_back();
                return s;
            }
        }
        void* p = ::mmap(nullptr, kFiberStackBytes + kGuardBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        ::mprotect(p, kGuardBytes, PROT_NONE);
        return static_cast<char*>(p) + kGuardBytes;
    }
    void give(char* s) {
        {
            const std::lock_guard guard(lock_);
            if (free_.size() < kStacksKept) {
                free_.push_back(s);
                return;
            }
        }
        ::munmap(s - kGuardBytes, kFiberStackBytes + kGuardBytes);
    }

private:
    std::mutex lock_;
    std::vector<char*> free_;
};

FiberStacks& fiberStacks() {
    static FiberStacks* const s = new FiberStacks;
    return *s;
}

// Lays out a new stack for `f` so that the first switch to it enters fiberMain(f).
void prepareStack(Fiber& f) {
#ifdef ONDREL_FIBER_ASAN
    __asan_unpoison_memory_region(f.stack, f.stackBytes); // frames a fiber before left on a stack kept
#endif
    const auto top = (reinterpret_cast<std::uintptr_t>(f.stack) + f.stackBytes) & ~std::uintptr_t{15};
    // The return slot, with the stack 16-byte aligned above it (as at a call), then the six registers and the
    // control words ondrelFiberSwitch takes off.
    auto* const ret = reinterpret_cast<std::uint64_t*>(top - 24);
    ret[0] = reinterpret_cast<std::uint64_t>(&ondrelFiberStart);
    ret[1] = ret[2] = 0;
    ret[-1] = 0;                                               // rbp: the end of the frame chain
    ret[-2] = 0;                                               // rbx
    ret[-3] = reinterpret_cast<std::uint64_t>(&f);             // r12: the argument
    ret[-4] = reinterpret_cast<std::uint64_t>(&fiberMain);     // r13: the function
    ret[-5] = ret[-6] = 0;                                     // r14, r15
    std::uint16_t controlWord = 0;
    asm volatile("fnstcw %0" : "=m"(controlWord));
    auto* const controls = reinterpret_cast<std::uint32_t*>(ret - 7);
    controls[0] = _mm_getcsr();
    controls[1] = controlWord;
    f.sp = ret - 7;
}

// Spins until ready() or the time is up (the longer limit while a ParallelSession is open, looked at as it
// goes, so a spin begun in a session ends soon after it), counted from `startNs` (the steady clock); true when ready.
template <class Ready>
bool spinFor(std::chrono::microseconds limit, std::chrono::microseconds sessionLimit, Ready ready,
             std::int64_t startNs = nowNs()) {
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            _mm_pause();
        }
        const std::int64_t now = nowNs();
        const std::chrono::microseconds spin =
            !inSession(now) ? limit : loopsHeldUp(now) ? sessionLimit : std::max(sessionLimit, kQuietSessionSpin);
        if (now - startNs >= std::chrono::nanoseconds(spin).count()) return ready();
    }
}

// Loops are numbered across all pools (never 0, the number no loop has yet), so a run slot's tag names one loop
// of one pool.
std::atomic<std::uint32_t> gEpochs{0};
std::uint32_t nextEpoch() {
    std::uint32_t epoch = gEpochs.fetch_add(1, std::memory_order_relaxed) + 1;
    while (epoch == 0)
        epoch = gEpochs.fetch_add(1, std::memory_order_relaxed) + 1;
    return epoch;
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
// A loop's units are handed out in contiguous shares, one per thread that takes part: share s holds the units
// [front, back), as epoch (32 bits) | front (16) | back (16). Its thread takes runs from the front; a thread
// whose own share is empty takes from the back of another's. So a thread runs the same units on every call of a
// loop of the same shape (the weight panels it read last time are still in its L2), and the threads that finish
// first take over the end of a late one's share instead of all of them drawing from one counter.
constexpr std::uint64_t frontOf(std::uint64_t v) {
    return (v >> 16) & 0xFFFF;
}
constexpr std::uint64_t backOf(std::uint64_t v) {
    return v & 0xFFFF;
}
// Most shares of a loop; threads past this many take from the back of the others' shares only.
constexpr int kMostShares = 64;

// The seats word (epoch | seats taken | seats) marks in its seat count a loop that seats as many workers as its
// caller's thread count allows: a worker that finds no seat there is one more than the caller wants.
constexpr std::uint64_t kSeatsOfAllThreads = 0x8000;


// A piece's state, by the use (generation) of its loop's state that wrote it last, so that a new loop need not
// clear it (the lines were last written by the threads that ran the pieces).
struct alignas(64) RedoPiece {
    std::atomic<std::uint32_t> won{0};    // the generation in which a run was kept (its thread publishes it)
    std::atomic<std::uint64_t> runs{0};   // generation << 32 | runs begun
};

// The runs of a loop whose time between steps sets when a run counts as stopped: the first few kept.
constexpr std::int64_t kTimedRuns = 8;
// A run counts as stopped by the system once it has taken no step for this many of the shortest steps of the
// loop's timed runs (the shortest: a timed run the system stopped for a while must not raise it) plus a margin
// for the spread of a quiet machine (a page fault, an interrupt).
constexpr std::int64_t kStoppedSteps = 4;
constexpr std::int64_t kStoppedMarginNs = 5'000;
// How often a waiting thread looks for stopped runs: each look reads the line of every thread that runs pieces.
constexpr std::int64_t kLookEveryNs = 2'000;
// The shortest sleep of the thread that watches a redoable loop between its looks.
constexpr std::int64_t kWatchFloorNs = 10'000;

// The piece each thread that runs redoable pieces is on (its latest claim or run), as loop epoch << 32 | piece,
// and the steps its runs have taken: a look for held-up pieces asks these few threads rather than every
// piece. A thread gives its slot back when it ends; one that finds none free runs pieces that cannot be found
// held up.
constexpr int kRunSlots = 64;
struct alignas(64) RunSlot {
    std::atomic<std::uint64_t> piece{0};
    std::atomic<std::uint32_t> beats{0};
};
RunSlot gRunSlots[kRunSlots];
std::atomic<int> gRunSlotsUsed{0}; // slots ever taken: the lower ones

struct FreeRunSlots {
    std::mutex lock;
    std::vector<int> slots;
};
FreeRunSlots& freeRunSlots() {
    static FreeRunSlots* const f = new FreeRunSlots; // never destroyed: threads give slots back as the process ends
    return *f;
}

// What a thread that looks for held-up pieces saw of each slot last, and when.
struct SlotSeen {
    std::uint64_t piece = 0;
    std::uint32_t beats = 0;
    std::int64_t atNs = 0;
};
struct Looker {
    int slot = -1; // its own run slot (kRunSlots: none was free)
    std::int64_t lastLookNs = 0;
    SlotSeen seen[kRunSlots];

    Looker() = default;
    Looker(const Looker&) = delete;
    Looker& operator=(const Looker&) = delete;
    ~Looker() {
        if (slot < 0 || slot >= kRunSlots) return;
        gRunSlots[slot].piece.store(0, std::memory_order_release);
        FreeRunSlots& f = freeRunSlots();
        const std::lock_guard guard(f.lock);
        f.slots.push_back(slot);
    }
};
thread_local Looker tLooker;

// The calling thread's state for runs and looks. Read through a call the compiler cannot see into, as home() is.
[[gnu::noinline]] Looker& looker() {
    asm volatile("");
    return tLooker;
}

// The share of a loop the calling thread takes first: a worker's number in its pool (1, 2, ...), 0 for any other
// thread (a loop's caller). Read through a call the compiler cannot see into, as home() is.
thread_local int tShareIndex = 0;
[[gnu::noinline]] int& shareIndex() {
    asm volatile("");
    return tShareIndex;
}

// The calling thread's run slot, or null when none was free.
RunSlot* runSlot() {
    Looker& l = looker();
    if (l.slot < 0) {
        FreeRunSlots& f = freeRunSlots();
        {
            const std::lock_guard guard(f.lock);
            if (!f.slots.empty()) {
                l.slot = f.slots.back();
                f.slots.pop_back();
            }
        }
        if (l.slot < 0) {
            const int s = gRunSlotsUsed.fetch_add(1, std::memory_order_relaxed);
            l.slot = s < kRunSlots ? s : kRunSlots;
        }
    }
    return l.slot < kRunSlots ? &gRunSlots[l.slot] : nullptr;
}

// A redoable loop's state, shared by the threads that run its pieces. A thread that joins the loop counts itself
// a user and may stay one after the loop has returned (a run stopped by the system, finishing a piece another
// thread has kept); the last user to leave drops the loop's piece function (and what it holds), and the state
// is then free for a later loop.
struct RedoLoop {
    std::atomic<int> users{0};
    std::atomic<bool> free{true};
    std::int64_t pieces = 0, scratchFloats = 0;
    std::vector<float> inputs;
    RedoablePiece run;
    // Called by the thread whose run is kept, before the piece counts as done, so always before the loop returns.
    detail::PublishBody publish = nullptr;
    void* publishBody = nullptr;
    std::unique_ptr<RedoPiece[]> piece;
    std::int64_t capacity = 0;
    std::uint32_t generation = 0; // this use of the state (never 0)
    std::uint32_t epoch = 0;      // the pool's loop it is
    // Apart from the fields above, which the runs read throughout: these change as pieces end.
    // The shortest time per step of the first runs kept, and their count.
    alignas(64) std::atomic<std::int64_t> stepNs{0}, kept{0};
    alignas(64) std::atomic<bool> failed{false};
    std::mutex failureLock;
    std::exception_ptr failure;

    void leave() {
        if (users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            run = nullptr;
            free.store(true, std::memory_order_release);
        }
    }

    // How long a run must take no step to count as stopped; 0 before the loop has a run to scale it by.
    std::int64_t stoppedNs() const {
        if (kept.load(std::memory_order_acquire) == 0) return 0;
        const std::int64_t shortest = stepNs.load(std::memory_order_relaxed);
        return shortest == INT64_MAX ? 0 : kStoppedSteps * shortest + kStoppedMarginNs;
    }

    // A piece held up, taken for another run (its start time set); -1 when there is none. A piece is held up
    // when every run of it under way has taken no step for a while (its thread stopped by the system).
    std::int64_t takeHeldUp() {
        Looker& me = looker();
        const std::int64_t now = nowNs();
        if (now - me.lastLookNs < kLookEveryNs) return -1;
        me.lastLookNs = now;
        const std::int64_t stoppedAfter = stoppedNs();
        if (stoppedAfter == 0) return -1;
        // The pieces of this loop under way, and whether every run of each has stopped.
        struct Found {
            std::int64_t piece;
            bool stopped;
        };
        Found found[kRunSlots];
        int count = 0;
        const int used = std::min(gRunSlotsUsed.load(std::memory_order_acquire), kRunSlots);
        for (int s = 0; s < used; ++s) {
            const std::uint64_t tag = gRunSlots[s].piece.load(std::memory_order_acquire);
            if ((tag >> 32) != epoch) continue;
            const auto p = static_cast<std::int64_t>(tag & 0xFFFFFFFFu);
            if (p >= pieces || piece[static_cast<std::size_t>(p)].won.load(std::memory_order_relaxed) == generation)
                continue;
            const std::uint32_t beats = gRunSlots[s].beats.load(std::memory_order_relaxed);
            SlotSeen& seen = me.seen[s];
            bool stopped = false;
            if (seen.piece != tag || seen.beats != beats) seen = {tag, beats, now};
            else stopped = now - seen.atNs >= stoppedAfter;
            int f = 0;
            while (f < count && found[f].piece != p) ++f;
            if (f == count) found[count++] = {p, stopped};
            else found[f].stopped = found[f].stopped && stopped;
        }
        const std::uint64_t begun = std::uint64_t{generation} << 32;
        for (int f = 0; f < count; ++f) {
            if (!found[f].stopped) continue;
            RedoPiece& c = piece[static_cast<std::size_t>(found[f].piece)];
            std::uint64_t runs = c.runs.load(std::memory_order_acquire);
            if ((runs >> 32) != generation) continue;
            while (runs - begun < kMostRuns)
                if (c.runs.compare_exchange_weak(runs, runs + 1, std::memory_order_relaxed)) return found[f].piece;
        }
        return -1;
    }
};

// ---- Reading ahead ----
// How much of its share of the next loop's memory a thread reads ahead: as much as a core's 1 MB L2 holds (what
// the thread works on meanwhile is small, and the products stream their weights through once). A streaming
// chunk's encoder on 4 threads took ~1% longer with 512 KB, ~2% with 256 KB; 2 MB gained nothing more.
constexpr std::int64_t kReadAheadBytes = 1 << 20;
// A worker reads ahead this much at a time between its looks for a new loop.
constexpr std::int64_t kReadAheadStepBytes = 2048;

// Share s of `units` units among `shares` shares: [front, back), as even as the units allow, the longer ones first.
std::pair<std::int64_t, std::int64_t> shareBounds(std::int64_t units, std::int64_t shares, std::int64_t s) {
    const std::int64_t each = units / shares, extra = units % shares;
    const std::int64_t front = s * each + std::min(s, extra);
    return {front, front + each + (s < extra ? 1 : 0)};
}

// What a loop reads, as the pool keeps it for the loop before it, and that next loop's own entry (found once by its
// key, then through this one while the loops keep their order).
struct LoopMemory {
    UnitMemory runs[kMostUnitMemoryRuns];
    int runCount = 0;
    std::int64_t units = 0;
    std::int64_t shares = 0;
    const void* nextKey = nullptr;
    LoopMemory* next = nullptr;
};

// A reading thread's part of the memory read ahead, and how far it has got (a worker's, on its own stack).
struct AheadSpan {
    const char* at = nullptr;
    std::int64_t bytes = 0;
};
struct AheadState {
    const void* pool = nullptr;
    std::uint32_t version = 0;
    AheadSpan spans[kMostUnitMemoryRuns];
    int count = 0, next = 0;
};
thread_local AheadState tAhead;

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

// A lane worker's seat: its state (kLane*), its part of the work posted, and what that part threw.
constexpr std::uint32_t kLaneIdle = 0, kLanePosted = 1, kLaneRunning = 2, kLaneDone = 3;
struct alignas(64) LaneSeat {
    std::atomic<std::uint32_t> state{kLaneIdle};
    std::atomic<bool> waiting{false}; // its poster is asleep until it is done
    std::int64_t begin = 0, end = 0;
    std::exception_ptr error;
};

class Pool {
public:
    // False when another thread is using the workers (the loop then runs on its caller alone).
    // The loop's [0, count) is cut into `units` units of `unitLength` (the last may be shorter); a thread takes
    // at most `runUnits` of them at a time from its own share.
    bool run(std::int64_t count, std::int64_t unitLength, std::int64_t units, std::int64_t runUnits, int threads,
             detail::RangeBody body, void* context, bool handOn, const UnitMemory* memory, int memoryRuns) {
        closeLane();
        finishDetached();
        const Hold hold(*this);
        if (!hold.held) return false;
        // A described loop is known by the first memory it reads.
        const void* key = nullptr;
        for (int r = 0; r < memoryRuns && key == nullptr; ++r) key = memory[r].base;
        if (key == nullptr || unitLength != 1) {
            runLocked(count, unitLength, units, runUnits, threads, body, context, nullptr, handOn, false);
            return true;
        }
        if (nextLoop_.size() >= kMostLoopsKept) {
            nextLoop_.clear();
            lastLoop_ = nullptr;
        }
        // This loop is the one that follows the loop before it; what was read ahead for it is in the caches now.
        // Its entry is the one the loop before was followed by last time, unless the order changed: a look-up in the
        // map costs a product's start ~0.4 us (its buckets and nodes pushed out of the caches by the caller's share of
        // the panels).
        LoopMemory* const before = std::exchange(lastLoop_, nullptr);
        LoopMemory& loop = before != nullptr && before->nextKey == key ? *before->next : nextLoop_[key];
        if (before != nullptr) {
            before->runCount = std::min(memoryRuns, kMostUnitMemoryRuns);
            std::copy(memory, memory + before->runCount, before->runs);
            before->units = units;
            before->shares = std::min<std::int64_t>({units, threads, kMostShares});
            before->nextKey = key;
            before->next = &loop;
        }
        // The loop after this one is posted as this one starts: the workers that run out of its pieces read their
        // shares of the next one at once, and so does the caller while it waits for the last pieces (a product
        // that follows another at once gets its read-ahead in the first one's tail). Posted after the loop
        // instead, a streaming chunk's encoder took 1.2-1.6% longer on 4 threads.
        const std::int64_t now = nowNs();
        const bool ahead = loop.runCount > 0 && !loopsHeldUp(now);
        if (ahead) postReadAhead(&loop);
        else if (aheadRuns_.load(std::memory_order_relaxed) != 0) postReadAhead(nullptr);
        runLocked(count, unitLength, units, runUnits, threads, body, context, nullptr, handOn, ahead, now);
        lastLoop_ = &loop;
        return true;
    }

    // As run, for a redoable loop: false (nothing called) when another thread is using the workers.
    bool runRedoable(std::int64_t pieces, int threads, std::int64_t inputFloats, detail::FillBody fill,
                     void* fillBody, std::int64_t scratchFloats, RedoablePiece& body, detail::PublishBody publish,
                     void* publishBody) {
        closeLane();
        finishDetached();
        const Hold hold(*this);
        if (!hold.held) return false;
        RedoLoop& loop = freeRedoLoop(pieces);
        loop.pieces = pieces;
        loop.scratchFloats = scratchFloats;
        loop.inputs.resize(static_cast<std::size_t>(inputFloats));
        loop.run = std::move(body);
        loop.publish = publish;
        loop.publishBody = publishBody;
        loop.stepNs.store(INT64_MAX, std::memory_order_relaxed);
        loop.kept.store(0, std::memory_order_relaxed);
        loop.failed.store(false, std::memory_order_relaxed);
        loop.failure = nullptr;
        struct Leave {
            RedoLoop& loop;
            ~Leave() { loop.leave(); }
        } leave{loop};
        fill(fillBody, loop.inputs.data());
        runLocked(pieces, 1, pieces, 1, threads, nullptr, nullptr, &loop, true, false);
        if (loop.failure) std::rethrow_exception(loop.failure);
        return true;
    }

    // Publishes a loop as runLocked does, for the workers alone, and returns: the pool stays held until the loop's
    // last piece is done, by whichever thread does it (endDetached), which then sets `state`. False (nothing
    // started) when another thread is using the workers or there are none to take it.
    bool startDetached(std::int64_t count, std::int64_t unitLength, std::int64_t units, std::int64_t runUnits, int threads,
                       detail::RangeBody body, void* context, std::atomic<std::uint32_t>& state,
                       std::atomic<std::uint32_t>& epochOut, bool lane) {
        closeLane();
        finishDetached();
        if (busy_.exchange(true, std::memory_order_acquire)) return false;
        addWorkers(threads - 1);
        const int seated = roomFor(threads);
        // The lane's workers: the last of the caller's threads, kept out of the loop's seats and shares.
        const int laneWorkers = lane && threads >= DetachedLoop::kLaneThreads && static_cast<int>(workers_) >= threads - 1
                                    ? DetachedLoop::kLaneWorkers : 0;
        const int helpers = static_cast<int>(std::min<std::int64_t>(
            {seated - 1 - laneWorkers, units, static_cast<std::int64_t>(workers_) - laneWorkers}));
        if (helpers <= 0) {
            busy_.store(false, std::memory_order_release);
            return false;
        }
        // What is posted to be read ahead stays: the loop the caller starts next (the workers read their shares of
        // it once out of this loop's pieces).
        const std::int64_t shares = std::min<std::int64_t>({units, helpers, kMostShares});
        const std::uint32_t epoch = nextEpoch();
        redo_.store(nullptr, std::memory_order_relaxed);
        // Beyond the room, the workers left out sleep.
        const std::uint64_t seats =
            static_cast<std::uint64_t>(helpers) | (seated < threads && helpers == seated - 1 - laneWorkers ? kSeatsOfAllThreads : 0);
        setLoop(epoch, count, unitLength, units, runUnits, shares, seats, 0, body, context);
        epochOut.store(epoch, std::memory_order_relaxed);
        if (laneWorkers > 0) {
            laneFirst_.store(threads - laneWorkers, std::memory_order_relaxed);
            laneWorkers_.store(laneWorkers, std::memory_order_relaxed);
            laneEpoch_.store(epoch, std::memory_order_release);
        }
        state.store(DetachedLoop::kRunning, std::memory_order_release);
        detachedState_ = &state;
        detachedEpoch_.store(epoch, std::memory_order_relaxed);
        job_.store(epoch, std::memory_order_release);
        published_.store(epoch, std::memory_order_seq_cst);
        const int asleep = sleepers_.load(std::memory_order_seq_cst);
        const int toWake = std::min(asleep, helpers - (static_cast<int>(workers_) - asleep));
        if (toWake > 0) futexWake(published_, toWake);
        return true;
    }

    // Runs pieces of detached loop `epoch` while there are any, then waits until ended() (which the loop's end
    // makes true).
    template <class Ended>
    void awaitDetached(std::uint32_t epoch, Ended ended) {
        if (ended()) return;
        RedoLoop* joined = nullptr;
        runPieces(epoch, joined); // claims only pieces of that loop
        if (spinFor(kCallerSpin, kSessionCallerSpin, ended)) return;
        for (;;) {
            detachedSleepers_.fetch_add(1, std::memory_order_seq_cst);
            const std::uint32_t ends = detachedEnds_.load(std::memory_order_seq_cst);
            if (!ended()) futexWait(detachedEnds_, ends);
            detachedSleepers_.fetch_sub(1, std::memory_order_relaxed);
            if (ended()) return;
        }
    }

    // Closes the lane (that of detached loop `epoch` only, when not 0): its worker leaves once done with what it runs.
    void closeLane(std::uint32_t epoch = 0) {
        std::uint32_t open = laneEpoch_.load(std::memory_order_relaxed);
        if (open != 0 && (epoch == 0 || open == epoch)) laneEpoch_.compare_exchange_strong(open, 0, std::memory_order_acq_rel);
    }

    bool laneOpen() const {
        return laneEpoch_.load(std::memory_order_relaxed) != 0;
    }

    // runBesideLane's hand-over: false (nothing run) when no lane is open or another thread is using it.
    bool runBesideLane(std::int64_t count, detail::RangeBody body, void* context) {
        if (laneEpoch_.load(std::memory_order_acquire) == 0 || loopsHeldUp()) return false;
        if (lanePosting_.exchange(true, std::memory_order_acquire)) return false;
        struct Release {
            std::atomic<bool>& posting;
            ~Release() { posting.store(false, std::memory_order_release); }
        } const release{lanePosting_};
        // Part 0 is the caller's, part s + 1 seat s's.
        const int seats = laneWorkers_.load(std::memory_order_relaxed), parts = seats + 1;
        const auto bound = [&](int part) { return count * part / parts; };
        laneBody_ = body;
        laneContext_ = context;
        for (int seat = 0; seat < seats; ++seat) {
            LaneSeat& l = laneSeats_[seat];
            l.begin = bound(seat + 1);
            l.end = bound(seat + 2);
            l.error = nullptr;
            l.state.store(kLanePosted, std::memory_order_release);
        }
        std::exception_ptr first;
        try {
            body(context, 0, bound(1));
        } catch (...) {
            first = std::current_exception();
        }
        // A part not taken is run here (its worker is elsewhere: asleep, in a loop's pieces, or stopped by the
        // system); one taken is waited for.
        for (int seat = 0; seat < seats; ++seat) {
            LaneSeat& l = laneSeats_[seat];
            std::uint32_t posted = kLanePosted;
            if (l.state.compare_exchange_strong(posted, kLaneIdle, std::memory_order_acq_rel)) {
                if (first) continue;
                try {
                    body(context, l.begin, l.end);
                } catch (...) {
                    first = std::current_exception();
                }
                continue;
            }
            const auto done = [&] { return l.state.load(std::memory_order_acquire) == kLaneDone; };
            if (!spinFor(kCallerSpin, kSessionCallerSpin, done)) {
                l.waiting.store(true, std::memory_order_seq_cst);
                for (std::uint32_t v; (v = l.state.load(std::memory_order_seq_cst)) != kLaneDone;) futexWait(l.state, v);
                l.waiting.store(false, std::memory_order_relaxed);
            }
            if (!first) first = std::move(l.error);
            l.error = nullptr;
            l.state.store(kLaneIdle, std::memory_order_release);
        }
        if (first) std::rethrow_exception(first);
        return true;
    }

    // Helps with the pool's loops (as a worker does, in a seat a worker left free) until `finished` is set: what a
    // thread does whose carried work has parked. Sleeps once its spin finds no new loop.
    void helpUntil(std::atomic<std::uint32_t>& finished) {
        std::uint32_t seen = published_.load(std::memory_order_acquire) - 1; // the loop open now counts as new
        const auto done = [&] { return finished.load(std::memory_order_acquire) == kFiberFinished; };
        const auto ready = [&] {
            if (done() || published_.load(std::memory_order_acquire) != seen) return true;
            readAheadStep();
            return false;
        };
        while (!done()) {
            if (!spinFor(kWorkerSpin, kSessionWorkerSpin, ready)) {
                std::uint32_t running = kFiberRunning;
                if (finished.compare_exchange_strong(running, kOwnerAsleep, std::memory_order_acq_rel) ||
                    running == kOwnerAsleep)
                    futexWait(finished, kOwnerAsleep);
                continue;
            }
            if (done()) return;
            seen = published_.load(std::memory_order_acquire);
            Seat seat = takeSeat(seen);
            // One more than a loop that holds seats back wants: it rests as such a worker does, but on its work's
            // end.
            if (seat == Seat::spare &&
                restForHeldBack(seen, finished, kOwnerAsleep, [&] {
                    std::uint32_t running = kFiberRunning;
                    return !finished.compare_exchange_strong(running, kOwnerAsleep, std::memory_order_acq_rel) &&
                           running != kOwnerAsleep;
                }))
                seat = Seat::taken;
            if (seat != Seat::taken) continue;
            RedoLoop* joined = nullptr;
            runPieces(seen, joined);
            if (joined) stayWithRedoable(*joined, seen);
        }
    }

private:
    // The pool for one caller's loop at a time: a loop's caller may be carried work that parks at it and goes on
    // on another thread, so this is a flag rather than a lock owned by a thread.
    struct Hold {
        explicit Hold(Pool& p) : pool(p), held(!p.busy_.exchange(true, std::memory_order_acquire)) {}
        ~Hold() {
            if (held) pool.busy_.store(false, std::memory_order_release);
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        Pool& pool;
        const bool held;
    };

    // A loop started detached holds the workers until its end: a loop about to start waits for that, running pieces
    // of it, rather than go to its caller alone.
    void finishDetached() {
        const std::uint32_t epoch = detachedEpoch_.load(std::memory_order_acquire);
        if (epoch != 0)
            awaitDetached(epoch, [&] { return detachedEpoch_.load(std::memory_order_acquire) != epoch; });
    }

    // The end of detached loop `epoch`, by the thread that finished its last piece: its starter's state is set
    // (not touched after: the starter may go on at once), then the pool let go.
    void endDetached(std::uint32_t epoch) {
        std::atomic<std::uint32_t>* const state = detachedState_;
        detachedState_ = nullptr;
        state->store(failed_.load(std::memory_order_relaxed) ? DetachedLoop::kFailed : DetachedLoop::kEnded,
                     std::memory_order_release);
        busy_.store(false, std::memory_order_release);
        detachedEpoch_.compare_exchange_strong(epoch, 0, std::memory_order_acq_rel);
        detachedEnds_.fetch_add(1, std::memory_order_seq_cst);
        if (detachedSleepers_.load(std::memory_order_seq_cst) > 0) futexWake(detachedEnds_, INT_MAX);
    }

    // Runs the fiber parked at the loop just finished, if there is one: unless the thread it parked from is
    // waiting to run it (this thread, or another that takes it within a moment).
    void resumeParked(std::uint32_t epoch) {
        Fiber* const f = parked_.load(std::memory_order_seq_cst);
        if (f == nullptr || home().awaiting == f) return;
        if (awaited_.load(std::memory_order_seq_cst) == f) {
            const std::int64_t until = nowNs() + kHandBackNs;
            while (parked_.load(std::memory_order_acquire) == f && nowNs() < until) _mm_pause();
        }
        if (Fiber* const g = parked_.exchange(nullptr, std::memory_order_acq_rel); g && takenAt(*g, epoch)) runFiber(*g);
    }

public:
    // The thread that fiber `f` parked from at loop `epoch` (of `total` pieces): takes a seat in the loop, then
    // waits for its end (running again pieces held up); true when it has taken the fiber back, its loop done.
    // Another thread may run the fiber meanwhile: `f` is only compared until it is taken.
    bool carryOnHere(Fiber& f, std::uint32_t epoch, std::uint32_t total) {
        const Seat seat = takeSeat(epoch);
        // One more than a loop that holds seats back wants: the thread that finishes the loop carries the work on.
        if (seat == Seat::spare && holdsBack(epoch)) return false;
        Home& h = home();
        h.awaiting = &f;
        awaited_.store(&f, std::memory_order_seq_cst);
        RedoLoop* joined = nullptr;
        if (seat == Seat::taken) runPieces(epoch, joined);
        lookAtRoom(nowNs()); // while the last pieces run
        // While it waits it runs again pieces held up (it may be the only thread left with the loop); a look is
        // cheap, so it sees the loop's end soon after.
        const auto ended = [&] {
            return published_.load(std::memory_order_acquire) != epoch || done_.load(std::memory_order_acquire) == total;
        };
        const bool spun = spinFor(kCallerSpin, kSessionCallerSpin, [&] {
            if (ended()) return true;
            if (joined) redoHeldUp(*joined);
            return ended();
        });
        awaited_.store(nullptr, std::memory_order_relaxed);
        h.awaiting = nullptr;
        if (joined) {
            if (!spun) watchRedoable(*joined, epoch);
            joined->leave();
        }
        Fiber* expected = &f;
        return published_.load(std::memory_order_acquire) == epoch && done_.load(std::memory_order_acquire) == total &&
               parked_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel) && takenAt(f, epoch);
    }

    // Fiber `f`, just taken from the slot by a thread that saw loop `epoch` end: true when it was parked there (the
    // thread runs it). A thread held up after that loop's end may find it parked at a later loop instead (another
    // thread ran it meanwhile), which it then parks there again: false, unless that loop has ended too. (A fiber
    // parks only at a loop it has just published, so the loop published last is the one it is parked at.)
    bool takenAt(Fiber& f, std::uint32_t epoch) {
        while (published_.load(std::memory_order_seq_cst) != epoch) {
            epoch = f.parkedEpoch;
            const std::uint32_t total = f.doneTotal;
            parked_.store(&f, std::memory_order_seq_cst);
            Fiber* expected = &f;
            if (done_.load(std::memory_order_seq_cst) != total ||
                !parked_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
                return false;
        }
        return true;
    }

private:

    // A redoable loop's state that no thread uses, with room for `pieces` and its caller counted as its user.
    RedoLoop& freeRedoLoop(std::int64_t pieces) {
        RedoLoop* found = nullptr;
        for (const auto& l : redoLoops_)
            if (l->free.load(std::memory_order_acquire)) {
                found = l.get();
                break;
            }
        if (!found) found = redoLoops_.emplace_back(std::make_unique<RedoLoop>()).get();
        if (found->capacity < pieces) {
            found->piece = std::make_unique<RedoPiece[]>(static_cast<std::size_t>(pieces));
            found->capacity = pieces;
        }
        if (++found->generation == 0) ++found->generation;
        found->free.store(false, std::memory_order_relaxed);
        found->users.store(1, std::memory_order_relaxed);
        return *found;
    }

    // Sets the loop of `epoch` for the threads that take seats in it: what it runs, no failure and nothing done yet,
    // `seats` to take and `heldBack` more for later (see restForHeldBack), and `units` cut into `shares` as even as the
    // units allow, the longer ones first (shareBounds, as the read-ahead finds them). Published by the job's release
    // store that follows.
    void setLoop(std::uint32_t epoch, std::int64_t count, std::int64_t unitLength, std::int64_t units,
                 std::int64_t runUnits, std::int64_t shares, std::uint64_t seats, int heldBack, detail::RangeBody body,
                 void* context) {
        count_ = count;
        unitLength_ = unitLength;
        units_ = units;
        body_ = body;
        context_ = context;
        failure_ = nullptr;
        failed_.store(false, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        seats_.store(pack(epoch, 0, seats), std::memory_order_relaxed);
        heldBack_.store(pack(epoch, 0, static_cast<std::uint64_t>(heldBack)), std::memory_order_relaxed);
        shares_.store(static_cast<int>(shares), std::memory_order_relaxed);
        runUnits_.store(runUnits, std::memory_order_relaxed);
        for (std::int64_t s = 0; s < shares; ++s) {
            const auto [front, back] = shareBounds(units, shares, s);
            share_[s].word.store(pack(epoch, static_cast<std::uint64_t>(front), static_cast<std::uint64_t>(back)),
                                 std::memory_order_relaxed);
        }
    }

    // `readAhead`: the caller reads its share of the loop posted to be read ahead while it waits for the last pieces.
    // `now`: the steady clock as the caller read it just before (0: not read).
    void runLocked(std::int64_t count, std::int64_t unitLength, std::int64_t units, std::int64_t runUnits, int threads,
                   detail::RangeBody body, void* context, RedoLoop* redo, bool handOn, bool readAhead,
                   std::int64_t now = 0) {
        addWorkers(threads - 1);
        // The threads it seats now (the rest sleep; see roomFor).
        const int seated = roomFor(threads);
        // A redoable loop hands its pieces out in order from one share: the piece a thread the system has stopped
        // holds is then an early one, and the threads that take the later pieces join the loop and run it again.
        // (Taken from the back, it could be the last piece claimed, with no other thread joined to look for it.)
        const std::int64_t shares = redo ? 1 : std::min<std::int64_t>({units, seated, kMostShares});
        // Carried work parks at a loop that allows it as soon as the loop is published: its thread then takes a
        // seat from its own stack, and the thread that finishes the last piece carries the work on (back here,
        // the loop done). So no thread the system stops in the middle of a piece holds the work with it.
        Fiber* const carried = handOn ? home().running : nullptr;
        const int own = carried ? 0 : 1; // the caller runs pieces itself
        // A loop of few pieces takes only as many workers as it has pieces beyond the caller's first.
        const int helpers = static_cast<int>(std::min<std::int64_t>(
            {seated - own, units - own, static_cast<std::int64_t>(workers_) + 1 - own}));
        const std::uint64_t seats =
            static_cast<std::uint64_t>(helpers) | (helpers == seated - own ? kSeatsOfAllThreads : 0);
        // The seats held back for threads beyond the room, which a thread left out takes only once the loop has
        // been open for kHeldBackNs (its pieces may wait for each other).
        const int heldBack = helpers == seated - own ? std::max(0, static_cast<int>(std::min<std::int64_t>(
                                                           {threads - seated, units - own - helpers,
                                                            static_cast<std::int64_t>(workers_) + 1 - own - helpers})))
                                                     : 0;
        const std::uint32_t epoch = nextEpoch();
        if (redo) redo->epoch = epoch;
        redo_.store(redo, std::memory_order_relaxed);
        setLoop(epoch, count, unitLength, units, runUnits, shares, seats, heldBack, body, context);
        job_.store(epoch, std::memory_order_release);
        published_.store(epoch, std::memory_order_seq_cst);
        // Workers still spinning take their seats unasked; only the seats they cannot fill wake sleepers, all at
        // once from here (passing the wake-ups on from worker to worker measured slower on a busy machine: a
        // woken worker the system runs late holds back every wake-up after it). So do the seats held back: the
        // workers left out must be awake to come back for them (those resting from an earlier loop are).
        const int asleep = sleepers_.load(std::memory_order_seq_cst);
        const int toWake = std::min(asleep, helpers + heldBack - (static_cast<int>(workers_) - asleep));
        if (toWake > 0) futexWake(published_, toWake);

        const auto total = static_cast<std::uint32_t>(units);
        if (carried) {
            carried->parkedSlot = &parked_;
            carried->doneWord = &done_;
            carried->doneTotal = total;
            carried->parkedPool = this;
            carried->parkedEpoch = epoch;
            leaveFiber(*carried, FiberExit::parked);
            if (failure_) std::rethrow_exception(failure_);
            return;
        }
        RedoLoop* joined = redo; // the caller is already its user
        const std::int64_t begun = now != 0 ? now : nowNs();
        runPieces(epoch, joined);
        const std::int64_t ownEnd = nowNs();
        // While the last pieces run; the spin for them starts after a look (a read of the system's CPU times).
        const std::int64_t spinStart = lookAtRoom(ownEnd) ? nowNs() : ownEnd;
        struct NoteEnd {
            std::int64_t begun, ownEnd;
            ~NoteEnd() {
                const std::int64_t end = nowNs();
                noteLoopEnd(ownEnd - begun, end - ownEnd, end);
            }
        } const noteEnd{begun, ownEnd};

        const auto finished = [&] { return done_.load(std::memory_order_acquire) == total; };
        // While it waits, the caller runs again the pieces held up by threads the system has stopped, or reads ahead.
        const auto finishedOrRedone = [&] {
            if (finished()) return true;
            if (redo) redoHeldUp(*redo);
            else if (readAhead) readAheadStep();
            return finished();
        };
        if (!spinFor(kCallerSpin, kSessionCallerSpin, finishedOrRedone, spinStart)) {
            if (redo) watchRedoable(*redo, epoch);
            doneSleepers_.fetch_add(1, std::memory_order_seq_cst);
            for (std::uint32_t d; (d = done_.load(std::memory_order_seq_cst)) != total;) futexWait(done_, d);
            doneSleepers_.fetch_sub(1, std::memory_order_relaxed);
        }
        if (failure_) std::rethrow_exception(failure_);
    }

    // Starts workers up to `wanted`; if the system refuses a thread, the loop runs on those there are. A new
    // worker counts the last loop published as seen, so it joins the one about to be.
    // Workers are left to the scheduler, not each held to one of the caller's CPUs: a held worker cannot leave a CPU
    // another program takes for a while, and each loop with a piece on it waits out that program's turns there (a
    // real-size dictation chunk on eight threads beside one busy program on one CPU took 5-33% longer held, 18% in
    // the mean of eight pairs; beside two compilers, 38-53 ms against 17-39). On a quiet machine it made no
    // difference, and beside a busy program on every CPU held workers no longer doubled up on one CPU, but their
    // turns lined up across the CPUs instead, and the loops gained nothing measurable.
    // Nor do the threads take scheduler slices of their own or move their turns: beside a busy program a thread
    // and that program take turns of one tick whatever the thread's slice (the running one keeps the CPU only for
    // the shortest slice waiting), and a loop's pace is close to proportional to the threads on a CPU (a weight
    // stack on two threads took 1.9x its time on four), so how the turns line up across the CPUs hardly matters.
    // A thread that skipped a turn when most of the others had resumed with it spread the turns out (two of four
    // threads running 42-45% of the time instead of 12%) but lost CPU share: 5-7% slower.
    void addWorkers(int wanted) {
        const std::uint32_t seen = published_.load(std::memory_order_relaxed);
        while (static_cast<int>(workers_) < wanted) {
            try {
                std::thread([this, seen, index = static_cast<int>(workers_) + 1] { work(seen, index); }).detach();
            } catch (const std::system_error&) {
                return;
            }
            ++workers_;
        }
    }

    // Takes one of the seats of loop `epoch`. `none`: it is over, or every seat is taken in a loop of fewer
    // pieces than its caller's threads (the next loop may want this thread); `spare`: every seat is taken in a
    // loop that seats all its caller's threads, so this thread is one more than the caller wants.
    enum class Seat { taken, none, spare };
    Seat takeSeat(std::uint32_t epoch) {
        std::uint64_t v = seats_.load(std::memory_order_acquire);
        for (;;) {
            if (epochOf(v) != epoch) return Seat::none;
            if (nextOf(v) >= (piecesOf(v) & ~kSeatsOfAllThreads))
                return piecesOf(v) & kSeatsOfAllThreads ? Seat::spare : Seat::none;
            if (seats_.compare_exchange_weak(v, v + (1u << 16), std::memory_order_acq_rel,
                                             std::memory_order_acquire))
                return Seat::taken;
        }
    }

    // Sleeps until a loop after `seen` is published (or a moment, if one is already).
    void sleepPast(std::uint32_t seen) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (published_.load(std::memory_order_seq_cst) == seen) futexWait(published_, seen);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }

    // Whether loop `epoch` holds seats back that are not taken yet.
    bool holdsBack(std::uint32_t epoch) const {
        const std::uint64_t v = heldBack_.load(std::memory_order_acquire);
        return epochOf(v) == epoch && piecesOf(v) > 0;
    }

    // Takes one of the seats loop `epoch` holds back.
    bool takeHeldBack(std::uint32_t epoch) {
        std::uint64_t v = heldBack_.load(std::memory_order_acquire);
        while (epochOf(v) == epoch && piecesOf(v) > 0)
            if (heldBack_.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel, std::memory_order_acquire))
                return true;
        return false;
    }

    // A thread one more than loop `seen` seats, while the loop holds seats back: rests kHeldBackNs at a time on
    // futex `word` (while it holds `resting`), apart from the sleepers (no loop wakes it: it comes back by itself),
    // and takes one of those seats if the loop is still the one published, so that pieces that wait for each other
    // still meet. `stop()`, asked before and after each rest, readies the word and says whether what the thread
    // waits for besides has come. True when it has taken a seat.
    template <class Stop>
    bool restForHeldBack(std::uint32_t seen, std::atomic<std::uint32_t>& word, std::uint32_t resting, Stop stop) {
        while (holdsBack(seen) && !stop()) {
            futexWaitFor(word, resting, kHeldBackNs);
            if (stop() || published_.load(std::memory_order_acquire) != seen) return false;
            if (takeHeldBack(seen)) return true;
        }
        return false;
    }

    // Claims and runs pieces of loop `epoch` until none is left. For a redoable loop, `joined` is set to it (the
    // thread counted as its user) once the thread has claimed a piece of it.
    void runPieces(std::uint32_t epoch, RedoLoop*& joined) {
        const OmpThreads single(1);
        insidePiece() = true;
        // Of loop `epoch` or a later one: a claim checks the epoch in the share's word.
        const int shares = shares_.load(std::memory_order_relaxed);
        const int own = shares > 0 ? shareIndex() % shares : 0;
        std::int64_t first = 0, taken = 0;
        while (claim(epoch, shares, own, first, taken)) {
            // The loop's fields are stable until the units claimed are done.
            if (RedoLoop* const loop = redo_.load(std::memory_order_relaxed)) {
                if (!joined) {
                    loop->users.fetch_add(1, std::memory_order_relaxed);
                    joined = loop;
                }
                for (std::int64_t p = first; p < first + taken; ++p) {
                    loop->piece[static_cast<std::size_t>(p)].runs.store(std::uint64_t{loop->generation} << 32 | 1,
                                                                         std::memory_order_release);
                    runRedoable(*loop, p);
                }
                continue;
            }
            if (!failed_.load(std::memory_order_relaxed)) {
                try {
                    body_(context_, first * unitLength_, std::min(count_, (first + taken) * unitLength_));
                } catch (...) {
                    const std::lock_guard guard(failureLock_);
                    if (!failure_) failure_ = std::current_exception();
                    failed_.store(true, std::memory_order_relaxed);
                }
            }
            const auto total = static_cast<std::uint32_t>(units_);
            if (done_.fetch_add(static_cast<std::uint32_t>(taken), std::memory_order_seq_cst) + taken == total) {
                if (doneSleepers_.load(std::memory_order_seq_cst) > 0) futexWake(done_, INT_MAX);
                resumeParked(epoch);
                if (detachedEpoch_.load(std::memory_order_acquire) == epoch) endDetached(epoch);
            }
        }
        insidePiece() = false;
        reportOwnWaits();
    }

    // Claims units of loop `epoch` for the calling thread: a run from the front of share `own` (at most half of
    // what is left there, so that its last runs are short and the end of the loop can be spread), else one from
    // the back of another share (half of what is left there, so that the share's own thread and the taker end
    // about together). False once no share of the loop has units left. (Halving its own runs measured 0.99 of
    // whole runs on a real-size dictation chunk on four and eight threads.)
    bool claim(std::uint32_t epoch, int shares, int own, std::int64_t& first, std::int64_t& taken) {
        const std::uint64_t most = static_cast<std::uint64_t>(runUnits_.load(std::memory_order_relaxed));
        if (shares <= 0) return false;
        std::atomic<std::uint64_t>& mine = share_[own].word;
        std::uint64_t v = mine.load(std::memory_order_acquire);
        while (epochOf(v) == epoch && frontOf(v) < backOf(v)) {
            const std::uint64_t n = std::min(most, std::max<std::uint64_t>(1, (backOf(v) - frontOf(v)) / 2));
            if (mine.compare_exchange_weak(v, v + (n << 16), std::memory_order_acq_rel, std::memory_order_acquire)) {
                first = static_cast<std::int64_t>(frontOf(v));
                taken = static_cast<std::int64_t>(n);
                return true;
            }
        }
        if (epochOf(v) != epoch) return false;
        for (int k = 1; k < shares; ++k) {
            std::atomic<std::uint64_t>& other = share_[(own + k) % shares].word;
            std::uint64_t w = other.load(std::memory_order_acquire);
            while (epochOf(w) == epoch && frontOf(w) < backOf(w)) {
                const std::uint64_t n = std::min(most, (backOf(w) - frontOf(w) + 1) / 2);
                if (other.compare_exchange_weak(w, w - n, std::memory_order_acq_rel, std::memory_order_acquire)) {
                    first = static_cast<std::int64_t>(backOf(w) - n);
                    taken = static_cast<std::int64_t>(n);
                    return true;
                }
            }
            if (epochOf(w) != epoch) return false;
        }
        return false;
    }

    // One run of a redoable loop's piece, into this thread's scratch; the first run to finish is kept: its thread
    // publishes it and counts the piece done.
    void runRedoable(RedoLoop& loop, std::int64_t p) {
        thread_local std::vector<float> scratch;
        if (scratch.size() < static_cast<std::size_t>(loop.scratchFloats))
            scratch.resize(static_cast<std::size_t>(loop.scratchFloats));
        RedoPiece& c = loop.piece[static_cast<std::size_t>(p)];
        // This thread's slot names the run, and its steps count in the slot as it goes.
        RunSlot* const slot = runSlot();
        std::uint32_t beatsBefore = 0;
        if (slot) {
            slot->piece.store(std::uint64_t{loop.epoch} << 32 | static_cast<std::uint64_t>(p), std::memory_order_release);
            beatsBefore = slot->beats.load(std::memory_order_relaxed);
        }
        const bool timed = loop.kept.load(std::memory_order_relaxed) < kTimedRuns;
        const std::int64_t start = timed ? nowNs() : 0;
        std::exception_ptr error;
        if (!loop.failed.load(std::memory_order_relaxed)) {
            try {
                loop.run(p, loop.inputs.data(), scratch.data(),
                         PieceStop(&c.won, loop.generation, slot ? &slot->beats : nullptr));
            } catch (...) {
                error = std::current_exception();
            }
        }
        std::uint32_t open = c.won.load(std::memory_order_relaxed);
        if (open == loop.generation || !c.won.compare_exchange_strong(open, loop.generation, std::memory_order_acq_rel))
            return;
        // Kept: the loop has not returned, and will not before this piece is counted.
        if (error) {
            const std::lock_guard guard(loop.failureLock);
            if (!loop.failure) loop.failure = error;
            loop.failed.store(true, std::memory_order_relaxed);
        } else if (!loop.failed.load(std::memory_order_relaxed)) {
            loop.publish(loop.publishBody, p, scratch.data());
        }
        if (timed && loop.kept.load(std::memory_order_relaxed) < kTimedRuns) {
            const std::int64_t steps = slot ? std::max<std::uint32_t>(1, slot->beats.load(std::memory_order_relaxed) - beatsBefore) : 1;
            const std::int64_t step = (nowNs() - start) / steps;
            std::int64_t shortest = loop.stepNs.load(std::memory_order_relaxed);
            while (step < shortest && !loop.stepNs.compare_exchange_weak(shortest, step, std::memory_order_relaxed)) {
            }
            loop.kept.fetch_add(1, std::memory_order_release);
        }
        if (done_.fetch_add(1, std::memory_order_seq_cst) + 1 == static_cast<std::uint32_t>(loop.pieces)) {
            if (doneSleepers_.load(std::memory_order_seq_cst) > 0) futexWake(done_, INT_MAX);
            resumeParked(loop.epoch);
        }
    }

    // Runs again one piece of the loop held up, if there is one.
    void redoHeldUp(RedoLoop& loop) {
        const std::int64_t p = loop.takeHeldUp();
        if (p < 0) return;
        const OmpThreads single(1);
        insidePiece() = true;
        runRedoable(loop, p);
        insidePiece() = false;
    }

    // A worker that has run pieces of a redoable loop stays with it while pieces remain (running again those held
    // up) until a newer loop is published or its spin is up, then watches it or leaves it.
    void stayWithRedoable(RedoLoop& loop, std::uint32_t epoch) {
        const bool ended = spinFor(kWorkerSpin, kSessionWorkerSpin, [&] {
            if (published_.load(std::memory_order_acquire) != epoch ||
                done_.load(std::memory_order_acquire) == static_cast<std::uint32_t>(loop.pieces))
                return true;
            redoHeldUp(loop);
            return false;
        });
        if (!ended) watchRedoable(loop, epoch);
        loop.leave();
    }

    // Called by a user of redoable loop `epoch` whose spin has ended with the loop still open: unless another
    // thread watches the loop already, this one does until the loop has ended. Spinning threads give up after a
    // while, and on a busy machine they may all do so before a piece counts as held up; so the watcher sleeps
    // for about the time after which a run counts as stopped (woken early by the loop's end), looks for held-up
    // pieces, and sleeps again. It costs a loop that ends within the spins nothing.
    void watchRedoable(RedoLoop& loop, std::uint32_t epoch) {
        const auto total = static_cast<std::uint32_t>(loop.pieces);
        const auto ended = [&] {
            return published_.load(std::memory_order_acquire) != epoch || done_.load(std::memory_order_acquire) == total;
        };
        std::uint32_t watched = watched_.load(std::memory_order_relaxed);
        do {
            if (watched == epoch || ended()) return;
        } while (!watched_.compare_exchange_weak(watched, epoch, std::memory_order_relaxed));
        for (;;) {
            const std::int64_t stopped = loop.stoppedNs();
            doneSleepers_.fetch_add(1, std::memory_order_seq_cst);
            const std::uint32_t d = done_.load(std::memory_order_seq_cst);
            if (d != total && published_.load(std::memory_order_seq_cst) == epoch)
                futexWaitFor(done_, d, std::max(stopped, kWatchFloorNs));
            doneSleepers_.fetch_sub(1, std::memory_order_relaxed);
            if (ended()) return;
            redoHeldUp(loop);
        }
    }

    // A lane worker, from the start of detached loop `epoch` (which has no seat for it): runs the parts posted to
    // its seat until the lane is closed or a spin finds none.
    void serveLane(std::uint32_t epoch, LaneSeat& l) {
        const auto open = [&] { return laneEpoch_.load(std::memory_order_acquire) == epoch; };
        const auto ready = [&] { return !open() || l.state.load(std::memory_order_acquire) == kLanePosted; };
        while (spinFor(kWorkerSpin, kSessionWorkerSpin, ready) && open()) {
            std::uint32_t posted = kLanePosted;
            if (!l.state.compare_exchange_strong(posted, kLaneRunning, std::memory_order_acq_rel)) continue;
            insidePiece() = true;
            try {
                laneBody_(laneContext_, l.begin, l.end);
            } catch (...) {
                l.error = std::current_exception();
            }
            insidePiece() = false;
            l.state.store(kLaneDone, std::memory_order_seq_cst);
            if (l.waiting.load(std::memory_order_seq_cst)) futexWake(l.state, 1);
        }
    }

    [[noreturn]] void work(std::uint32_t seen, int index) {
        pthread_setname_np(pthread_self(), "ondrel-worker");
        shareIndex() = index;
        omp_set_num_threads(1);
        for (;;) {
            const auto published = [&] {
                if (published_.load(std::memory_order_acquire) != seen) return true;
                readAheadStep();
                return false;
            };
            if (!spinFor(kWorkerSpin, kSessionWorkerSpin, published)) {
                sleepPast(seen);
                continue;
            }
            seen = published_.load(std::memory_order_acquire);
            if (laneEpoch_.load(std::memory_order_acquire) == seen) {
                const int seat = index - laneFirst_.load(std::memory_order_relaxed);
                if (seat >= 0 && seat < laneWorkers_.load(std::memory_order_relaxed)) {
                    serveLane(seen, laneSeats_[seat]);
                    continue;
                }
            }
            Seat seat = takeSeat(seen);
            // A worker beyond its caller's thread count (or the room other programs leave) sleeps rather than spin
            // for the next loop: with loops a few hundred microseconds apart it would never sleep, taking a core from
            // the threads that have work. The next loop wakes it if it has a seat the spinning workers leave.
            if (seat == Seat::spare) {
                std::atomic<std::uint32_t> alone{0}; // a word no thread wakes
                if (restForHeldBack(seen, alone, 0, [] { return false; })) seat = Seat::taken;
                else sleepPast(seen);
            }
            if (seat != Seat::taken) continue;
            RedoLoop* joined = nullptr;
            runPieces(seen, joined);
            if (joined) stayWithRedoable(*joined, seen);
        }
    }

    // Tells the idle workers what to read ahead (null: nothing). Written by the caller holding the pool, read by
    // the workers as they spin: a version odd while it is written, so that a reader that saw it change meanwhile
    // drops what it read.
    void postReadAhead(const LoopMemory* next) {
        const std::uint32_t v = aheadVersion_.load(std::memory_order_relaxed);
        aheadVersion_.store(v + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        const int runs = next ? next->runCount : 0;
        for (int r = 0; r < runs; ++r) {
            aheadBase_[r].store(next->runs[r].base, std::memory_order_relaxed);
            aheadUnitBytes_[r].store(next->runs[r].unitBytes, std::memory_order_relaxed);
            aheadUnits_[r].store(next->runs[r].units, std::memory_order_relaxed);
        }
        aheadRuns_.store(runs, std::memory_order_relaxed);
        aheadLoopUnits_.store(next ? next->units : 0, std::memory_order_relaxed);
        aheadShares_.store(next ? next->shares : 0, std::memory_order_relaxed);
        aheadVersion_.store(v + 2, std::memory_order_release);
    }

    // One step of an idle thread's read-ahead: its own share's first units of the loop posted (at most
    // kReadAheadBytes of them), kReadAheadStepBytes at a time, into its caches.
    void readAheadStep() {
        AheadState& st = tAhead;
        const std::uint32_t v = aheadVersion_.load(std::memory_order_acquire);
        if (st.pool != this || st.version != v) {
            if (v & 1) return;
            LoopMemory m;
            m.runCount = std::min(aheadRuns_.load(std::memory_order_relaxed), kMostUnitMemoryRuns);
            for (int r = 0; r < m.runCount; ++r)
                m.runs[r] = {aheadBase_[r].load(std::memory_order_relaxed), aheadUnitBytes_[r].load(std::memory_order_relaxed),
                             aheadUnits_[r].load(std::memory_order_relaxed)};
            m.units = aheadLoopUnits_.load(std::memory_order_relaxed);
            m.shares = aheadShares_.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (aheadVersion_.load(std::memory_order_relaxed) != v) return;
            st.pool = this;
            st.version = v;
            st.count = st.next = 0;
            if (m.runCount == 0 || m.shares <= 0) return;
            const auto [front, back] = shareBounds(m.units, m.shares, shareIndex() % m.shares);
            std::int64_t left = kReadAheadBytes, first = 0;
            for (int r = 0; r < m.runCount && left > 0; first += m.runs[r].units, ++r) {
                const std::int64_t lo = std::max(front, first), hi = std::min(back, first + m.runs[r].units);
                if (lo >= hi) continue;
                const std::int64_t bytes = std::min((hi - lo) * m.runs[r].unitBytes, left);
                if (m.runs[r].base == nullptr || bytes <= 0) continue;
                st.spans[st.count++] = {static_cast<const char*>(m.runs[r].base) + (lo - first) * m.runs[r].unitBytes, bytes};
                left -= bytes;
            }
        }
        if (st.next >= st.count) return;
        AheadSpan& span = st.spans[st.next];
        const std::int64_t n = std::min(kReadAheadStepBytes, span.bytes);
        for (std::int64_t off = 0; off < n; off += 64) _mm_prefetch(span.at + off, _MM_HINT_T0);
        span.at += n;
        span.bytes -= n;
        if (span.bytes == 0) ++st.next;
    }

    // Loops kept with the loop that followed them; past this many (models loaded and dropped) they start again.
    // A kept loop's memory may have been freed since: it is only ever prefetched, which never faults.
    static constexpr std::size_t kMostLoopsKept = 4096;
    // The loop that followed each loop reading memory it described (keyed by the first memory it reads), and the
    // last such loop's entry (touched by the caller holding the pool).
    std::unordered_map<const void*, LoopMemory> nextLoop_;
    LoopMemory* lastLoop_ = nullptr;
    // What idle workers read ahead (postReadAhead).
    alignas(64) std::atomic<std::uint32_t> aheadVersion_{0};
    std::atomic<int> aheadRuns_{0};
    std::atomic<std::int64_t> aheadLoopUnits_{0}, aheadShares_{0};
    std::atomic<const void*> aheadBase_[kMostUnitMemoryRuns]{};
    std::atomic<std::int64_t> aheadUnitBytes_[kMostUnitMemoryRuns]{}, aheadUnits_[kMostUnitMemoryRuns]{};

    std::atomic<bool> busy_{false};
    // Carried work parked at the current loop (see runFiber), and the same while the thread it parked from waits
    // to carry it on.
    std::atomic<Fiber*> parked_{nullptr};
    std::atomic<Fiber*> awaited_{nullptr};
    unsigned workers_ = 0;
    // The epoch of the loop whose shares are set (written last by its caller, before it publishes the loop).
    std::atomic<std::uint32_t> job_{0};
    // The current loop's shares (share_[0, shares_)) and the most units a thread takes from its own at a time.
    struct alignas(64) Share {
        std::atomic<std::uint64_t> word{0};
    };
    Share share_[kMostShares];
    std::atomic<int> shares_{0};
    std::atomic<std::int64_t> runUnits_{1};
    // The current loop's seats for workers: epoch | seats taken | seats, as in the job word. Apart from shares_
    // and runUnits_, which each claim reads while workers still take their seats.
    alignas(64) std::atomic<std::uint64_t> seats_{0};
    // The seats the current loop holds back, as epoch | 0 | seats.
    std::atomic<std::uint64_t> heldBack_{0};
    alignas(64) std::atomic<std::uint32_t> published_{0};
    std::atomic<int> sleepers_{0};
    alignas(64) std::atomic<std::uint32_t> done_{0};
    // Threads asleep on done_ for the loop's end: its caller, the thread that watches a redoable loop.
    std::atomic<int> doneSleepers_{0};
    // The redoable loop (epoch) one of its threads watches for held-up pieces after every spin has ended.
    std::atomic<std::uint32_t> watched_{0};
    // The current loop; written by its caller before it is published. On a line of its own: every thread reads it
    // after each claim, and done_ (beside it otherwise) is written by every piece's end.
    alignas(64) std::int64_t count_ = 0;
    std::int64_t unitLength_ = 1, units_ = 0;
    detail::RangeBody body_ = nullptr;
    void* context_ = nullptr;
    // Set for a redoable loop (body_ unused then). Atomic since a thread whose run of such a loop's piece is not
    // kept does not count the piece done, so its read of this is not ordered before the next loop's write.
    std::atomic<RedoLoop*> redo_{nullptr};
    // States of redoable loops, kept for later ones (touched by the caller holding the pool).
    std::vector<std::unique_ptr<RedoLoop>> redoLoops_;
    std::atomic<bool> failed_{false};
    std::mutex failureLock_;
    std::exception_ptr failure_;
    // The detached loop that holds the pool (its epoch; 0: none) and its starter's state, set as it ends; the ends
    // counted for the threads asleep until one.
    std::atomic<std::uint32_t> detachedEpoch_{0};
    std::atomic<std::uint32_t>* detachedState_ = nullptr;
    alignas(64) std::atomic<std::uint32_t> detachedEnds_{0};
    std::atomic<int> detachedSleepers_{0};
    // The lane beside a detached loop: the loop it opened with (0: closed) and its first worker's number, read by
    // the workers as they look for loops.
    alignas(64) std::atomic<std::uint32_t> laneEpoch_{0};
    std::atomic<int> laneFirst_{0}, laneWorkers_{0};
    // Set by the thread posting work to the lane, which writes the body and each seat's range before it marks the
    // seat posted; a seat's worker takes its part (posted to running), marks it done, and the poster sets it idle.
    alignas(64) std::atomic<bool> lanePosting_{false};
    detail::RangeBody laneBody_ = nullptr;
    void* laneContext_ = nullptr;
    LaneSeat laneSeats_[DetachedLoop::kLaneWorkers];
};

// The pool the calling thread's loops go to: its own (OwnWorkers), else the shared one. Pools are never
// destroyed: their workers may still be asleep on them when the process exits.
Pool& pool() {
    static Pool* const shared = new Pool;
    Pool* const own = ownPool();
    return own ? *own : *shared;
}

// Pools that no OwnWorkers holds now, kept with their workers for the next.
struct SparePools {
    std::mutex lock;
    std::vector<Pool*> pools;
};
SparePools& sparePools() {
    static SparePools* const s = new SparePools;
    return *s;
}

bool carryOnHere(Pool& pool, Fiber& f, std::uint32_t epoch, std::uint32_t total) {
    return pool.carryOnHere(f, epoch, total);
}

bool takenAt(Pool& pool, Fiber& f, std::uint32_t epoch) {
    return pool.takenAt(f, epoch);
}

} // namespace

ParallelSession::ParallelSession() {
    gSessions.fetch_add(1, std::memory_order_relaxed);
}

ParallelSession::~ParallelSession() {
    gSessionEndNs.store(nowNs(), std::memory_order_relaxed);
    gSessions.fetch_sub(1, std::memory_order_relaxed);
}

OwnWorkers::OwnWorkers() {
    Pool* taken = nullptr;
    {
        SparePools& spare = sparePools();
        const std::lock_guard guard(spare.lock);
        if (!spare.pools.empty()) {
            taken = spare.pools.back();
            spare.pools.pop_back();
        }
    }
    if (!taken) taken = new Pool;
    Pool*& own = ownPool();
    previous_ = own;
    pool_ = taken;
    own = taken;
}

OwnWorkers::~OwnWorkers() {
    ownPool() = static_cast<Pool*>(previous_);
    SparePools& spare = sparePools();
    const std::lock_guard guard(spare.lock);
    spare.pools.push_back(static_cast<Pool*>(pool_));
}

bool parallelLoopsHeldUp() {
    return loopsHeldUp();
}

int parallelThreads() {
    if (insidePiece() || omp_in_parallel()) return 1;
    if (const std::atomic<int>* count = followed()) {
        const int wanted = std::max(1, count->load(std::memory_order_relaxed));
        if (wanted != omp_get_max_threads()) omp_set_num_threads(wanted);
    }
    return std::max(1, omp_get_max_threads());
}

namespace detail {
namespace {
// The cores of `cores` other programs leave (nextRoom's terms).
int coresLeft(int cores, double busy, double own, double waited) {
    constexpr double kTakenCore = 0.7;
    const double others = busy - own + waited;
    return cores - std::clamp(static_cast<int>(others + (1.0 - kTakenCore)), 0, cores);
}
} // namespace

int nextRoom(int room, int cores, double busy, double own, double waited) {
    constexpr double kCrowded = 0.3;
    int left = coresLeft(cores, busy, own, waited);
    if (left >= cores || 2 * left <= cores) left = INT_MAX;
    if (waited >= kCrowded) return left;
    return room == INT_MAX ? INT_MAX : std::max(room, left);
}

bool crowded(int cores, double busy, double own, double waited) {
    return 2 * coresLeft(cores, busy, own, waited) <= cores;
}

int seatsFor(int room, int threads) {
    return room < threads && 2 * room > threads ? room : threads;
}

void fixRoom(int room) {
    gFixedRoom.store(room, std::memory_order_relaxed);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    gCrowded.store(room < 0 || cores == 0 ? kCrowdingUnknown : 2 * std::int64_t{room} <= cores, std::memory_order_relaxed);
}

const std::atomic<int>* exchangeFollowedCount(const std::atomic<int>* count) {
    return std::exchange(followed(), count);
}
} // namespace detail

FollowThreadCount::FollowThreadCount(const std::atomic<int>& count)
    : previous_(followed()), previousThreads_(omp_get_max_threads()) {
    followed() = &count;
}

FollowThreadCount::~FollowThreadCount() {
    followed() = previous_;
    if (omp_get_max_threads() != previousThreads_) omp_set_num_threads(previousThreads_);
}

namespace detail {
void parallelForRanges(std::int64_t count, std::int64_t grain, RangeBody body, void* context, bool handOn,
                       std::int64_t runLength, const UnitMemory* memory, int memoryRuns) {
    if (count <= 0) return;
    grain = std::max<std::int64_t>(grain, 1);
    const int threads = parallelThreads();
    // Units of the grain (longer where the share words could not count them), taken in runs of a piece's length
    // (or of the length asked for).
    const std::int64_t unit = std::max(grain, (count + kMaxPieces - 1) / kMaxPieces);
    const std::int64_t units = (count + unit - 1) / unit;
    const std::int64_t pieces = std::min(units, threads * kPiecesPerThread);
    const std::int64_t runUnits = runLength > 0 ? std::max<std::int64_t>(1, runLength / unit) : (units + pieces - 1) / pieces;
    if (threads > 1 && units > 1 && pool().run(count, unit, units, runUnits, threads, body, context, handOn, memory, memoryRuns))
        return;
    body(context, 0, count);
}

void parallelForRedoable(std::int64_t pieces, std::int64_t inputFloats, FillBody fill, void* fillBody,
                         std::int64_t scratchFloats, RedoablePiece&& run, PublishBody publish, void* publishBody) {
    if (pieces <= 0) return;
    const int threads = parallelThreads();
    if (threads > 1 && pieces > 1 && pieces <= kMaxPieces &&
        pool().runRedoable(pieces, threads, inputFloats, fill, fillBody, scratchFloats, run, publish, publishBody)) {
        return;
    }
    std::vector<float> inputs(static_cast<std::size_t>(inputFloats)), out(static_cast<std::size_t>(scratchFloats));
    fill(fillBody, inputs.data());
    for (std::int64_t p = 0; p < pieces; ++p) {
        run(p, inputs.data(), out.data(), PieceStop(nullptr));
        publish(publishBody, p, out.data());
    }
}

bool runBesideLane(std::int64_t count, RangeBody body, void* context) {
    return parallelThreads() >= DetachedLoop::kLaneThreads && pool().runBesideLane(count, body, context);
}

bool laneOpen() {
    return pool().laneOpen() && parallelThreads() >= DetachedLoop::kLaneThreads;
}

void runCarried(void (*work)(void*), void* body) {
    // Work on one thread has nothing to hand on; carried work that starts more runs it in place.
    if (parallelThreads() <= 1 || home().running != nullptr) {
        work(body);
        return;
    }
    char* const stack = fiberStacks().take();
    if (!stack) {
        work(body);
        return;
    }
    Fiber f;
    f.stack = stack;
    f.stackBytes = kFiberStackBytes;
    f.work = work;
    f.workBody = body;
    f.context = currentThreadContext();
    prepareStack(f);
#ifdef ONDREL_FIBER_TSAN
    f.tsan = __tsan_create_fiber(0);
#endif
    runFiber(f);
    pool().helpUntil(f.finished);
#ifdef ONDREL_FIBER_TSAN
    __tsan_destroy_fiber(f.tsan);
#endif
    fiberStacks().give(stack);
    if (f.error) std::rethrow_exception(f.error);
}

} // namespace detail

void DetachedLoop::start(std::int64_t count, std::int64_t runLength, detail::RangeBody body, void* context, bool lane) {
    wait();
    state_.store(kEnded, std::memory_order_relaxed);
    if (count <= 0) return;
    const int threads = parallelThreads();
    // Units as parallelForRanges cuts them.
    const std::int64_t unit = std::max<std::int64_t>(1, (count + kMaxPieces - 1) / kMaxPieces);
    const std::int64_t units = (count + unit - 1) / unit;
    const std::int64_t runUnits = std::max<std::int64_t>(1, std::max<std::int64_t>(runLength, 1) / unit);
    Pool& p = pool();
    pool_.store(&p, std::memory_order_relaxed);
    if (threads > 1 && units > 1 && p.startDetached(count, unit, units, runUnits, threads, body, context, state_, epoch_, lane)) return;
    body(context, 0, count);
}

bool DetachedLoop::wait() {
    if (void* const p = pool_.load(std::memory_order_relaxed)) static_cast<Pool*>(p)->closeLane(epoch_.load(std::memory_order_relaxed));
    if (state_.load(std::memory_order_acquire) == kRunning)
        static_cast<Pool*>(pool_.load(std::memory_order_relaxed))
            ->awaitDetached(epoch_.load(std::memory_order_relaxed), [&] { return state_.load(std::memory_order_acquire) != kRunning; });
    return state_.load(std::memory_order_acquire) != kFailed;
}

} // namespace coreml
