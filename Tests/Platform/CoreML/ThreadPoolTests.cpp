#include "Platform/CoreML/MemoryBudget.hpp"
#include "Platform/CoreML/ThreadPool.hpp"
#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Support/HeldUpLoops.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <omp.h>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace coreml;

namespace {

// Blocks until `needed` threads have arrived (at most a few seconds): a loop whose pieces wait here can only
// finish once that many threads take part. False when the time ran out first.
bool meet(std::atomic<int>& arrived, int needed) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ++arrived;
    while (arrived.load() < needed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return arrived.load() >= needed;
}

} // namespace

TEST(ThreadPool, CoversEveryIndexOnceInRangesOfAtLeastTheGrain) {
    struct Case {
        std::int64_t count, grain;
        int threads;
        bool slowStart; // the range holding index 0 takes a while: the other threads take over its thread's share
    };
    // One element, fewer elements than threads, counts whose units do not divide among the threads, more units
    // than the share words count, a thread held up with most of its share still to run.
    const Case cases[] = {{1, 1, 8, false},     {5, 1, 8, false},         {1000, 1, 3, false},
                          {1000, 300, 8, false}, {2'000'003, 1, 8, false}, {1000, 1, 1, false},
                          {7, 1, 2, true},       {67, 1, 4, true},         {1001, 7, 8, true},
                          {13, 1, 4, false},     {65, 1, 8, true},         {100'003, 3, 4, true}};
    for (const auto& c : cases) {
        const ThreadCountScope scope(c.threads);
        for (int round = 0; round < 3; ++round) {
            std::vector<std::atomic<int>> hits(static_cast<std::size_t>(c.count));
            std::atomic<bool> shortRange{false}, outside{false};
            parallelFor(c.count, c.grain, [&](std::int64_t begin, std::int64_t end) {
                if (begin < 0 || end > c.count || begin >= end) outside = true;
                if (end - begin < c.grain && end != c.count) shortRange = true;
                if (c.slowStart && begin == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                for (std::int64_t i = begin; i < end && i >= 0 && i < c.count; ++i) ++hits[static_cast<std::size_t>(i)];
            });
            std::int64_t wrong = 0;
            for (const auto& h : hits) wrong += h.load() != 1;
            EXPECT_EQ(wrong, 0) << c.count << " / " << c.grain << " on " << c.threads;
            EXPECT_FALSE(shortRange) << c.count << " / " << c.grain << " on " << c.threads;
            EXPECT_FALSE(outside) << c.count << " / " << c.grain << " on " << c.threads;
        }
    }
}

TEST(ThreadPool, SharesALoopAmongAtMostTheThreadCount) {
    for (int threads : {2, 3, 8}) {
        const ThreadCountScope scope(threads);
        std::mutex lock;
        std::set<std::thread::id> seen;
        std::atomic<int> started{0}, arrived{0};
        parallelFor(64, 1, [&](std::int64_t, std::int64_t) {
            if (started++ < 2) meet(arrived, 2); // the first two pieces can only finish side by side
            const std::lock_guard guard(lock);
            seen.insert(std::this_thread::get_id());
        });
        EXPECT_GE(seen.size(), 2u) << threads;
        EXPECT_LE(seen.size(), static_cast<std::size_t>(threads)) << threads;
        EXPECT_EQ(arrived.load(), 2);
    }
    const ThreadCountScope one(1);
    std::set<std::thread::id> seen;
    parallelForEach(1000, true, [&](std::int64_t) { seen.insert(std::this_thread::get_id()); });
    EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(ThreadPool, WakesEverySleepingWorkerALoopHasPiecesFor) {
    // The workers are asleep after an idle pause; each piece then holds its thread until all eight meet, so the
    // loop only ends if the caller woke all seven (or found them still spinning).
    const ThreadCountScope scope(8);
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::mutex lock;
        std::set<std::thread::id> seen;
        std::atomic<int> arrived{0};
        parallelFor(8, 1, [&](std::int64_t, std::int64_t) {
            meet(arrived, 8);
            const std::lock_guard guard(lock);
            seen.insert(std::this_thread::get_id());
        });
        EXPECT_EQ(seen.size(), 8u) << round;
    }
}

TEST(ThreadPool, NestedLoopsAndOpenMPInsideAPieceStayOnItsThread) {
    const ThreadCountScope scope(4);
    std::atomic<int> strays{0}, wideOpenMP{0}, notOne{0};
    parallelForEach(16, true, [&](std::int64_t) {
        const auto outer = std::this_thread::get_id();
        if (parallelThreads() != 1) ++notOne;
        if (omp_get_max_threads() != 1) ++wideOpenMP;
        parallelForEach(100, true, [&](std::int64_t) {
            if (std::this_thread::get_id() != outer) ++strays;
        });
    });
    EXPECT_EQ(strays.load(), 0);
    EXPECT_EQ(wideOpenMP.load(), 0);
    EXPECT_EQ(notOne.load(), 0);
    EXPECT_EQ(omp_get_max_threads(), 4) << "the caller's OpenMP count is restored";
    EXPECT_EQ(parallelThreads(), 4);
}

TEST(ThreadPool, RethrowsTheFirstFailureAfterEveryPieceBegunHasEnded) {
    const ThreadCountScope scope(8);
    std::atomic<int> running{0}, overlapAfterReturn{0};
    try {
        parallelForEach(256, true, [&](std::int64_t i) {
            ++running;
            if (i == 37) {
                --running;
                throw std::runtime_error("piece 37 failed");
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            --running;
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "piece 37 failed");
        overlapAfterReturn = running.load();
    }
    EXPECT_EQ(overlapAfterReturn.load(), 0) << "pieces still ran after the loop returned";
    // The pool keeps working.
    std::atomic<std::int64_t> sum{0};
    parallelForEach(1000, true, [&](std::int64_t i) { sum += i; });
    EXPECT_EQ(sum.load(), 999 * 1000 / 2);
}

TEST(ThreadPool, CallersOnSeveralThreadsAllFinish) {
    // While one caller has the workers, the others run their loops themselves.
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            const ThreadCountScope scope(8);
            for (int round = 0; round < 200; ++round) {
                std::atomic<std::int64_t> sum{0};
                parallelFor(5000, 16, [&](std::int64_t begin, std::int64_t end) {
                    std::int64_t s = 0;
                    for (std::int64_t i = begin; i < end; ++i) s += i;
                    sum += s;
                });
                if (sum.load() != 4999 * 5000 / 2) ++wrong;
            }
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ThreadPool, IdleWorkersSleepInsideAndAfterASession) {
    // The workers spin longer while a session is open, but still only briefly: a pool left idle costs next to no
    // processor time, whether its session is still open or has ended (seven spinning workers would use ~700 ms
    // of it in the 100 ms pause).
    const ThreadCountScope scope(8);
    const auto processorTimeOfAPause = [] {
        const auto cpu = [] {
            timespec t{};
            ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
            return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
        };
        const auto before = cpu();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - before);
    };
    const auto loop = [] {
        std::atomic<std::int64_t> sum{0};
        parallelForEach(64, true, [&](std::int64_t i) { sum += i; });
        EXPECT_EQ(sum.load(), 63 * 64 / 2);
    };
    {
        const ParallelSession session;
        const ParallelSession nested;
        loop();
        EXPECT_LT(processorTimeOfAPause().count(), 30) << "inside a session";
        loop();
    }
    EXPECT_LT(processorTimeOfAPause().count(), 30) << "after the session";
}

TEST(ThreadPool, CountsTheMachineBusyOnlyOnceLoopsAreHeldUpOften) {
    // The rule alone, on sign times (ms): a sign now and then (a quiet machine's interrupt) never makes it busy,
    // four within 10 ms do.
    struct Case {
        std::vector<double> ms;
        std::vector<bool> busy;
    };
    const Case cases[] = {
        {{0, 1, 2}, {false, false, false}},
        {{0, 1, 2, 3}, {false, false, false, true}},
        {{0, 3, 6, 10, 30}, {false, false, false, true, false}},
        {{0, 4, 8, 12, 16, 20, 24}, {false, false, false, false, false, false, false}},
        {{0, 100, 200, 201, 202, 203}, {false, false, false, false, false, true}},
    };
    for (const auto& c : cases) {
        detail::HeldUpSigns signs;
        for (std::size_t i = 0; i < c.ms.size(); ++i)
            EXPECT_EQ(signs.note(static_cast<std::int64_t>(c.ms[i] * 1e6)), c.busy[i]) << "sign " << i << " at " << c.ms[i] << " ms";
    }

    // And fed by the loops: a caller that waits ~1 ms for a worker's piece after its own quick ones (the first
    // of them waiting for the worker to join), loop after loop. While other programs leave more than half the
    // cores, that is the system's doing now and then (a host stalling a CPU, a switch to a system thread): the
    // machine never counts as busy. Once they leave half or fewer, it soon does.
    const ThreadCountScope scope(2);
    const auto caller = std::this_thread::get_id();
    using ondrel::test::heldUpLoop;
    struct Room {
        explicit Room(int room) { detail::fixRoom(room); }
        ~Room() { detail::fixRoom(-1); }
    };
    {
        const Room roomy(1 << 16);
        // What loops before the room was fixed made busy stays so for a moment (100 ms).
        for (int wait = 0; wait < 300 && parallelLoopsHeldUp(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(parallelLoopsHeldUp());
        for (int loop = 0; loop < 50; ++loop) heldUpLoop();
        EXPECT_FALSE(parallelLoopsHeldUp()) << "room for all the threads";
    }
    const Room crowded(1);
    for (int loop = 0; loop < 200 && !parallelLoopsHeldUp(); ++loop) heldUpLoop();
    EXPECT_TRUE(parallelLoopsHeldUp()) << "room for one thread";

    // The lane beside a detached loop then takes nothing: its parts stay on the caller.
    const ThreadCountScope eight(8);
    auto pieces = [](std::int64_t, std::int64_t) {};
    DetachedLoop loop;
    loop.start(64, 1, pieces, true);
    std::vector<std::int64_t> begins;
    runBesideLane(30, [&](std::int64_t begin, std::int64_t end) {
        if (std::this_thread::get_id() == caller) begins.push_back(begin), begins.push_back(end);
    });
    EXPECT_TRUE(parallelLoopsHeldUp());
    EXPECT_EQ(begins, (std::vector<std::int64_t>{0, 30}));
    EXPECT_TRUE(loop.wait());
}

TEST(ThreadPool, LoopsSeatTheCoresOtherProgramsLeave) {
    // The rule alone, look after look on eight cores (CPU times in cores): other programs' demand is what they ran
    // plus what the pool's threads waited; it shrinks the room only when they waited.
    constexpr int kNone = INT_MAX;
    struct Look {
        double busy, own, waited;
        int room, seatsOfEight, seatsOfFour;
    };
    const auto check = [](const char* what, int cores, std::initializer_list<Look> looks) {
        int room = kNone;
        for (const Look& l : looks) {
            room = detail::nextRoom(room, cores, l.busy, l.own, l.waited);
            EXPECT_EQ(room, l.room) << what << ": " << l.busy << " busy, " << l.own << " own, " << l.waited << " waited";
            EXPECT_EQ(detail::seatsFor(room, 8), l.seatsOfEight) << what << ", room " << room;
            EXPECT_EQ(detail::seatsFor(room, 4), l.seatsOfFour) << what << ", room " << room;
        }
    };
    // A busy program shares a core with one of eight threads (it runs half the time); the loops then seat seven,
    // until it ends.
    check("one busy program", 8, {{8.0, 7.5, 0.5, 7, 7, 4}, {8.0, 7.0, 0.0, 7, 7, 4}, {7.1, 7.0, 0.0, kNone, 8, 4}});
    check("two, then one", 8, {{8.0, 7.0, 1.0, 6, 6, 4}, {8.0, 6.0, 0.0, 6, 6, 4}, {8.0, 7.0, 0.1, 7, 7, 4}});
    // Programs that run while this one is idle, or now and then, take no room; nor does one on every core.
    check("between predictions", 8, {{8.0, 1.0, 0.1, kNone, 8, 4}});
    check("now and then", 8, {{5.3, 5.0, 0.2, kNone, 8, 4}});
    check("on every core", 4, {{4.0, 2.0, 2.0, kNone, 8, 4}, {4.0, 0.2, 0.1, kNone, 8, 4}});
    check("on three of four", 4, {{4.0, 2.5, 1.5, kNone, 8, 4}});
    check("on one of four", 4, {{4.0, 3.5, 0.5, 3, 8, 3}});
    // Crowded (busy signs count): other programs leave half the cores or fewer, whatever room was judged before.
    struct Crowd {
        int cores;
        double busy, own, waited;
        bool crowded;
    };
    for (const Crowd& c : {Crowd{8, 8.0, 7.0, 0.0, false}, Crowd{8, 8.0, 5.0, 0.5, false}, Crowd{8, 8.0, 4.5, 0.3, true},
                           Crowd{8, 8.0, 1.0, 0.1, true}, Crowd{8, 0.5, 0.5, 0.0, false}, Crowd{4, 4.0, 3.0, 0.2, false},
                           Crowd{4, 4.0, 2.0, 0.0, true}})
        EXPECT_EQ(detail::crowded(c.cores, c.busy, c.own, c.waited), c.crowded)
            << c.cores << " cores: " << c.busy << " busy, " << c.own << " own, " << c.waited << " waited";

    // And in the pool: with room for five, a loop of eight threads runs on at most five; the threads left out
    // still come once the loop has been open long (pieces that wait for each other), carried or not.
    struct Room {
        Room() { detail::fixRoom(5); }
        ~Room() { detail::fixRoom(-1); }
    } const room;
    const ThreadCountScope scope(8);
    for (int round = 0; round < 5; ++round) {
        std::mutex lock;
        std::set<std::thread::id> seen;
        parallelFor(64, 1, [&](std::int64_t, std::int64_t) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
            while (std::chrono::steady_clock::now() < until) {
            }
            const std::lock_guard guard(lock);
            seen.insert(std::this_thread::get_id());
        });
        EXPECT_LE(seen.size(), 5u) << round;
    }
    for (const bool carried : {false, true}) {
        std::atomic<int> arrived{0}, met{0};
        const auto loop = [&] {
            parallelFor(8, 1, [&](std::int64_t, std::int64_t) { met += meet(arrived, 8); }, carried);
        };
        if (carried) runCarried(loop);
        else loop();
        EXPECT_EQ(met.load(), 8) << (carried ? "carried" : "not carried");
    }
}

TEST(ThreadPool, RedoableLoopRunsAHeldUpPieceAgainAndReturnsWithoutItsFirstRun) {
    // The first run of piece 0 stands for a thread the system has stopped: it holds the piece until the loop has
    // returned. Another thread must run the piece again, so the loop returns, every piece published once; the
    // stopped run, going on afterwards, still reads the loop's inputs and sees that its piece was kept. The loop's
    // caller is carried work, so that the held run is never on the stack the loop returns to. In the second case
    // the run first takes steps for longer than any thread spins, as a long run stopped late does: a thread must
    // still be looking when it stops.
    struct Shared {
        std::atomic<bool> returned{false}, staleDone{false}, staleSawStop{false};
        std::atomic<int> runsOfZero{0};
        std::atomic<float> staleRead{0.0f};
    };
    constexpr std::int64_t kPieces = 16;
    for (const auto movingFirst : {std::chrono::milliseconds(0), std::chrono::milliseconds(3)}) {
        for (int threads : {8, 1}) {
            const ThreadCountScope scope(threads);
            const ParallelSession session;
            auto shared = std::make_shared<Shared>();
            std::vector<int> published(kPieces, 0);
            std::vector<float> values(kPieces, 0.0f);
            const auto fill = [](float* inputs) {
                for (std::int64_t i = 0; i < kPieces; ++i) inputs[i] = 100.0f + static_cast<float>(i);
            };
            RedoablePiece run = [shared, threads, movingFirst](std::int64_t piece, const float* inputs, float* out,
                                                               PieceStop stop) {
                if (piece == 0 && threads > 1 && shared->runsOfZero++ == 0) {
                    const auto stopsAt = std::chrono::steady_clock::now() + movingFirst;
                    while (std::chrono::steady_clock::now() < stopsAt && !shared->returned.load()) stop();
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (!shared->returned.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
                    shared->staleRead = inputs[0];
                    shared->staleSawStop = stop();
                    out[0] = -1.0f; // never published
                    shared->staleDone = true;
                    return;
                }
                out[0] = 2.0f * inputs[piece];
            };
            runCarried([&] {
                parallelForRedoable(kPieces, kPieces, fill, 1, std::move(run), [&](std::int64_t piece, const float* out) {
                    ++published[static_cast<std::size_t>(piece)];
                    values[static_cast<std::size_t>(piece)] = out[0];
                });
                shared->returned = true;
            });
            const std::string where = std::to_string(threads) + " threads, moving for " +
                                      std::to_string(movingFirst.count()) + " ms";
            for (std::int64_t i = 0; i < kPieces; ++i) {
                EXPECT_EQ(published[static_cast<std::size_t>(i)], 1) << where << ", piece " << i;
                EXPECT_EQ(values[static_cast<std::size_t>(i)], 2.0f * (100.0f + static_cast<float>(i))) << where << ", piece " << i;
            }
            if (threads == 1) continue;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!shared->staleDone.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            EXPECT_TRUE(shared->staleDone.load()) << where;
            EXPECT_EQ(shared->staleRead.load(), 100.0f) << where;
            EXPECT_TRUE(shared->staleSawStop.load()) << where;
            EXPECT_GE(shared->runsOfZero.load(), 2) << where;
        }
    }
}

TEST(ThreadPool, RedoablePieceHoldsWhatItCapturesUntilItIsEmptiedInPlaceOrOnTheHeap) {
    // A capture that fits in place and one that does not: both are called through every move, and what they hold
    // is released once, when the last holder is emptied.
    const auto check = [](auto makePiece, const char* what) {
        auto token = std::make_shared<int>(7);
        {
            RedoablePiece a = makePiece(token);
            EXPECT_EQ(token.use_count(), 2) << what;
            RedoablePiece b = std::move(a);
            RedoablePiece c;
            c = std::move(b);
            EXPECT_FALSE(a) << what;
            EXPECT_FALSE(b) << what;
            EXPECT_EQ(token.use_count(), 2) << what;
            float out = 0.0f;
            const float in[3] = {1.0f, 2.0f, 3.0f};
            c(2, in, &out, PieceStop(nullptr));
            EXPECT_EQ(out, 3.0f + 7.0f) << what;
            c = nullptr;
            EXPECT_EQ(token.use_count(), 1) << what;
            c = makePiece(token);
            EXPECT_EQ(token.use_count(), 2) << what;
        }
        EXPECT_EQ(token.use_count(), 1) << what;
    };
    check(
        [](std::shared_ptr<int> t) {
            return RedoablePiece([t](std::int64_t p, const float* in, float* out, PieceStop) { *out = in[p] + static_cast<float>(*t); });
        },
        "in place");
    check(
        [](std::shared_ptr<int> t) {
            std::array<char, RedoablePiece::kInlineBytes> large{};
            return RedoablePiece([t, large](std::int64_t p, const float* in, float* out, PieceStop) {
                *out = in[p] + static_cast<float>(*t) + static_cast<float>(large[0]);
            });
        },
        "on the heap");
}

TEST(ThreadPool, RedoableLoopRethrowsAFailureOfAKeptRun) {
    const ThreadCountScope scope(8);
    const auto fill = [](float*) {};
    RedoablePiece run = [](std::int64_t piece, const float*, float* out, PieceStop) {
        if (piece == 5) throw std::runtime_error("piece 5 failed");
        out[0] = 1.0f;
    };
    EXPECT_THROW(parallelForRedoable(64, 0, fill, 1, std::move(run), [](std::int64_t, const float*) {}), std::runtime_error);
    std::atomic<std::int64_t> sum{0};
    parallelForEach(1000, true, [&](std::int64_t i) { sum += i; });
    EXPECT_EQ(sum.load(), 999 * 1000 / 2);
}

namespace {

// A loop that carried work parks at and that another thread finishes: its two pieces run on two threads
// (each waits for the other to arrive), and the one not on `caller` ends last.
void loopFinishedElsewhere(std::thread::id caller) {
    std::atomic<int> arrived{0};
    parallelFor(
        2, 1,
        [&](std::int64_t, std::int64_t) {
            meet(arrived, 2);
            if (std::this_thread::get_id() != caller) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        },
        true);
}

} // namespace

TEST(ThreadPool, CarriedWorkGoesOnWhereItsLoopEndsWithTheCallersContext) {
    // Past a loop another thread finishes, the work is on that thread, with the caller's team size, memory budget
    // scope and label, and shares later loops out as before; the caller gets the work's result.
    const ThreadCountScope scope(5);
    const ParallelSession session;
    MemoryBudget budget(1 << 20);
    const MemoryBudget::Scope budgetScope(budget);
    const std::string label = "value";
    MemoryBudget::label(label);
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id after;
    int teamAfter = 0, threadsAfter = 0;
    MemoryBudget* budgetAfter = nullptr;
    std::string labelAfter;
    std::vector<std::atomic<int>> hits(1000);
    runCarried([&] {
        loopFinishedElsewhere(caller);
        after = std::this_thread::get_id();
        teamAfter = omp_get_max_threads();
        threadsAfter = parallelThreads();
        budgetAfter = MemoryBudget::current();
        labelAfter = MemoryBudget::currentLabel();
        parallelForEach(1000, true, [&](std::int64_t i) { ++hits[static_cast<std::size_t>(i)]; }, true);
    });
    EXPECT_NE(after, caller);
    EXPECT_EQ(teamAfter, 5);
    EXPECT_EQ(threadsAfter, 5);
    EXPECT_EQ(budgetAfter, &budget);
    EXPECT_EQ(labelAfter, "value");
    for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
    // The caller's own thread is as it was.
    EXPECT_EQ(omp_get_max_threads(), 5);
    EXPECT_EQ(MemoryBudget::current(), &budget);
}

TEST(ThreadPool, CarriedWorkRethrowsToItsCaller) {
    // A failure after the work has moved to another thread, and one a piece of the loop it parked at throws.
    const ThreadCountScope scope(8);
    const std::thread::id caller = std::this_thread::get_id();
    const std::function<void()> cases[] = {
        [&] {
            loopFinishedElsewhere(caller);
            throw std::runtime_error("after the loop");
        },
        [] { parallelFor(64, 1, [](std::int64_t begin, std::int64_t) { if (begin == 7) throw std::runtime_error("in a piece"); }, true); },
    };
    for (const auto& work : cases) EXPECT_THROW(runCarried(work), std::runtime_error);
    std::atomic<std::int64_t> sum{0};
    runCarried([&] { parallelForEach(1000, true, [&](std::int64_t i) { sum += i; }, true); });
    EXPECT_EQ(sum.load(), 999 * 1000 / 2);
}

TEST(ThreadPool, CallersWithWorkersOfTheirOwnRunTheirLoopsSideBySide) {
    // Two callers' loops of two pieces each, all four pieces waiting for each other: on the shared workers the
    // second caller would run its pieces one after the other and time out. One caller's loop is carried work that
    // has moved to another thread first: it keeps its caller's workers there.
    std::atomic<int> arrived{0}, timedOut{0}, alone{0};
    const auto caller = [&](bool carried) {
        const ThreadCountScope scope(3); // the carried loop's thread and one more worker after the move
        const OwnWorkers workers;
        const auto loop = [&] {
            std::mutex lock;
            std::set<std::thread::id> seen;
            parallelFor(
                2, 1,
                [&](std::int64_t, std::int64_t) {
                    {
                        const std::lock_guard guard(lock);
                        seen.insert(std::this_thread::get_id());
                    }
                    if (!meet(arrived, 4)) ++timedOut;
                },
                carried);
            if (seen.size() != 2) ++alone;
        };
        if (!carried) return loop();
        const std::thread::id self = std::this_thread::get_id();
        runCarried([&] {
            loopFinishedElsewhere(self);
            loop();
        });
    };
    std::thread plain(caller, false), moved(caller, true);
    plain.join();
    moved.join();
    EXPECT_EQ(timedOut.load(), 0);
    EXPECT_EQ(alone.load(), 0);
}

TEST(ThreadPool, WorkersBeyondTheCallersThreadCountSleepUntilALoopWantsThem) {
    // Carried work that alternates loops on four threads and on two, handed on from thread to thread so that they
    // follow each other at once, inside a session: the workers a loop on two has no seat for go to sleep, and
    // each loop on four must wake them again. Its three pieces wait for each other (the thread the work started
    // on helps only while it has not gone to sleep: the three workers must come).
    const OwnWorkers workers;
    const ParallelSession session;
    const auto loopMeeting = [](int threads, int pieces) {
        const ThreadCountScope scope(threads);
        std::atomic<int> arrived{0}, met{0};
        parallelFor(
            pieces, 1, [&](std::int64_t, std::int64_t) { met += meet(arrived, pieces); }, true);
        return met.load();
    };
    const ThreadCountScope four(4);
    runCarried([&] {
        for (int round = 0; round < 20; ++round) {
            ASSERT_EQ(loopMeeting(4, 3), 3) << round;
            for (int loop = 0; loop < 5; ++loop) ASSERT_EQ(loopMeeting(2, 2), 2) << round << ", " << loop;
        }
    });
}

TEST(ThreadPool, AThreadFollowingACountTakesItsChangesAtItsNextLoop) {
    // Another thread raises the count while this one follows it: its next loop is shared among the new count
    // (on workers of its own), a ThreadCountScope inside keeps its own count until it ends, and the team size
    // the thread had comes back at the end.
    const ThreadCountScope outer(3);
    std::atomic<int> count{1};
    {
        const OwnWorkers workers;
        const FollowThreadCount follow(count);
        EXPECT_EQ(parallelThreads(), 1);
        std::thread([&] { count = 4; }).join();
        EXPECT_EQ(parallelThreads(), 4);
        std::mutex lock;
        std::set<std::thread::id> seen;
        std::atomic<int> arrived{0};
        parallelFor(4, 1, [&](std::int64_t, std::int64_t) {
            EXPECT_TRUE(meet(arrived, 4)); // four pieces that can only finish side by side
            const std::lock_guard guard(lock);
            seen.insert(std::this_thread::get_id());
        });
        EXPECT_EQ(seen.size(), 4u);
        {
            const ThreadCountScope one(1);
            count = 2;
            EXPECT_EQ(parallelThreads(), 1);
            EXPECT_EQ(omp_get_max_threads(), 1);
        }
        EXPECT_EQ(parallelThreads(), 2);
    }
    EXPECT_EQ(parallelThreads(), 3);
    EXPECT_EQ(omp_get_max_threads(), 3);
}

TEST(ThreadPool, LoopsThatReadAheadTheNextOnesMemoryRunEveryIndexOnce) {
    // Loops over the units of three "weights" in a fixed order, with the caller busy between them (the workers read
    // ahead meanwhile) and a plain loop published in the middle of a gap. The second loop's memory is two runs,
    // the third's more runs than are looked at, the first's covers only part of its loop, the fourth's starts with
    // units that read nothing. In some rounds a loop's last index is slow, so that the threads out of its pieces
    // (the caller among them) read ahead while it is still open.
    std::vector<std::uint8_t> memory(6 << 20, 1);
    const std::uint8_t* base = memory.data();
    const UnitMemory first[] = {{base, 64 << 10, 20}};
    const UnitMemory second[] = {{base + (2 << 20), 32 << 10, 16}, {base + (3 << 20), 16 << 10, 33}};
    std::vector<UnitMemory> third;
    for (int r = 0; r < kMostUnitMemoryRuns + 3; ++r) third.push_back({base + (4 << 20) + r * (128 << 10), 4 << 10, 5});
    struct Loop {
        const UnitMemory* memory;
        int runs;
        std::int64_t count, runLength;
    };
    const UnitMemory fourth[] = {{nullptr, 0, 6}, {base + (5 << 20), 64 << 10, 9}};
    const Loop loops[] = {{first, 1, 32, 2}, {second, 2, 49, 1}, {third.data(), static_cast<int>(third.size()), 55, 4},
                          {fourth, 2, 15, 2}};
    const auto busy = [](std::chrono::microseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    for (int threads : {1, 2, 4, 8}) {
        const ThreadCountScope scope(threads);
        const ParallelSession session;
        for (int round = 0; round < 20; ++round)
            for (const Loop& loop : loops) {
                std::vector<std::atomic<int>> hits(static_cast<std::size_t>(loop.count));
                std::atomic<std::int64_t> sum{0};
                parallelForRunsReading(loop.count, loop.runLength, loop.memory, loop.runs, [&](std::int64_t begin, std::int64_t end) {
                    for (std::int64_t i = begin; i < end; ++i) {
                        if (i == loop.count - 1 && round % 4 == 2) busy(std::chrono::microseconds(60));
                        ++hits[static_cast<std::size_t>(i)];
                        sum += i < loop.memory[0].units ? base[i * loop.memory[0].unitBytes] : 1;
                    }
                });
                std::int64_t wrong = 0;
                for (const auto& h : hits) wrong += h.load() != 1;
                ASSERT_EQ(wrong, 0) << threads << " threads, round " << round << ", " << loop.count;
                ASSERT_EQ(sum.load(), loop.count);
                busy(std::chrono::microseconds(round % 3 * 40));
                if (round % 2 == 1) {
                    std::atomic<std::int64_t> plain{0};
                    parallelFor(100, 1, [&](std::int64_t begin, std::int64_t end) { plain += end - begin; });
                    ASSERT_EQ(plain.load(), 100);
                    busy(std::chrono::microseconds(30));
                }
            }
    }
}

TEST(ThreadPool, LoopsThatReadAheadRunEveryIndexOnceWhenTheirOrderChangesAndThePoolForgetsThem) {
    // The pool finds what follows a loop through the loop before it while their order holds. Here six loops run in
    // orders that change from round to round (a loop followed by another than last time), and between the rounds a
    // sweep of more distinct loops than the pool keeps makes it forget them all and start again: every loop still
    // runs each index once, and (under the sanitizers) nothing forgotten is used.
    std::vector<std::uint8_t> memory(1 << 20, 1);
    constexpr int kSweep = 5000;
    const auto loop = [&](int which, std::int64_t count) {
        const UnitMemory reads[] = {{memory.data() + which * 128, 64, count}};
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
        parallelForRunsReading(count, 1, reads, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) ++hits[static_cast<std::size_t>(i)];
        });
        std::int64_t wrong = 0;
        for (const auto& h : hits) wrong += h.load() != 1;
        return wrong;
    };
    const int orders[][6] = {{0, 1, 2, 3, 4, 5}, {0, 2, 1, 3, 5, 4}, {5, 4, 3, 2, 1, 0}, {0, 1, 2, 3, 4, 5}};
    for (int threads : {2, 8}) {
        const ThreadCountScope scope(threads);
        const ParallelSession session;
        for (int round = 0; round < 3; ++round) {
            for (const auto& order : orders)
                for (int which : order) ASSERT_EQ(loop(which, 24 + which), 0) << threads << " threads, loop " << which;
            for (int which = 6; which < kSweep; ++which) ASSERT_EQ(loop(which, 2), 0) << threads << " threads, loop " << which;
        }
    }
}

TEST(ThreadPool, DetachedLoopRunsWhileItsCallerGoesOnAndLoopsStartedMeanwhileWaitForIt) {
    // A detached loop's pieces wait until its caller has gone on past start(): on more than one thread they run on
    // the workers after it returned (in place on one thread, or for a single index). Loops started meanwhile, by the
    // caller and by another thread, and a redoable one, each run every index once, and so does the detached loop;
    // its next start waits for it. A piece that throws ends its loop with wait() false; the pool keeps working.
    struct Case {
        std::int64_t count, runLength;
        int threads;
    };
    const Case cases[] = {{1000, 4, 4}, {1000, 1, 8}, {5, 1, 8}, {3, 2, 2}, {1, 1, 4}, {1000, 4, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " on " + std::to_string(c.threads));
        const ThreadCountScope scope(c.threads);
        DetachedLoop loop;
        for (int round = 0; round < 4; ++round) {
            std::vector<std::atomic<int>> hits(static_cast<std::size_t>(c.count));
            const bool detached = c.threads > 1 && c.count > 1, fails = detached && round == 2;
            std::atomic<bool> goneOn{!detached}, timedOut{false};
            std::atomic<int> failing{fails ? 1 : 0};
            auto body = [&](std::int64_t begin, std::int64_t end) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!goneOn.load() && !(timedOut = std::chrono::steady_clock::now() > until)) std::this_thread::yield();
                if (failing.exchange(0) == 1) throw std::runtime_error("piece failed");
                for (std::int64_t i = begin; i < end; ++i) ++hits[static_cast<std::size_t>(i)];
            };
            loop.start(c.count, c.runLength, body);
            goneOn = true;
            std::atomic<std::int64_t> mine{0}, theirs{0}, redone{0};
            std::thread other([&] {
                const ThreadCountScope otherScope(c.threads);
                parallelFor(3000, 7, [&](std::int64_t begin, std::int64_t end) { theirs += end - begin; });
            });
            parallelFor(2000, 3, [&](std::int64_t begin, std::int64_t end) { mine += end - begin; });
            parallelForRedoable(
                16, 1, [](float* in) { in[0] = 1.0f; }, 1,
                [](std::int64_t, const float* in, float* out, PieceStop) { out[0] = in[0]; },
                [&](std::int64_t, const float* out) { redone += static_cast<std::int64_t>(out[0]); });
            other.join();
            EXPECT_EQ(mine.load(), 2000);
            EXPECT_EQ(theirs.load(), 3000);
            EXPECT_EQ(redone.load(), 16);
            if (fails) {
                EXPECT_FALSE(loop.wait()) << "the piece's failure was not reported";
                continue;
            }
            EXPECT_TRUE(loop.wait());
            EXPECT_FALSE(timedOut.load()) << "the loop ran before its caller went on";
            std::int64_t wrong = 0;
            for (const auto& h : hits) wrong += h.load() != 1;
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST(ThreadPool, DetachedLoopsLaneRunsTheCallersPartsOnWorkersKeptOutOfTheLoopUntilClosed) {
    // Beside a detached loop started with a lane, runBesideLane runs its ranges once each: the first on the caller,
    // the others on the lane's workers (on kLaneThreads threads or more), which run none of the loop's pieces; or
    // all on the caller where there is no lane. The lane is closed by the loop's wait(), by the caller's next loop,
    // by the next start() without a lane, and with the loop's owner gone; a range that throws reaches the caller only
    // once every range begun has ended, and the lane goes on.
    for (const int threads : {1, 4, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const ThreadCountScope scope(threads);
        const ParallelSession session;
        const bool laned = threads >= DetachedLoop::kLaneThreads;
        const auto caller = std::this_thread::get_id();
        int onLane = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (int round = 0; round < 40 || (laned && onLane == 0 && std::chrono::steady_clock::now() < until); ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::mutex lock;
            std::set<std::thread::id> loopThreads;
            std::vector<std::atomic<int>> hits(64);
            auto pieces = [&](std::int64_t begin, std::int64_t end) {
                {
                    const std::lock_guard guard(lock);
                    loopThreads.insert(std::this_thread::get_id());
                }
                for (std::int64_t i = begin; i < end; ++i) ++hits[static_cast<std::size_t>(i)];
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            };
            auto owner = std::make_unique<DetachedLoop>();
            owner->start(64, 1, pieces, true);
            EXPECT_EQ(besideLaneOpen(), laned);

            struct Range {
                std::int64_t begin, end;
                std::thread::id on;
            };
            std::vector<Range> ranges;
            std::atomic<int> begun{0}, ended{0};
            const int throwing = round % 5 == 3 ? 1 : round % 5 == 4 ? 0 : -1; // the last range, the caller's, none
            const auto run = [&](std::int64_t count) {
                ranges.clear();
                runBesideLane(count, [&](std::int64_t begin, std::int64_t end) {
                    ++begun;
                    {
                        const std::lock_guard guard(lock);
                        ranges.push_back({begin, end, std::this_thread::get_id()});
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    ++ended;
                    if ((throwing == 0 && begin == 0) || (throwing == 1 && end == 30)) throw std::runtime_error("range failed");
                });
            };
            if (throwing >= 0) {
                EXPECT_THROW(run(30), std::runtime_error);
                EXPECT_EQ(begun.load(), ended.load()) << "a range still running";
            } else {
                run(30);
                std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
                std::int64_t at = 0;
                for (const Range& r : ranges) {
                    EXPECT_EQ(r.begin, at);
                    at = r.end;
                }
                EXPECT_EQ(at, 30);
                ASSERT_FALSE(ranges.empty());
                EXPECT_EQ(ranges.front().on, caller) << "the first range";
                // One range: no lane, or the machine counts as busy (the held-up way).
                EXPECT_TRUE(ranges.size() == 1 || (laned && ranges.size() == static_cast<std::size_t>(DetachedLoop::kLaneWorkers + 1)));
                const std::lock_guard guard(lock);
                for (const Range& r : ranges)
                    if (r.on != caller) {
                        ++onLane;
                        EXPECT_EQ(loopThreads.count(r.on), 0u) << "a lane worker ran the loop's pieces";
                    }
            }

            // Closed, the lane takes nothing: all on the caller, at once.
            switch (round % 4) {
            case 0:
                EXPECT_TRUE(owner->wait());
                break;
            case 1:
                parallelFor(100, 1, [](std::int64_t, std::int64_t) {});
                break;
            case 2: {
                auto nothing = [](std::int64_t, std::int64_t) {};
                owner->start(8, 1, nothing);
                break;
            }
            default:
                owner.reset();
            }
            EXPECT_FALSE(besideLaneOpen());
            std::vector<Range> after;
            runBesideLane(30, [&](std::int64_t begin, std::int64_t end) { after.push_back({begin, end, std::this_thread::get_id()}); });
            ASSERT_EQ(after.size(), 1u);
            EXPECT_TRUE(after[0].begin == 0 && after[0].end == 30 && after[0].on == caller);
            if (owner) {
                EXPECT_TRUE(owner->wait());
            }
            owner.reset();
            std::int64_t wrong = 0;
            for (const auto& h : hits) wrong += h.load() != 1;
            EXPECT_EQ(wrong, 0) << "the loop's indices";
        }
        if (laned) {
            EXPECT_GT(onLane, 0) << "the lane's workers never took a range";
        }
    }
}
