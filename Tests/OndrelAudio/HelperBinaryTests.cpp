// The OndrelAudio binary on scripted fake hardware (OD_AUDIO_FAKE_HARDWARE).
#include "AudioTestSupport.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace ondrelaudio::test;

namespace {

// Fake-hardware script with one 2-channel 48000 Hz USB device as default input. std::to_string
// writes speed as, for example, 1.000000, which is still a valid JSON number.
std::string script(double speed, int sliceFrames = 480) {
    return R"({"devices":[{"id":2,"name":"Fake Mic","uid":"fake-mic","transport":"usb","inputChannels":2,"rate":48000}],)"
           R"("defaultInput":2,"sliceFrames":)" +
           std::to_string(sliceFrames) + R"(,"speed":)" + std::to_string(speed) + "}";
}

// False when the child has not ended, was signalled, or exited non-zero.
bool exitedCleanly(std::optional<int> status) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }

} // namespace

TEST(HelperBinary, EndOfStandardInputExitsZero) {
    HelperProcess helper(script(1.0));
    ASSERT_FALSE(helper.waitForEvent("ready", 10).is_null());
    helper.writeStdin("anything the host writes is ignored\n");
    // Input text does not end the helper; it is still running after 0.3 s, and only end of input
    // makes it exit.
    EXPECT_FALSE(helper.waitExit(0.3).has_value());
    helper.closeStdin();
    const auto status = helper.waitExit(5);
    EXPECT_TRUE(exitedCleanly(status));
    const auto err = helper.stderrText();
    EXPECT_NE(err.find("[audio-helper] started (pid " + std::to_string(helper.pid()) + ")\n"), std::string::npos);
    EXPECT_NE(err.find("[audio-helper] capturing from 'Fake Mic' at 48000.0Hz (startup)\n"), std::string::npos);
    EXPECT_NE(err.find("[audio-helper] stdin closed; exiting\n"), std::string::npos);
}

TEST(HelperBinary, ReaderClosingStandardOutputExitsZeroWithoutSigpipe) {
    HelperProcess helper(script(1.0));
    ASSERT_FALSE(helper.waitForEvent("ready", 10).is_null());
    // The helper's next write then fails. It must notice this and exit 0 rather than die of
    // SIGPIPE.
    helper.closeStdout();
    const auto status = helper.waitExit(5);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(WIFSIGNALED(*status)) << "killed by signal " << WTERMSIG(*status);
    EXPECT_TRUE(exitedCleanly(status));
    EXPECT_NE(helper.stderrText().find("[audio-helper] stdout write failed (backend gone); exiting\n"), std::string::npos);
}

TEST(HelperBinary, FirstAliveFrameAfterAboutOneSecond) {
    // With no device the first frame is engine_failed, yet heartbeats still run.
    HelperProcess helper("{}"); // no device: the heartbeat runs all the same
    helper.readFor(0);
    // Polls in 10 ms steps for up to about 3 s.
    for (int i = 0; i < 300 && helper.waitForEvent("alive", 0.01).is_null(); ++i) {
    }
    const auto& frames = helper.readFor(0);
    std::size_t index = 0;
    while (index < frames.size() && !(frames[index].type == 0x53 && frames[index].status()["event"] == "alive")) ++index;
    ASSERT_LT(index, frames.size());
    // The exact bytes check that the payload is compact JSON with keys in sorted order.
    EXPECT_EQ(std::string(frames[index].payload.begin(), frames[index].payload.end()), R"({"drops":0,"event":"alive"})");
    EXPECT_EQ(frames[0].status()["event"], "engine_failed");
    // Never before one second after the process started; start-up itself may take long on a busy machine.
    const double after = std::chrono::duration<double>(helper.arrivals()[index] - helper.startTime()).count();
    EXPECT_GT(after, 0.95);
    EXPECT_LT(after, 6.0);
    // Then one a second.
    std::vector<double> beats;
    // readFor returns every frame so far, so each pass clears beats and rescans from the start
    // until two heartbeats have arrived.
    for (int i = 0; i < 300 && beats.size() < 2; ++i) {
        beats.clear();
        helper.readFor(0.01);
        for (std::size_t k = 0; k < helper.readFor(0).size(); ++k) {
            const auto& f = helper.readFor(0)[k];
            if (f.type == 0x53 && f.status()["event"] == "alive")
                beats.push_back(std::chrono::duration<double>(helper.arrivals()[k] - helper.startTime()).count());
        }
    }
    ASSERT_EQ(beats.size(), 2u);
    // Heartbeats come about one second apart, allowing 0.5 s either way.
    EXPECT_NEAR(beats[1] - beats[0], 1.0, 0.5);
    EXPECT_EQ(frames[0].status()["error"], "no usable input device");
}

TEST(HelperBinary, StalledReaderCostsTheOldestAudioAndResumesWithTheNewest) {
    HelperProcess helper(script(20.0));
    ASSERT_FALSE(helper.waitForEvent("ready", 10).is_null());
    // Twenty times real time: the pipe and the two-second ring fill quickly while nobody reads.
    ::usleep(1'500'000);
    helper.readFor(3.0);
    std::vector<std::int64_t> drops;
    for (const auto& f : helper.readFor(0)) {
        if (f.type == 0x53 && f.status()["event"] == "alive") drops.push_back(f.status()["drops"].get<std::int64_t>());
    }
    ASSERT_GE(drops.size(), 3u);
    EXPECT_GT(drops.back(), 0);
    // The drops field is cumulative, so it never decreases from one heartbeat to the next.
    EXPECT_TRUE(std::is_sorted(drops.begin(), drops.end()));
    const auto err = helper.stderrText();
    EXPECT_NE(err.find("[audio-helper] stdout stalled; dropped "), std::string::npos) << err;
}

TEST(HelperBinary, LongRunParsesStrictlyWithoutInterleavedFrames) {
    // Slices of 96 frames at 25 times real time produce thousands of small frames, which exercises
    // frame boundaries.
    HelperProcess helper(script(25.0, 96)); // small slices: many frames
    std::size_t audioFrames = 0, statusFrames = 0, samples = 0;
    // Until the fourth heartbeat; the parser throws on a torn frame or a bad status payload.
    for (int i = 0; i < 30 && statusFrames < 5; ++i) {
        ASSERT_NO_THROW(helper.readFor(0.5));
        audioFrames = statusFrames = samples = 0;
        for (const auto& f : helper.readFor(0)) {
            if (f.type == 0x41) {
                ++audioFrames;
                // Each sample is a 4-byte float.
                samples += f.payload.size() / 4;
            } else {
                ++statusFrames;
            }
        }
    }
    EXPECT_GT(audioFrames, 2000u);
    EXPECT_GE(statusFrames, 5u); // "ready" and the heartbeats
    // 16000 × 5 = 80000 samples is a floor that holds even on a slow machine.
    EXPECT_GT(samples, 16000u * 5u); // seconds of audio, however busy the machine
}
