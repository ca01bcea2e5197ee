/*
 * Checks ProgressEmitter, which hands out one ProgressStream per session. ensureSession opens a
 * session and emits 0.0, or returns the stream already open. report adds values clamped to [0, 1].
 * finishSession adds 1.0 and ends the stream, while failSession ends it with an error that the
 * reader gets as an exception from next(). Reports made outside a session are dropped.
 */
#include "Solvane/Shared/ProgressEmitter.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace solvane;

namespace {

// Reads the stream to its end; "error" marks a failed end.
std::vector<double> drain(ProgressStream& stream, bool* failed = nullptr) {
    std::vector<double> values;
    try {
        while (const auto value = stream.next()) values.push_back(*value);
    } catch (const std::runtime_error&) {
        if (failed) *failed = true;
    }
    return values;
}

} // namespace

TEST(ProgressEmitter, SessionYieldsZeroClampedReportsAndOne) {
    ProgressEmitter emitter;
    emitter.report(0.5); // before a session: dropped
    emitter.finishSession(); // without a session: nothing
    const auto stream = emitter.ensureSession();
    EXPECT_EQ(emitter.ensureSession(), stream); // same stream, 0.0 only once
    emitter.report(0.25);
    emitter.report(1.7);
    emitter.report(-0.2);
    // NaN is dropped, not clamped: the five values below hold no entry for it.
    emitter.report(std::nan(""));
    emitter.finishSession();
    emitter.report(0.9); // after the end: dropped
    EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 0.25, 1.0, 0.0, 1.0}));

    // A finished session is replaced by a new stream on the next call.
    const auto next = emitter.ensureSession();
    EXPECT_NE(next, stream);
    emitter.finishSession();
    EXPECT_EQ(drain(*next), (std::vector<double>{0.0, 1.0}));
}

TEST(ProgressEmitter, FailedSessionEndsWithTheError) {
    ProgressEmitter emitter;
    const auto stream = emitter.ensureSession();
    emitter.report(0.4);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("download failed")));
    emitter.report(0.6);
    bool failed = false;
    // A failed session gets no closing 1.0.
    EXPECT_EQ(drain(*stream, &failed), (std::vector<double>{0.0, 0.4}));
    EXPECT_TRUE(failed);
}

TEST(ProgressEmitter, ConsumerOnAnotherThreadSeesEveryValueInOrder) {
    ProgressEmitter emitter;
    const auto stream = emitter.ensureSession();
    std::vector<double> seen;
    // The consumer blocks in next() while the values are produced, so each value must wait in the
    // stream, in order.
    std::thread consumer([&] { seen = drain(*stream); });
    std::vector<double> expected{0.0};
    for (int i = 1; i <= 200; ++i) {
        emitter.report(i / 200.0);
        expected.push_back(i / 200.0);
    }
    emitter.finishSession();
    expected.push_back(1.0);
    // The join comes after finishSession, since only the end of the stream lets drain return.
    consumer.join();
    EXPECT_EQ(seen, expected);
}
