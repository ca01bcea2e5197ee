// The delayed-task queue: deadline order on a manual clock, cancellation until a task starts, pending tasks
// dropped when the queue ends, and real waiting on the steady clock.
#include "Solvane/Shared/DelayedTaskQueue.hpp"

#include <gtest/gtest.h>

#include <future>

namespace solvane {
namespace {

using namespace std::chrono_literals;

TEST(DelayedTaskQueue, RunsDueTasksInDeadlineOrderAndNotCancelledOnes) {
    auto clock = std::make_shared<ManualTaskClock>();
    std::vector<int> ran; // touched by the worker only while the test waits for it
    {
        DelayedTaskQueue queue(clock);
        queue.schedule(30ms, [&] { ran.push_back(3); });
        queue.schedule(10ms, [&] { ran.push_back(1); });
        const auto dropped = queue.schedule(20ms, [&] { ran.push_back(2); });
        queue.schedule(10ms, [&] { ran.push_back(11); }); // same deadline: scheduling order
        queue.schedule(-5ms, [&] { ran.push_back(0); });  // already due
        queue.schedule(1h, [&] { ran.push_back(99); });   // never due: dropped with the queue
        EXPECT_TRUE(queue.cancel(dropped));
        EXPECT_FALSE(queue.cancel(dropped));
        queue.waitUntilIdle();
        EXPECT_EQ(ran, std::vector<int>{0});
        clock->advance(29ms);
        queue.waitUntilIdle();
        EXPECT_EQ(ran, (std::vector<int>{0, 1, 11}));
        clock->advance(1ms);
        queue.waitUntilIdle();
        EXPECT_EQ(ran, (std::vector<int>{0, 1, 11, 3}));
        EXPECT_EQ(queue.pendingCount(), 1u);
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 11, 3}));
}

TEST(DelayedTaskQueue, WaitsRealTimeOnTheSteadyClockAndMayEndFromItsOwnTask) {
    auto queue = std::make_shared<DelayedTaskQueue>();
    // Promises are shared with the worker, which may still be leaving set_value() when the test goes on.
    auto ran = std::make_shared<std::promise<TaskClock::Duration>>();
    const TaskClock::Duration start = queue->clock()->now();
    const auto clock = queue->clock();
    queue->schedule(20ms, [ran, clock] { ran->set_value(clock->now()); });
    auto future = ran->get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_GE(future.get() - start, 20ms);

    // A task that drops the last reference to its queue.
    auto ended = std::make_shared<std::promise<void>>();
    DelayedTaskQueue* raw = queue.get();
    raw->schedule(0ms, [ended, held = std::move(queue)]() mutable {
        held.reset();
        ended->set_value();
    });
    EXPECT_EQ(ended->get_future().wait_for(10s), std::future_status::ready);
}

} // namespace
} // namespace solvane
