// The PulseAudio layer and the helper binary against the private test daemon (Tests/OndrelAudio/tests.cmake).
#include "AudioTestSupport.hpp"
#include "OndrelAudio/CaptureSession.hpp"
#include "OndrelAudio/FrameSink.hpp"
#include "Platform/CoreAudio/PulseAudioHardware.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <numbers>
#include <set>
#include <thread>

using namespace ondrelaudio;
using namespace ondrelaudio::test;
using coreaudio::PulseAudioHardware;

namespace {

// Runs the Goertzel recurrence over every sample and returns the squared magnitude of one
// frequency divided by N squared, so a sine of amplitude A at that frequency gives about (A/2)^2.
// For example, amplitude 0.5 gives 0.0625, and sqrt(0.0625) * 2 = 0.5.
double goertzelPower(const std::vector<float>& x, double frequency, double rate) {
    // For 440 Hz at 16000 Hz this is 2cos(0.1728), about 1.970.
    const double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / rate);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Every caller passes a full window of 16000 samples, so N is never zero here.
    return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (static_cast<double>(x.size()) * x.size());
}

// The test daemon: its address, and modules loaded by one test (unloaded when the test ends).
class PulseAudio : public ::testing::Test {
protected:
    // Reads the daemon's address from the first line of a file under the build directory. A fatal
    // assertion here means gtest skips the test body, so no test runs without a daemon.
    void SetUp() override {
        std::ifstream in(std::string(ONDREL_BINARY_DIR) + "/pulse/server");
        ASSERT_TRUE(std::getline(in, server_)) << "the PulseAudio test daemon is not running";
    }
    void TearDown() override {
        // Unloads in reverse order of loading. Modules already removed by unload() are no longer
        // in the list, so none is unloaded twice.
        for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) pactl("unload-module " + std::to_string(*it));
    }

    std::string pactl(const std::string& args) {
        // The server address is single-quoted for the shell, and stderr is merged into the result
        // so that pactl's error text reaches callers such as load().
        const std::string command = "PULSE_SERVER='" + server_ + "' pactl " + args + " 2>&1";
        std::string out;
        // If popen fails, the result is an empty string and nothing is read.
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
            ::pclose(p);
        }
        return out;
    }
    int load(const std::string& args) {
        // On success, load-module prints the new module's index.
        const auto out = pactl("load-module " + args);
        int index = -1;
        try {
            index = std::stoi(out);
        } catch (...) {
            ADD_FAILURE() << "load-module " << args << ": " << out;
        }
        // Only real indices are remembered for TearDown.
        if (index >= 0) modules_.push_back(index);
        return index;
    }
    void unload(int module) {
        // Erasing the index keeps TearDown from unloading the same module a second time.
        pactl("unload-module " + std::to_string(module));
        modules_.erase(std::remove(modules_.begin(), modules_.end(), module), modules_.end());
    }
    // Properties inside a module argument, inside a shell double-quoted word.
    static std::string quoted(const std::string& key, const std::string& properties) {
        // Backslash-escapes each double quote and wraps key='properties' in double quotes. For
        // example, device.description="USB Mic" becomes
        // "source_properties='device.description=\"USB Mic\"'" after a leading space.
        std::string escaped;
        for (char c : properties) {
            if (c == '"') escaped += '\\';
            escaped += c;
        }
        return " \"" + key + "='" + escaped + "'\"";
    }
    // Loads a sine source with the given name, rate, tone frequency and properties, and returns
    // its module index or -1.
    int sine(const std::string& name, const std::string& properties, int rate = 44100, int frequency = 440) {
        return load("module-sine-source source_name=" + name + " rate=" + std::to_string(rate) +
                    " frequency=" + std::to_string(frequency) + quoted("source_properties", properties));
    }
    std::string pipePath(const std::string& name) { return std::string(ONDREL_BINARY_DIR) + "/pulse/" + name + ".fifo"; }
    // Deletes any fifo left at the path first, then loads a mono float32le pipe source reading
    // from that fifo.
    int pipeSource(const std::string& name, const std::string& properties, int rate = 16000) {
        ::unlink(pipePath(name).c_str());
        return load("module-pipe-source source_name=" + name + " file=" + pipePath(name) +
                    " format=float32le channels=1 rate=" + std::to_string(rate) + quoted("source_properties", properties));
    }
    int nullSink(const std::string& name, const std::string& properties) {
        return load("module-null-sink sink_name=" + name + quoted("sink_properties", properties));
    }
    // Builds the helper's environment from the caller's variables followed by PULSE_SERVER, so the
    // helper talks to the test daemon.
    std::unique_ptr<HelperProcess> helper(const std::vector<std::string>& env = {}) {
        std::vector<std::string> all = env;
        all.push_back("PULSE_SERVER=" + server_);
        return std::make_unique<HelperProcess>("", all);
    }

    // The daemon address read in SetUp, passed to pactl, the helper and PulseAudioHardware.
    std::string server_;
    // Indices of the modules still loaded by this test, in load order.
    std::vector<int> modules_;
};

using PulseAudioHardwareTest = PulseAudio;

template <typename Predicate>
bool eventually(Predicate predicate, double seconds = 3.0) {
    // Polls every 10 ms until the deadline, then checks once more. A condition that turns true
    // just at the deadline therefore still passes.
    const auto deadline = std::chrono::steady_clock::now() + ondrelaudio::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

std::optional<coreaudio::AudioDeviceID> deviceNamed(PulseAudioHardware& hw, const std::string& uid) {
    // A device list that cannot be read counts as empty, so the result is nullopt.
    for (auto id : hw.devices().value_or(std::vector<coreaudio::AudioDeviceID>{})) {
        // Devices are matched by UID, which these tests expect to equal the PulseAudio source or
        // sink name.
        if (hw.stringProperty(id, coreaudio::kAudioDevicePropertyDeviceUID) == uid) return id;
    }
    return std::nullopt;
}

} // namespace

TEST_F(PulseAudioHardwareTest, DevicesTransportsAndDefaults) {
    // The escaped quotes keep the two-word description as one property value.
    sine("usb_mic", "device.description=\"USB Mic\" device.bus=usb", 44100);
    pipeSource("bt_mic", "device.description=Headset device.bus=bluetooth");
    sine("pci_mic", "device.description=Internal device.bus=pci", 48000);
    nullSink("bt_out", "device.description=Headphones device.bus=bluetooth");
    pactl("set-default-source usb_mic");
    pactl("set-default-sink bt_out");

    PulseAudioHardware hw(server_);
    ASSERT_TRUE(hw.hasHALOutputComponent());
    const auto usb = deviceNamed(hw, "usb_mic"), bt = deviceNamed(hw, "bt_mic"), pci = deviceNamed(hw, "pci_mic"),
               out = deviceNamed(hw, "bt_out");
    ASSERT_TRUE(usb && bt && pci && out);
    EXPECT_FALSE(deviceNamed(hw, "bt_out.monitor").has_value()) << "monitors are no devices";
    // The expected mapping from device.bus is usb to USB, bluetooth to Bluetooth and pci to
    // BuiltIn.
    EXPECT_EQ(hw.transportType(*usb), coreaudio::kAudioDeviceTransportTypeUSB);
    EXPECT_EQ(hw.transportType(*bt), coreaudio::kAudioDeviceTransportTypeBluetooth);
    EXPECT_EQ(hw.transportType(*pci), coreaudio::kAudioDeviceTransportTypeBuiltIn);
    EXPECT_EQ(hw.transportType(*out), coreaudio::kAudioDeviceTransportTypeBluetooth);
    // A mono source has one input stream with 1 channel, and a sink has no input streams at all.
    EXPECT_EQ(hw.inputStreamConfiguration(*usb), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(hw.inputStreamConfiguration(*out), std::vector<std::uint32_t>{});
    EXPECT_EQ(hw.nominalSampleRate(*usb), 44100.0);
    EXPECT_EQ(hw.nominalSampleRate(*pci), 48000.0);
    EXPECT_EQ(hw.stringProperty(*usb, coreaudio::kAudioObjectPropertyName), "USB Mic");
    EXPECT_EQ(hw.defaultInputDevice(), usb);
    EXPECT_EQ(hw.defaultOutputDevice(), out);

    // A monitor as the default source counts as no default input.
    pactl("set-default-source bt_out.monitor");
    // The daemon's default change reaches the hardware layer asynchronously, so this polls. Device
    // ID 0 stands for "no default input".
    EXPECT_TRUE(eventually([&] { return hw.defaultInputDevice() == coreaudio::AudioDeviceID{0}; }));

    // An unreachable server makes the hardware layer report no output component.
    EXPECT_FALSE(PulseAudioHardware("unix:/nonexistent/socket").hasHALOutputComponent());
}

TEST_F(PulseAudioHardwareTest, ListenersFollowDefaultsRemovalButNotOurOwnStream) {
    sine("mic_a", "device.description=A", 48000);
    const int moduleB = sine("mic_b", "device.description=B", 32000);
    nullSink("spk1", "device.description=Speakers");
    nullSink("spk2", "device.description=Headphones");
    pactl("set-default-source mic_a");
    pactl("set-default-sink spk1");
    PulseAudioHardware hw(server_);
    const auto a = deviceNamed(hw, "mic_a"), b = deviceNamed(hw, "mic_b");
    ASSERT_TRUE(a && b);

    // These are atomic because listener callbacks increment them while the test thread reads them.
    std::atomic<int> inputs{0}, outputs{0}, formatA{0}, lostB{0};
    auto listen = [&](coreaudio::AudioObjectID object, coreaudio::AudioObjectPropertySelector selector, std::atomic<int>& n) {
        coreaudio::AudioObjectPropertyListenerToken token = 0;
        // Each listener only counts its notifications. A status of 0 means the registration
        // succeeded.
        EXPECT_EQ(hw.addPropertyListener(object, {selector}, [&n] { ++n; }, token), 0);
        return token;
    };
    listen(coreaudio::kAudioObjectSystemObject, coreaudio::kAudioHardwarePropertyDefaultInputDevice, inputs);
    listen(coreaudio::kAudioObjectSystemObject, coreaudio::kAudioHardwarePropertyDefaultOutputDevice, outputs);
    listen(*a, coreaudio::kAudioDevicePropertyNominalSampleRate, formatA);
    listen(*b, coreaudio::kAudioDevicePropertyDeviceIsAlive, lostB);

    // Capturing from A starts a stream on it: that changes the source's state, not its format.
    FramePipe pipe;
    // Takes the pipe's write end, an exit callback that does nothing, and a one-second interval
    // for rate-limited stall lines.
    FrameSink sink{FrameSink::Options{pipe.writeFd(), [] {}, std::chrono::seconds(1)}};
    sink.startWriter();
    auto session = CaptureSession::make(hw, *a, sink);
    ASSERT_EQ(session->unit().start(), 0);
    session->setRunning(true);
    EXPECT_TRUE(eventually([&] { return !pipe.frames().empty(); }));
    // Leaves time for any late format or default-device notification to arrive before the counts
    // are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(formatA.load(), 0);
    EXPECT_EQ(inputs.load(), 0);

    pactl("set-default-source mic_b");
    // Exactly one notification must arrive for one change of default.
    EXPECT_TRUE(eventually([&] { return inputs.load() == 1; }));
    EXPECT_EQ(hw.defaultInputDevice(), b);
    pactl("set-default-sink spk2");
    EXPECT_TRUE(eventually([&] { return outputs.load() == 1; }));
    unload(moduleB);
    // Removing B's module must fire its alive listener, after which B's properties can no longer
    // be read.
    EXPECT_TRUE(eventually([&] { return lostB.load() == 1; }));
    EXPECT_FALSE(hw.nominalSampleRate(*b).has_value());
}

TEST_F(PulseAudio, CapturesTheDefaultSourceAt16kHzMono) {
    sine("sine44", "device.description=\"Sine Mic\" device.bus=usb", 44100, 440);
    pactl("set-default-source sine44");
    auto h = helper();
    // Waits up to 10 seconds for the helper's "ready" status; stderr is printed on failure.
    const auto ready = h->waitForEvent("ready", 10);
    ASSERT_FALSE(ready.is_null()) << h->stderrText();
    EXPECT_EQ(ready["device"], "Sine Mic");
    EXPECT_EQ(ready["uid"], "sine44");
    EXPECT_EQ(ready["hwRate"], 44100.0);
    EXPECT_EQ(ready["reason"], "startup");
    EXPECT_TRUE(h->waitForStderr("capturing from 'Sine Mic' at 44100.0Hz (startup)")) << h->stderrText();

    // The sine source hands out two seconds at a time: enough for the tone.
    std::vector<float> audio;
    // readFor returns every frame received so far, so each round rebuilds the whole audio. It
    // stops at one second of 16 kHz audio or after 100 rounds of 50 ms.
    for (int i = 0; i < 100 && audio.size() < 16000; ++i) {
        audio.clear();
        for (const auto& f : h->readFor(0.05)) {
            if (f.type != 0x41) continue;
            auto s = f.samples();
            audio.insert(audio.end(), s.begin(), s.end());
        }
    }
    ASSERT_GE(audio.size(), 16000u);
    // The last second of audio, long after startup, is what gets analysed.
    std::vector<float> tone(audio.end() - 16000, audio.end());
    // The 440 Hz power must beat 1000 Hz and 300 Hz by a factor of 1000.
    EXPECT_GT(goertzelPower(tone, 440, 16000), 1000 * goertzelPower(tone, 1000, 16000));
    EXPECT_GT(goertzelPower(tone, 440, 16000), 1000 * goertzelPower(tone, 300, 16000));
    EXPECT_NEAR(std::sqrt(goertzelPower(tone, 440, 16000)) * 2, 0.5, 0.05); // the sine source's amplitude

    // A clocked source with a short latency shows the steady rate: 48 kHz stereo in, 16 kHz mono out.
    load("module-null-source source_name=clocked rate=48000 channels=2 max_latency_msec=20 description=Clocked");
    pactl("set-default-source clocked");
    const auto restarted = h->waitForEvent("engine_restarted", 5);
    ASSERT_FALSE(restarted.is_null()) << h->stderrText();
    EXPECT_EQ(restarted["hwRate"], 48000.0);
    h->readFor(0.5); // settle
    // Marks how many frames have arrived. Frames from this index on belong to the measurement.
    const std::size_t from = h->readFor(0).size();
    h->readFor(3.0);
    const auto& frames = h->readFor(0);
    std::size_t samples = 0;
    // Frame `from` arrived at the start of the interval, so only samples in later frames count. A
    // payload holds 4 bytes per float sample.
    for (std::size_t i = from + 1; i < frames.size(); ++i) {
        if (frames[i].type == 0x41) samples += frames[i].payload.size() / 4;
    }
    const double seconds = std::chrono::duration<double>(h->arrivals().back() - h->arrivals()[from]).count();
    ASSERT_GT(seconds, 2.5);
    // Allows ±10%, that is 14,400 to 17,600 samples per second.
    EXPECT_NEAR(samples / seconds, 16000.0, 1600.0); // arrival times jitter on a busy machine
}

TEST_F(PulseAudio, DefaultSourceChangeRestartsCaptureAfterTheDelay) {
    // The two sources have different rates, so hwRate shows which one the helper captures from.
    sine("first", "device.description=First", 48000);
    sine("second", "device.description=Second", 16000);
    pactl("set-default-source first");
    auto h = helper();
    ASSERT_FALSE(h->waitForEvent("ready", 10).is_null()) << h->stderrText();
    pactl("set-default-source second");
    const auto changed = h->waitForEvent("device_changed", 5);
    ASSERT_FALSE(changed.is_null());
    // The device_changed event must carry exactly these three keys.
    EXPECT_EQ(changed, (nlohmann::json{{"event", "device_changed"}, {"device", "Second"}, {"uid", "second"}}));
    const auto restarted = h->waitForEvent("engine_restarted", 5);
    ASSERT_FALSE(restarted.is_null());
    EXPECT_EQ(restarted["reason"], "default_input_changed");
    EXPECT_EQ(restarted["device"], "Second");
    EXPECT_EQ(restarted["hwRate"], 16000.0);
    EXPECT_EQ(restarted["restarts"], 0);
    // The rebuild waits 0.3 s after the notification.
    const auto& frames = h->readFor(0);
    std::optional<std::size_t> changedAt, restartedAt;
    // Finds the first device_changed and first engine_restarted among frames of type 0x53, to
    // compare their arrival times.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].type != 0x53) continue;
        const auto event = frames[i].status()["event"];
        if (event == "device_changed" && !changedAt) changedAt = i;
        if (event == "engine_restarted" && !restartedAt) restartedAt = i;
    }
    ASSERT_TRUE(changedAt && restartedAt);
    // Checks against 0.25 s rather than 0.3 s, which leaves some slack for timing.
    EXPECT_GE(std::chrono::duration<double>(h->arrivals()[*restartedAt] - h->arrivals()[*changedAt]).count(), 0.25);
}

TEST_F(PulseAudio, BluetoothDefaultsPreferTheWiredMicrophone) {
    pipeSource("headset_mic", "device.description=Headset device.bus=bluetooth");
    nullSink("headset_out", "device.description=\"Headset Out\" device.bus=bluetooth");
    sine("usb_mic", "device.description=\"USB Mic\" device.bus=usb", 48000);
    pactl("set-default-source headset_mic");
    pactl("set-default-sink headset_out");
    {
        auto h = helper();
        const auto ready = h->waitForEvent("ready", 10);
        ASSERT_FALSE(ready.is_null()) << h->stderrText();
        // Both the default source and default sink are Bluetooth, so the helper captures from the
        // USB microphone instead and reports why.
        EXPECT_EQ(ready["inputOverride"], "bluetooth_output_conflict");
        EXPECT_EQ(ready["device"], "USB Mic");
        EXPECT_TRUE(h->waitForStderr("[wired override: Bluetooth playback in use]")) << h->stderrText();
    }
    {
        // Setting this variable to 0 turns the override off, and the Bluetooth headset stays the
        // input.
        auto h = helper({"OD_AUDIO_PREFER_WIRED=0"});
        const auto ready = h->waitForEvent("ready", 10);
        ASSERT_FALSE(ready.is_null()) << h->stderrText();
        EXPECT_FALSE(ready.contains("inputOverride"));
        EXPECT_EQ(ready["device"], "Headset");
    }
}

TEST_F(PulseAudio, UnloadingTheCapturedSourceRestartsCapture) {
    const int captured = sine("going", "device.description=Going", 48000);
    // A second source must remain, so the helper has somewhere to restart to.
    load("module-null-source source_name=staying rate=44100 max_latency_msec=20 description=Staying");
    pactl("set-default-source going");
    auto h = helper();
    ASSERT_FALSE(h->waitForEvent("ready", 10).is_null()) << h->stderrText();
    unload(captured);
    const auto restarted = h->waitForEvent("engine_restarted", 5);
    ASSERT_FALSE(restarted.is_null()) << h->stderrText();
    EXPECT_EQ(restarted["device"], "Staying");
    // Removing the source can surface as any of these three reasons, so each one is accepted.
    const std::set<std::string> reasons{"device_lost", "stream_failed", "default_input_changed"};
    EXPECT_TRUE(reasons.count(restarted["reason"].get<std::string>())) << restarted;
    // Audio flows again from the remaining source.
    const std::size_t before = h->readFor(0).size();
    h->readFor(0.5);
    // More than 10 new frames in half a second shows audio is flowing again.
    EXPECT_GT(h->readFor(0).size(), before + 10);
}

TEST_F(PulseAudio, NoSourceFailsBacksOffAndRecoversWhenOneAppears) {
    auto h = helper();
    const auto failed = h->waitForEvent("engine_failed", 10);
    ASSERT_FALSE(failed.is_null()) << h->stderrText();
    // No source is loaded at this point, so startup fails with exactly this event.
    EXPECT_EQ(failed, (nlohmann::json{{"event", "engine_failed"}, {"error", "no usable input device"}, {"reason", "startup"}}));
    // The delays double: 0.5 s after the first failure, then 1.0 s more, so retries come at 0.5 s
    // and 1.5 s.
    h->readFor(2.0); // retries at 0.5 and 1.5 s
    std::vector<std::string> reasons;
    for (const auto& f : h->readFor(0)) {
        if (f.type == 0x53 && f.status()["event"] == "engine_failed") reasons.push_back(f.status()["reason"]);
    }
    ASSERT_GE(reasons.size(), 2u);
    EXPECT_EQ(reasons[1], "retry");
    EXPECT_TRUE(h->waitForStderr("[audio-helper] engine start failed; retrying in 0.5s\n")) << h->stderrText();
    EXPECT_TRUE(h->waitForStderr("[audio-helper] engine start failed; retrying in 1.0s\n")) << h->stderrText();

    sine("plugged", "device.description=Plugged", 48000);
    pactl("set-default-source plugged");
    const auto ready = h->waitForEvent("ready", 8);
    ASSERT_FALSE(ready.is_null()) << h->stderrText();
    EXPECT_EQ(ready["device"], "Plugged");
    // The new source may be picked up through the default-source notification or on the next
    // retry.
    EXPECT_TRUE(ready["reason"] == "default_input_changed" || ready["reason"] == "retry") << ready;
}
