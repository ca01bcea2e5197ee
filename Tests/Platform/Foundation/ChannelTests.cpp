/*
 * Exercises foundation::Channel, a closable queue that many threads send to and receive from. The
 * tests check delivery and per-producer order at unbounded and bounded capacities, and what close
 * does to queued values and to waiters on both sides. They also check that a stop token cancels
 * one wait without touching the channel, and when the termination callback runs. Blocked states
 * are reached by starting a thread and then sleeping in letThreadsBlock before acting on it.
 */
#include "Platform/Foundation/Channel.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

using foundation::Channel;
using namespace std::chrono_literals;

namespace {

// Gives a thread that is about to block time to reach its wait; the results do not depend on it.
void letThreadsBlock() {
    std::this_thread::sleep_for(20ms);
}

} // namespace

// Runs the same workload at three capacities: unbounded, 1 (a sender blocks whenever one item is
// queued) and 8.
TEST(Channel, ProducersAndConsumersDeliverEveryItemExactlyOnceInSendOrder) {
    // 4 producers each send 2000 distinct values, 8000 in total, to 3 consumers.
    constexpr int producers = 4, consumers = 3, perProducer = 2000;
    for (const std::size_t capacity : {Channel<int>::unbounded, std::size_t{1}, std::size_t{8}}) {
        Channel<int> channel(capacity);
        std::vector<std::vector<int>> received(consumers);
        std::vector<std::thread> threads;
        for (int c = 0; c < consumers; ++c) {
            threads.emplace_back([&, c] {
                // The loop ends only when receive returns an empty optional, which the test
                // expects once the channel is closed and drained.
                while (auto value = channel.receive())
                    received[c].push_back(*value);
            });
        }
        std::vector<std::thread> senders;
        for (int p = 0; p < producers; ++p) {
            // Producer p sends p*2000 through p*2000+1999, so v / perProducer recovers the
            // producer; e.g. 4123 / 2000 = 2.
            senders.emplace_back([&, p] {
                for (int i = 0; i < perProducer; ++i)
                    ASSERT_TRUE(channel.send(p * perProducer + i));
            });
        }
        for (auto& t : senders)
            t.join();
        // Close only after every sender has joined, so no send is refused; the consumers then
        // drain what is left and exit.
        channel.close();
        for (auto& t : threads)
            t.join();

        std::vector<int> all;
        for (const auto& got : received) {
            // Each consumer sees any one producer's items in the order that producer sent them.
            std::vector<int> last(producers, -1);
            for (int v : got) {
                EXPECT_GT(v, last[v / perProducer]) << "capacity " << capacity;
                last[v / perProducer] = v;
            }
            all.insert(all.end(), got.begin(), got.end());
        }
        // Sorting the union and comparing it with 0..7999 shows nothing was lost or delivered
        // twice.
        std::sort(all.begin(), all.end());
        std::vector<int> expected(producers * perProducer);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(all, expected) << "capacity " << capacity;
    }
}

// Capacity 2 with move-only values: two queued items fill it, so the third trySend fails without
// blocking and the async send of 4 waits for room.
TEST(Channel, CloseRefusesSendsDrainsQueuedValuesAndWakesEveryWaiter) {
    Channel<std::unique_ptr<int>> channel(2);
    ASSERT_TRUE(channel.send(std::make_unique<int>(1)));
    ASSERT_TRUE(channel.trySend(std::make_unique<int>(2)));
    EXPECT_FALSE(channel.trySend(std::make_unique<int>(3))) << "full";
    auto blockedSender =
        std::async(std::launch::async, [&] { return channel.send(std::make_unique<int>(4)); });
    letThreadsBlock();
    // Closing wakes the waiting sender with false; its value never enters the queue, so the size
    // stays 2.
    channel.close();
    EXPECT_FALSE(blockedSender.get()) << "a sender waiting for room fails when the channel closes";
    EXPECT_FALSE(channel.send(std::make_unique<int>(5)));
    EXPECT_TRUE(channel.isClosed());
    ASSERT_EQ(channel.size(), 2u);
    // Queued values still come out after close, in order; only once the queue is empty do both
    // receive forms return nothing.
    EXPECT_EQ(*channel.receive().value(), 1);
    EXPECT_EQ(*channel.tryReceive().value(), 2);
    EXPECT_FALSE(channel.receive().has_value());
    EXPECT_FALSE(channel.tryReceive().has_value());

    // A default-constructed channel; three receivers block on it with nothing queued, and close
    // must release all of them.
    Channel<int> empty;
    std::vector<std::future<std::optional<int>>> receivers;
    for (int i = 0; i < 3; ++i)
        receivers.push_back(std::async(std::launch::async, [&] { return empty.receive(); }));
    letThreadsBlock();
    empty.close();
    // A second close is expected to be harmless.
    empty.close();
    for (auto& r : receivers)
        EXPECT_FALSE(r.get().has_value());
}

TEST(Channel, StopTokenCancelsOnlyTheWaitItBelongsTo) {
    Channel<int> channel(1);
    std::promise<std::optional<int>> cancelled;
    // jthread passes its own stop token to the lambda, so request_stop on this thread cancels only
    // this receive.
    std::jthread receiver([&](std::stop_token stop) { cancelled.set_value(channel.receive(stop)); });
    letThreadsBlock();
    receiver.request_stop();
    EXPECT_FALSE(cancelled.get_future().get().has_value());
    receiver.join();

    // The channel stays open: a cancelled wait neither closes it nor loses later values.
    EXPECT_FALSE(channel.isClosed());
    // With capacity 1, queuing 7 leaves no room, so the send of 8 below blocks until its token is
    // stopped.
    ASSERT_TRUE(channel.send(7));
    std::promise<bool> sent;
    std::jthread sender([&](std::stop_token stop) { sent.set_value(channel.send(8, stop)); });
    letThreadsBlock();
    sender.request_stop();
    EXPECT_FALSE(sent.get_future().get()) << "a sender waiting for room gives up when stopped";
    sender.join();
    // 7 is still there and 8 was never added, so the size is 0 after receiving 7.
    EXPECT_EQ(channel.receive(), 7);
    EXPECT_EQ(channel.size(), 0u);

    // A token stopped before the call: a receive on the empty channel returns at once with
    // nothing, while calls that need no wait still succeed.
    std::stop_source already;
    already.request_stop();
    EXPECT_FALSE(channel.receive(already.get_token()).has_value());
    ASSERT_TRUE(channel.send(9, already.get_token()))
        << "room available: a stopped token does not block a send";
    EXPECT_EQ(channel.receive(already.get_token()), 9)
        << "a queued value is delivered even to a stopped waiter";
}

TEST(Channel, TerminationCallbackRunsOnceOnTheFirstCloseOutsideTheLock) {
    Channel<int> channel;
    int calls = 0;
    // The callback may use the channel itself: it runs after the channel's lock is released.
    channel.setOnTermination([&] {
        ++calls;
        EXPECT_TRUE(channel.isClosed());
        EXPECT_FALSE(channel.send(1));
    });
    channel.close();
    channel.close();
    // Two closes, one call: only the first close runs the callback.
    EXPECT_EQ(calls, 1);

    // Set on a closed channel, a callback runs at once.
    int late = 0;
    channel.setOnTermination([&] { ++late; });
    EXPECT_EQ(late, 1);
}
