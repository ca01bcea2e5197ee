/*
 * Checks the frame sink, the serial and virtual dispatch queues, the heartbeat and the capture
 * session in-process, using a frame pipe and fake audio hardware. Each sink writes framed output
 * to a FramePipe, whose parser reads it back: audioOf collects the samples of audio frames, and
 * statuses() picks out named status events. Audio waits in the sink's ring until startWriter runs
 * the writer, so tests that never start it can count drops. Capture tests add a fake device, make
 * a session on it, start its unit, mark it running, and then push slices with hw.deliver.
 */
#include "AudioTestSupport.hpp"
#include "OndrelAudio/CaptureSession.hpp"
#include "OndrelAudio/FrameSink.hpp"
#include "OndrelAudio/Heartbeat.hpp"
#include "OndrelAudio/RepeatingTimer.hpp"
#include "OndrelAudio/SerialQueue.hpp"
#include "Platform/CoreAudio/FakeAudioHardware.hpp"

#include <atomic>
#include <csignal>
#include <cmath>
#include <future>
#include <gtest/gtest.h>
#include <numbers>
#include <thread>

using namespace ondrelaudio;
using namespace ondrelaudio::test;
using coreaudio::FakeAudioHardware;

namespace {

// Relative power of one frequency (Goertzel).
double goertzelPower(const std::vector<float>& x, double frequency, double rate) {
    // The angle in radians per sample, for example 2π·440/16000 ≈ 0.1728.
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Normalised by N squared, so a tone of amplitude 0.5 gives about 0.0625.
    return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (static_cast<double>(x.size()) * x.size());
}

// Concatenates the samples of every frame of type 0x41 in order. When sizes is given, it appends
// each frame's sample count, and the caller must clear it between uses.
std::vector<float> audioOf(const std::vector<Frame>& frames, std::vector<std::size_t>* sizes = nullptr) {
    std::vector<float> all;
    for (const auto& f : frames) {
        if (f.type != 0x41) continue;
        auto s = f.samples();
        if (sizes) sizes->push_back(s.size());
        all.insert(all.end(), s.begin(), s.end());
    }
    return all;
}

} // namespace

TEST(FrameSink, StatusFramesNeverInterleaveWithAudio) {
    FramePipe pipe;
    FrameSink sink{FrameSink::Options{pipe.writeFd(), [] {}, std::chrono::seconds(1)}};
    sink.startWriter();
    // Emits 2000 alive statuses from a second thread while audio is pushed, so the two kinds of
    // frame compete for the output.
    std::thread status([&] {
        for (int i = 0; i < 2000; ++i) sink.emitStatus(nlohmann::json{{"event", "alive"}, {"drops", i}});
    });
    std::size_t pushed = 0;
    for (int i = 0; i < 3000; ++i) {
        // Chunk sizes cycle from 1 to 700, so the 3000 pushes total 4·245,350 + 20,100 = 1,001,500
        // samples.
        std::vector<float> chunk(1 + i % 700, static_cast<float>(i));
        pushed += chunk.size();
        sink.pushAudio(std::move(chunk));
        // Parsing midway catches a torn frame while writing is still in progress, not only at the
        // end.
        if (i % 50 == 0) pipe.frames(); // FrameParser throws on any torn frame
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t received = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // Samples received plus samples dropped must add up to all that was pushed, whether or not
        // the ring overflowed.
        received = audioOf(pipe.frames()).size() + static_cast<std::size_t>(sink.droppedSamples());
        if (received == pushed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    status.join();
    EXPECT_EQ(received, pushed);
    const auto alive = pipe.statuses("alive");
    ASSERT_EQ(alive.size(), 2000u);
    // Every status must arrive, none dropped, in the order it was emitted.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(alive[i]["drops"], i);
}

TEST(FrameSink, StalledOutputDropsOldestAudioWithRateLimitedLines) {
    StderrLines err;
    FramePipe pipe;
    // The one-hour interval allows only the first stall line.
    FrameSink sink{FrameSink::Options{pipe.writeFd(), [] {}, std::chrono::hours(1)}};
    // No writer: everything stays in the ring, as with a host that stopped reading.
    std::int64_t expected = 0;
    for (int i = 0; i < 40; ++i) {
        sink.pushAudio(std::vector<float>(10000, 0.5f));
        // The expectation implies three pushes of 10,000 fit in the ring and every later push
        // drops 10,000: 37 of them, 370,000 in all.
        if (i >= 3) expected += 10000;
    }
    EXPECT_EQ(sink.droppedSamples(), expected);
    // Reported losses add to the same counter as ring overflow.
    sink.noteLostSamples(160);
    EXPECT_EQ(sink.droppedSamples(), expected + 160);
    const auto lines = err.lines();
    ASSERT_EQ(lines.size(), 1u) << "the stall line is rate-limited";
    EXPECT_EQ(lines[0], "[audio-helper] stdout stalled; dropped 10000 oldest samples");

    FrameSink chatty{FrameSink::Options{pipe.writeFd(), [] {}, std::chrono::seconds(0)}};
    for (int i = 0; i < 5; ++i) chatty.pushAudio(std::vector<float>(20000, 0.5f));
    // err has kept collecting since the first sink, so this count includes that sink's line.
    EXPECT_EQ(err.lines().size(), 5u); // one per dropping push when not limited
    EXPECT_EQ(err.lines().back(), "[audio-helper] stdout stalled; dropped 20000 oldest samples");
}

TEST(FrameSink, ClosedOutputLogsAndExits) {
    // With SIGPIPE ignored, writing to the closed pipe fails with an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN); // as the helper does first thing
    StderrLines err;
    FramePipe pipe;
    std::promise<void> exited;
    std::atomic<int> exits{0};
    FrameSink sink{FrameSink::Options{pipe.writeFd(), [&] {
                                          // The promise is set only on the first call, because a
                                          // second set_value would throw.
                                          if (exits++ == 0) exited.set_value();
                                      },
                                      std::chrono::seconds(1)}};
    ::close(pipe.readFd());
    // The read end is closed before the writer starts, so its first write fails.
    sink.startWriter();
    sink.pushAudio(std::vector<float>(100, 1.0f));
    ASSERT_EQ(exited.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // A status after the failure must not call the exit callback again.
    sink.emitStatus(nlohmann::json{{"event", "alive"}, {"drops", 0}});
    EXPECT_EQ(exits.load(), 1);
    EXPECT_TRUE(err.contains("[audio-helper] stdout write failed (backend gone); exiting"));
}

TEST(Dispatch, DelayedItemsRunInOrderAndCancelledOnesNever) {
    SerialQueue queue("test-queue");
    std::vector<int> order;
    auto late = std::make_shared<DispatchWorkItem>([&] { order.push_back(3); });
    auto cancelled = std::make_shared<DispatchWorkItem>([&] { order.push_back(99); });
    // The delays are 60 ms, 30 ms and 20 ms, plus one immediate item, so the expected order is 1,
    // 2, 3 and the cancelled item never runs.
    queue.asyncAfter(seconds(0.06), late);
    queue.asyncAfter(seconds(0.03), cancelled);
    queue.asyncAfter(seconds(0.02), std::make_shared<DispatchWorkItem>([&] { order.push_back(2); }));
    queue.async([&] { order.push_back(1); });
    cancelled->cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The empty sync item runs after everything already queued, so every due item has finished
    // before order is read.
    queue.sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Dispatch, HeartbeatBeatsEverySecondOnTheVirtualClock) {
    VirtualClock clock;
    VirtualQueue queue(clock, "od-audio-heartbeat");
    FramePipe pipe;
    FrameSink sink{FrameSink::Options{pipe.writeFd(), [] {}, std::chrono::seconds(1)}};
    Heartbeat heartbeat(queue, sink);
    heartbeat.resume();
    // Nothing is due before one full virtual second.
    clock.advance(0.999);
    EXPECT_TRUE(pipe.frames().empty());
    clock.advance(0.001);
    ASSERT_EQ(pipe.frames().size(), 1u);
    EXPECT_EQ(std::string(pipe.frames()[0].payload.begin(), pipe.frames()[0].payload.end()),
              R"({"drops":0,"event":"alive"})");
    sink.noteLostSamples(42);
    // Virtual time goes from 1.0 s to 4.5 s, adding beats at 2, 3 and 4 for four in all; the last
    // one carries the 42 lost samples.
    clock.advance(3.5);
    ASSERT_EQ(pipe.statuses("alive").size(), 4u);
    EXPECT_EQ(pipe.statuses("alive").back()["drops"], 42);
    heartbeat.cancel();
    // After cancel, five more virtual seconds bring no beat.
    clock.advance(5);
    EXPECT_EQ(pipe.statuses("alive").size(), 4u);
}

TEST(CaptureSession, ConvertsSlicesTo16kHzMono) {
    struct Case {
        double rate;
        std::uint32_t channels;
        std::uint32_t slice;
    } cases[] = {{48000, 2, 512}, {44100, 1, 441}, {16000, 1, 160}, {96000, 6, 1024}};
    for (const auto& c : cases) {
        FakeAudioHardware hw;
        hw.addDevice({2, "Mic", "mic", coreaudio::kAudioDeviceTransportTypeUSB, c.channels, c.rate});
        FramePipe pipe;
        FrameSink sink{FrameSink::Options{pipe.writeFd(), [] {}, std::chrono::seconds(1)}};
        sink.startWriter();
        auto session = CaptureSession::make(hw, 2, sink);
        // For example, 48000 Hz gives 1/3 and 16000 Hz gives 1.
        EXPECT_DOUBLE_EQ(session->ratio(), 16000.0 / c.rate);
        ASSERT_EQ(session->unit().start(), 0);
        session->setRunning(true);
        // At 48000 Hz this is 187 slices of 512, and expected is 95,744/3 ≈ 31,915 samples. At
        // 44100 Hz it is 200 slices and exactly 32,000.
        const int slices = static_cast<int>(2 * c.rate / c.slice); // two seconds
        for (int i = 0; i < slices; ++i) ASSERT_EQ(hw.deliver(c.slice), 1);
        const double expected = slices * c.slice * 16000.0 / c.rate;
        // Read until all of it has come (a loaded machine can hold the writer back for a long time), then a
        // little longer for anything beyond it.
        std::vector<float> audio;
        std::vector<std::size_t> sizes;
        // Keeps reading every 10 ms until the audio reaches within 260 samples of expected and
        // five reads in a row bring nothing new, up to 1000 rounds.
        for (int i = 0, stable = 0; i < 1000 && (static_cast<double>(audio.size()) < expected - 260 || stable < 5);
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sizes.clear();
            const auto before = audio.size();
            audio = audioOf(pipe.frames(), &sizes);
            stable = audio.size() == before ? stable + 1 : 0;
        }
        // All of it, less what the resampler's filter still holds back (about 13 ms).
        EXPECT_LE(static_cast<double>(audio.size()), expected + 1) << c.rate;
        EXPECT_GE(static_cast<double>(audio.size()), expected - 260) << c.rate;
        EXPECT_EQ(sink.droppedSamples(), 0);
        if (c.rate == 16000) {
            // At 16 kHz, no conversion happens, so each output chunk is exactly one 160-frame
            // slice.
            for (auto s : sizes) EXPECT_EQ(s, c.slice);
        } else if (c.rate == 48000) {
            // About a third of a slice per chunk once the filter has filled.
            EXPECT_NEAR(static_cast<double>(sizes[sizes.size() / 2]), 512 / 3.0, 3);
        }
        // The 440 Hz tone survives the conversion; a neighbouring frequency is absent.
        std::vector<float> tail(audio.end() - 8000, audio.end());
        EXPECT_GT(goertzelPower(tail, 440, 16000), 1000 * goertzelPower(tail, 1000, 16000)) << c.rate;
        EXPECT_NEAR(std::sqrt(goertzelPower(tail, 440, 16000)) * 2, 0.5, 0.05) << c.rate;
    }
}

TEST(CaptureSession, OversizedSlicesAndReportedLossesCountAsDrops) {
    FakeAudioHardware hw;
    hw.addDevice({2, "Mic", "mic", coreaudio::kAudioDeviceTransportTypeUSB, 1, 48000});
    // Slices longer than 256 frames are refused.
    hw.setMaximumFramesPerSlice(256);
    FramePipe pipe;
    FrameSink sink{FrameSink::Options{pipe.writeFd(), [] {}, std::chrono::seconds(1)}};
    auto session = CaptureSession::make(hw, 2, sink);
    ASSERT_EQ(session->unit().start(), 0);
    session->setRunning(true);
    // 480 frames at 48 kHz count as 480·16000/48000 = 160 dropped output samples, and nothing is
    // queued.
    hw.deliver(480);
    EXPECT_EQ(sink.droppedSamples(), 160);
    EXPECT_EQ(sink.ring().pop(0), std::nullopt);
    hw.deliver(240); // fits: converted and queued
    EXPECT_EQ(sink.droppedSamples(), 160);
    // 4800 lost frames become 1600 samples at 16 kHz: 160 + 1600 = 1760.
    hw.reportLoss(4800);
    EXPECT_EQ(sink.droppedSamples(), 1760);

    // A limit of 0 counts as unreadable, and the session then accepts 4096 frames per slice.
    hw.setMaximumFramesPerSlice(0); // unreadable: 4096 frames per slice
    auto big = CaptureSession::make(hw, 2, sink);
    ASSERT_EQ(big->unit().start(), 0);
    big->setRunning(true);
    // The first session is released before the delivery, so only the new one takes part.
    session.reset();
    hw.deliver(4096);
    // 4096 frames are within the fallback limit, so the drop count stays at 1760.
    EXPECT_EQ(sink.droppedSamples(), 1760);
}
