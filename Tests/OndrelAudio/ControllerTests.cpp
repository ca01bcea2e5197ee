/*
 * Drives the capture controller on fake audio hardware, with its control and listener queues on a
 * virtual clock, so that retry backoff, change debouncing and restarts can be timed to the
 * millisecond. Each test builds a Rig, adds fake devices, calls start(), then advances the clock
 * and checks the status frames the controller wrote through the FrameSink into a pipe, together
 * with the standard-error lines it logged. The last two tests check the wired-microphone override,
 * first as a bare selection table under OD_AUDIO_PREFER_WIRED and then as reported in the
 * controller's ready event.
 */
#include "AudioTestSupport.hpp"
#include "OndrelAudio/CaptureController.hpp"
#include "OndrelAudio/FrameSink.hpp"
#include "OndrelAudio/Helper.hpp"
#include "OndrelAudio/InputSelection.hpp"
#include "Platform/CoreAudio/FakeAudioHardware.hpp"
#include "Platform/Foundation/Environment.hpp"

#include <gtest/gtest.h>

using namespace ondrelaudio;
using namespace ondrelaudio::test;
using coreaudio::FakeAudioHardware;
using Device = FakeAudioHardware::Device;

namespace {

constexpr std::uint32_t kBT = coreaudio::kAudioDeviceTransportTypeBluetooth;
constexpr std::uint32_t kBLE = coreaudio::kAudioDeviceTransportTypeBluetoothLE;
constexpr std::uint32_t kUSB = coreaudio::kAudioDeviceTransportTypeUSB;
constexpr std::uint32_t kBuiltIn = coreaudio::kAudioDeviceTransportTypeBuiltIn;

// The fields run id, name, uid, transport, input channel count and nominal rate. Speakers has no
// input channels, so it serves only as a default output.
const Device usbMic{2, "USB Mic", "usb-mic", kUSB, 2, 48000.0};
const Device builtInMic{3, "Built-in Microphone", "builtin-mic", kBuiltIn, 1, 44100.0};
const Device headset{4, "Headset", "bt-headset", kBT, 1, 16000.0};
const Device speakers{5, "Speakers", "speakers", kBuiltIn, 0, 48000.0};

// A controller on fake hardware, its queues on a virtual clock, its frames in a pipe.
struct Rig {
    // Declared first, so it is built before anything can log and destroyed last, which keeps
    // stderr captured through the teardown in ~Rig.
    StderrLines err;
    VirtualClock clock;
    VirtualQueue control{clock, "od-audio-control"};
    VirtualQueue listener{clock, "od-audio-device-listener"};
    FramePipe pipe;
    // The pipe is declared above the sink, so its write end exists when the sink is built and
    // stays open until the sink is destroyed.
    FrameSink sink{FrameSink::Options{pipe.writeFd(), [] {}, std::chrono::seconds(1)}};
    FakeAudioHardware hw;
    std::shared_ptr<CaptureController> controller;

    // The order matters. The controller must exist before listeners can hold it, and runUntilIdle
    // runs the startup work queued on the control queue, so the first event is already in the pipe
    // when start() returns. Devices must be added before this call to be seen at startup.
    void start() {
        controller = CaptureController::create(sink, hw, control);
        registerDefaultDeviceListeners(hw, listener, controller);
        controller->start();
        clock.runUntilIdle();
    }
    // Shutting down first stops new work. clear then drops anything still scheduled, such as a
    // pending retry, so no item outlives the queues it was posted to.
    ~Rig() {
        if (controller) controller->shutdown();
        clock.clear();
    }
    // An empty name returns every status frame in arrival order, which eventNames relies on.
    std::vector<nlohmann::json> events(const std::string& name = {}) { return pipe.statuses(name); }
    std::vector<std::string> eventNames() {
        std::vector<std::string> names;
        for (const auto& e : events()) names.push_back(e["event"]);
        return names;
    }
};

} // namespace

TEST(CaptureController, StartsOnTheDefaultInputAndReportsReady) {
    Rig rig;
    rig.hw.addDevice(usbMic);
    rig.hw.addDevice(builtInMic);
    rig.hw.setDefaultInput(usbMic.id);
    rig.start();

    const auto ready = rig.events("ready");
    ASSERT_EQ(ready.size(), 1u);
    // Exact equality, so an extra or missing key also fails; restarts is 0 on the first ready.
    EXPECT_EQ(ready[0], (nlohmann::json{{"event", "ready"}, {"reason", "startup"}, {"device", "USB Mic"},
                                        {"uid", "usb-mic"}, {"hwRate", 48000.0}, {"restarts", 0}}));
    EXPECT_EQ(rig.hw.startedUnitCount(), 1);
    EXPECT_EQ(rig.hw.lastStartedDevice(), usbMic.id);
    // The rate is logged with one decimal place, so 48000 shows as 48000.0Hz.
    EXPECT_TRUE(rig.err.contains("[audio-helper] capturing from 'USB Mic' at 48000.0Hz (startup)"));
}

TEST(CaptureController, NoDeviceFailsAndBacksOffUntilAMicrophoneAppears) {
    Rig rig;
    rig.start();
    ASSERT_EQ(rig.events().size(), 1u);
    EXPECT_EQ(rig.events()[0], (nlohmann::json{{"event", "engine_failed"}, {"error", "no usable input device"},
                                               {"reason", "startup"}}));

    // The backoff starts at 0.5 s, doubles, and is capped at 5 s: 0.5, 1, 2 and 4, then 5 instead
    // of 8, and 5 from then on. Each delay runs from the previous failure.
    const double delays[] = {0.5, 1.0, 2.0, 4.0, 5.0, 5.0, 5.0};
    std::size_t failures = 1;
    for (double delay : delays) {
        // Stopping 1 ms short of the due time proves the retry is not early. The next 1 ms step
        // proves it runs exactly on time.
        rig.clock.advance(delay - 0.001);
        EXPECT_EQ(rig.events("engine_failed").size(), failures) << "early retry before " << delay;
        rig.clock.advance(0.001);
        ASSERT_EQ(rig.events("engine_failed").size(), ++failures) << "no retry after " << delay;
        EXPECT_EQ(rig.events("engine_failed").back()["reason"], "retry");
    }
    // Only five distinct lines are expected, because every retry after the fourth repeats the 5.0s
    // wording.
    for (const char* line : {"engine start failed; retrying in 0.5s", "engine start failed; retrying in 1.0s",
                             "engine start failed; retrying in 2.0s", "engine start failed; retrying in 4.0s",
                             "engine start failed; retrying in 5.0s"}) {
        EXPECT_TRUE(rig.err.contains(std::string("[audio-helper] ") + line)) << line;
    }
    // One startup failure plus seven retries gives 8.
    EXPECT_EQ(rig.controller->consecutiveFailures(), 8);

    // Plugging in a microphone makes it the default input.
    rig.hw.addDevice(usbMic);
    // Adding the device alone starts nothing; the default-input change is what reaches the
    // listener queue.
    rig.hw.setDefaultInput(usbMic.id);
    rig.clock.runUntilIdle();
    // device_changed is emitted as soon as the listener runs, but the rebuild waits a 0.3 s
    // debounce, checked at 0.299 s and 0.300 s below.
    ASSERT_EQ(rig.events("device_changed").size(), 1u);
    EXPECT_EQ(rig.events("device_changed")[0],
              (nlohmann::json{{"event", "device_changed"}, {"device", "USB Mic"}, {"uid", "usb-mic"}}));
    rig.clock.advance(0.299);
    EXPECT_TRUE(rig.events("ready").empty());
    rig.clock.advance(0.001);
    ASSERT_EQ(rig.events("ready").size(), 1u);
    EXPECT_EQ(rig.events("ready")[0]["reason"], "default_input_changed");
    // A successful build resets the failure count to zero.
    EXPECT_EQ(rig.controller->consecutiveFailures(), 0);
    // The pending retry was replaced, not run on top.
    rig.clock.advance(10);
    EXPECT_EQ(rig.events("engine_failed").size(), failures);
    EXPECT_EQ(rig.events("engine_restarted").size(), 0u);
}

TEST(CaptureController, BurstOfChangesGivesOneRebuildWithTheLastReason) {
    Rig rig;
    rig.hw.addDevice(usbMic);
    rig.hw.addDevice(builtInMic);
    rig.hw.addDevice(speakers);
    rig.hw.setDefaultInput(usbMic.id);
    rig.start();

    // The changes land at t=0, 0.1 and 0.2. Each restarts the debounce, so the rebuild is due at
    // 0.5: nothing at 0.49, one at 0.51.
    rig.hw.setDefaultInput(builtInMic.id);
    rig.clock.advance(0.1);
    rig.hw.setDefaultInput(usbMic.id);
    rig.clock.advance(0.1);
    rig.hw.setDefaultInput(builtInMic.id);
    rig.clock.runUntilIdle();
    EXPECT_EQ(rig.events("device_changed").size(), 3u);
    rig.clock.advance(0.29);
    EXPECT_TRUE(rig.events("engine_restarted").empty());
    rig.clock.advance(0.02);
    ASSERT_EQ(rig.events("engine_restarted").size(), 1u);
    EXPECT_EQ(rig.events("engine_restarted")[0]["reason"], "default_input_changed");
    // Only the last change's reason and device survive the burst.
    EXPECT_EQ(rig.events("engine_restarted")[0]["device"], "Built-in Microphone");

    // Input, output and rate changes arriving together: one rebuild, the rate change's reason and rate.
    rig.hw.setDefaultOutput(speakers.id);
    rig.clock.advance(0.1);
    // The rate change comes 0.1 s after the output change, inside the debounce, so the single
    // rebuild carries its reason and the new 32000 rate.
    rig.hw.setNominalSampleRate(builtInMic.id, 32000.0);
    rig.clock.advance(2.0);
    const auto restarted = rig.events("engine_restarted");
    ASSERT_EQ(restarted.size(), 2u);
    EXPECT_EQ(restarted[1]["reason"], "device_format_change");
    EXPECT_EQ(restarted[1]["hwRate"], 32000.0);
    // Both counts stay at 1, so the old unit was stopped and disposed of before the new one
    // started.
    EXPECT_EQ(rig.hw.startedUnitCount(), 1);
    EXPECT_EQ(rig.hw.liveUnitCount(), 1);
}

TEST(CaptureController, CountsRestartsAfterReady) {
    Rig rig;
    rig.hw.addDevice(usbMic);
    rig.hw.addDevice(speakers);
    rig.hw.setDefaultInput(usbMic.id);
    rig.start();
    for (int i = 0; i < 3; ++i) {
        // The default output alternates speakers, none (id 0), speakers. The 0.5 s steps exceed
        // the 0.3 s debounce, so each change gets its own rebuild.
        rig.hw.setDefaultOutput(i % 2 ? 0 : speakers.id);
        rig.clock.advance(0.5);
    }
    EXPECT_EQ(rig.eventNames(), (std::vector<std::string>{"ready", "engine_restarted", "engine_restarted",
                                                          "engine_restarted"}));
    const auto all = rig.events();
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Each event carries the count from before its own restart: ready has 0 and the three
        // restarts have 0, 1 and 2, while the controller ends at 3.
        EXPECT_EQ(all[i]["restarts"], i == 0 ? 0 : static_cast<int>(i) - 1) << i;
    }
    EXPECT_EQ(all[1]["reason"], "default_output_changed");
    EXPECT_EQ(rig.controller->restarts(), 3);
    EXPECT_EQ(rig.hw.liveUnitCount(), 1); // every rebuild tore the old unit down first
}

TEST(CaptureController, BuildFailuresReportTheStepAndRetry) {
    using Step = FakeAudioHardware::Step;
    struct Case {
        const char* name;
        std::function<void(FakeAudioHardware&)> setup;
        const char* error;
    } cases[] = {
        {"no component", [](auto& hw) { hw.setComponentAvailable(false); }, "HAL output component unavailable"},
        {"enable input", [](auto& hw) { hw.failStep(Step::enableInput, -10879); }, "enable input bus failed (OSStatus -10879)"},
        {"bind", [](auto& hw) { hw.failStep(Step::bindDevice, -50); }, "bind capture device failed (OSStatus -50)"},
        {"client format", [](auto& hw) { hw.failStep(Step::setClientFormat, -10868); },
         "set client format failed (OSStatus -10868)"},
        {"initialise", [](auto& hw) { hw.failStep(Step::initialize, -50); }, "initialise unit failed (OSStatus -50)"},
        {"start", [](auto& hw) { hw.failStep(Step::start, -66681); }, "start unit failed (OSStatus -66681)"},
        {"no input channels", [](auto& hw) { hw.addDevice(Device{2, "Mute", "mute", kUSB, 0, 48000.0}); },
         "no usable input format on device"},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.hw.addDevice(usbMic);
        rig.hw.setDefaultInput(usbMic.id);
        // Setup runs after the default input is chosen but before start, so the fault hits the
        // first build.
        c.setup(rig.hw);
        rig.start();
        const auto failed = rig.events("engine_failed");
        ASSERT_EQ(failed.size(), 1u) << c.name;
        EXPECT_EQ(failed[0]["error"], c.error) << c.name;
        EXPECT_EQ(failed[0]["reason"], "startup") << c.name;
        // Whichever step failed, no half-built unit is left alive.
        EXPECT_EQ(rig.hw.liveUnitCount(), 0) << c.name << ": the failed unit was not disposed of";
        // The first retry is 0.5 s for every kind of build failure.
        EXPECT_TRUE(rig.err.contains("[audio-helper] engine start failed; retrying in 0.5s")) << c.name;
    }
}

TEST(CaptureController, LostDeviceOrFailedStreamRestartsCapture) {
    Rig rig;
    rig.hw.addDevice(usbMic);
    rig.hw.addDevice(builtInMic);
    rig.hw.setDefaultInput(usbMic.id);
    rig.start();

    // Failing the running unit triggers a rebuild within 0.3 s, reported as stream_failed.
    rig.hw.failStartedUnits(-1);
    rig.clock.advance(0.3);
    ASSERT_EQ(rig.events("engine_restarted").size(), 1u);
    EXPECT_EQ(rig.events("engine_restarted")[0]["reason"], "stream_failed");
    EXPECT_EQ(rig.hw.startedUnitCount(), 1);

    // The captured device goes away while it is still named the default: the rebuild fails and retries.
    rig.hw.removeDevice(usbMic.id);
    rig.clock.advance(0.3);
    ASSERT_EQ(rig.events("engine_failed").size(), 1u);
    EXPECT_EQ(rig.events("engine_failed")[0]["reason"], "device_lost");
    EXPECT_EQ(rig.hw.liveUnitCount(), 0);
    rig.hw.setDefaultInput(builtInMic.id);
    rig.clock.advance(0.3);
    ASSERT_EQ(rig.events("engine_restarted").size(), 2u);
    EXPECT_EQ(rig.events("engine_restarted")[1]["device"], "Built-in Microphone");
}

TEST(CaptureController, ListenerRegistrationFailuresAreLoggedAndCaptureRuns) {
    Rig rig;
    rig.hw.addDevice(usbMic);
    rig.hw.setDefaultInput(usbMic.id);
    rig.hw.failListenerRegistration(coreaudio::kAudioHardwarePropertyDefaultInputDevice, -1);
    rig.hw.failListenerRegistration(coreaudio::kAudioHardwarePropertyDefaultOutputDevice, 7);
    rig.hw.failListenerRegistration(coreaudio::kAudioDevicePropertyNominalSampleRate, -1);
    // All three registrations fail, but only the default-input and default-output messages are
    // checked. Capture still reaches ready.
    rig.start();
    EXPECT_TRUE(rig.err.contains("[audio-helper] default-input listener unavailable (err -1); relying on engine notifications"));
    EXPECT_TRUE(rig.err.contains(
        "[audio-helper] default-output listener unavailable (err 7); wired override will follow input changes only"));
    EXPECT_EQ(rig.events("ready").size(), 1u);
}

TEST(InputSelection, WiredOverrideTable) {
    struct Case {
        const char* name;
        std::vector<Device> devices;
        coreaudio::AudioDeviceID input, output;
        std::optional<std::string> preferWired;
        std::optional<coreaudio::AudioDeviceID> expected;
    };
    const Device usb2{6, "USB Mic 2", "usb-2", kUSB, 1, 48000.0};
    const Device usbSilent{7, "USB Speaker", "usb-spk", kUSB, 0, 48000.0};
    const Device btSpeaker{8, "BT Speaker", "bt-spk", kBLE, 0, 48000.0};
    const Device unknownMic{9, "Virtual Mic", "virt", coreaudio::kAudioDeviceTransportTypeVirtual, 1, 48000.0};
    // The input and output fields are raw ids: 4 is the headset, 5 the speakers, 8 the LE speaker
    // and 2 the USB mic. The variable disables the override only when it is exactly "0"; unset,
    // empty, "1" and "00" all leave it on. The override applies only when both defaults are
    // Bluetooth. It prefers USB over built-in, takes the first USB input in add order, and skips
    // devices without input channels and other transports.
    const Case cases[] = {
        {"bluetooth both ways, unset", {headset, builtInMic, usbMic}, 4, 4, std::nullopt, usbMic.id},
        {"bluetooth both ways, \"0\"", {headset, builtInMic, usbMic}, 4, 4, "0", std::nullopt},
        {"bluetooth both ways, empty", {headset, builtInMic, usbMic}, 4, 4, "", usbMic.id},
        {"bluetooth both ways, \"1\"", {headset, builtInMic, usbMic}, 4, 4, "1", usbMic.id},
        {"bluetooth both ways, \"00\"", {headset, builtInMic, usbMic}, 4, 4, "00", usbMic.id},
        {"LE output counts as bluetooth", {headset, btSpeaker, builtInMic}, 4, 8, std::nullopt, builtInMic.id},
        {"wired output: no override", {headset, speakers, usbMic}, 4, 5, std::nullopt, std::nullopt},
        {"wired input: no override", {usbMic, btSpeaker, builtInMic}, 2, 8, std::nullopt, std::nullopt},
        {"built-in only", {headset, builtInMic}, 4, 4, std::nullopt, builtInMic.id},
        {"first of two USB", {headset, builtInMic, usb2, usbMic}, 4, 4, std::nullopt, usb2.id},
        {"output-only USB skipped", {headset, usbSilent, builtInMic}, 4, 4, std::nullopt, builtInMic.id},
        {"no wired microphone", {headset, unknownMic}, 4, 4, std::nullopt, std::nullopt},
        {"no default output", {headset, usbMic}, 4, 0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeAudioHardware hw;
        for (const auto& d : c.devices) hw.addDevice(d);
        hw.setDefaultInput(c.input);
        hw.setDefaultOutput(c.output);
        foundation::environment::ScopedOverride env("OD_AUDIO_PREFER_WIRED", c.preferWired);
        EXPECT_EQ(InputSelection::overrideDeviceID(hw), c.expected) << c.name;
    }
}

TEST(CaptureController, WiredOverrideIsReported) {
    for (const std::optional<std::string>& preferWired : {std::optional<std::string>{}, std::optional<std::string>{"0"}}) {
        // Built before the Rig, so the variable covers start(). It is restored only after the Rig
        // is destroyed.
        foundation::environment::ScopedOverride env("OD_AUDIO_PREFER_WIRED", preferWired);
        Rig rig;
        for (const auto& d : {headset, builtInMic, usbMic}) rig.hw.addDevice(d);
        rig.hw.setDefaultInput(headset.id);
        rig.hw.setDefaultOutput(headset.id);
        rig.start();
        const auto ready = rig.events("ready");
        ASSERT_EQ(ready.size(), 1u);
        // Unset enables the override: the USB mic replaces the headset, and the ready event and
        // log line both name it.
        if (!preferWired) {
            EXPECT_EQ(ready[0]["inputOverride"], "bluetooth_output_conflict");
            EXPECT_EQ(ready[0]["device"], "USB Mic");
            EXPECT_TRUE(rig.err.contains("[audio-helper] capturing from 'USB Mic' at 48000.0Hz (startup) "
                                         "[wired override: Bluetooth playback in use]"));
        } else {
            EXPECT_FALSE(ready[0].contains("inputOverride"));
            EXPECT_EQ(ready[0]["device"], "Headset");
            EXPECT_TRUE(rig.err.contains("[audio-helper] capturing from 'Headset' at 16000.0Hz (startup)"));
        }
    }
}
