/*
 * Builds the capture helper process and then parks the main thread for good. runHelper picks the
 * hardware (scripted fake hardware when OD_AUDIO_FAKE_HARDWARE is set, otherwise
 * PulseAudioHardware) and exits with status 2 if that throws. It then starts, in order, the frame
 * sink's writer, the capture controller on its control queue, the default-device listeners, the
 * heartbeat and the stdin watcher. The sink, the queues and the heartbeat are heap objects that
 * are never freed, and the controller and hardware are held in statics, so nothing these threads
 * share is destroyed under them.
 */
#include "OndrelAudio/Helper.hpp"

#include "OndrelAudio/CaptureController.hpp"
#include "OndrelAudio/FrameSink.hpp"
#include "OndrelAudio/Heartbeat.hpp"
#include "OndrelAudio/HelperLog.hpp"
#include "OndrelAudio/SerialQueue.hpp"
#include "OndrelAudio/StdinWatcher.hpp"
#include "Platform/CoreAudio/FakeAudioHardware.hpp"
#include "Platform/CoreAudio/PulseAudioHardware.hpp"
#include "Platform/Foundation/Environment.hpp"

#include <csignal>
#include <unistd.h>

namespace ondrelaudio {

using namespace coreaudio;

std::unique_ptr<AudioHardware> makeAudioHardware() {
    if (auto script = foundation::environment::get("OD_AUDIO_FAKE_HARDWARE")) {
        return FakeAudioHardware::fromScript(*script);
    }
    return std::make_unique<PulseAudioHardware>();
}

void registerDefaultDeviceListeners(AudioHardware& hardware, DispatchQueue& listenerQueue,
                                    const std::shared_ptr<CaptureController>& controller) {
    // The listener closures hold only a weak reference, so a reaction that arrives once the
    // controller is gone does nothing.
    std::weak_ptr<CaptureController> weak = controller;
    // Registers one system-object listener for `selector` and returns the registration's OSStatus,
    // where nonzero means it failed; the token stays local and is not kept.
    auto listen = [&](AudioObjectPropertySelector selector, void (CaptureController::*reaction)()) {
        AudioObjectPropertyListenerToken token = 0;
        return hardware.addPropertyListener(
            kAudioObjectSystemObject,
            AudioObjectPropertyAddress{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
            [&listenerQueue, weak, reaction] {
                // The hardware callback only hops to listenerQueue, so every reaction runs there,
                // one at a time and in arrival order.
                listenerQueue.async([weak, reaction] {
                    if (auto c = weak.lock()) ((*c).*reaction)();
                });
            },
            token);
    };
    // A nonzero status means this listener is missing; the helper logs it and carries on.
    if (OSStatus status = listen(kAudioHardwarePropertyDefaultInputDevice, &CaptureController::defaultInputChanged)) {
        logLine("default-input listener unavailable (err " + std::to_string(status) +
                "); relying on engine notifications");
    }
    if (OSStatus status = listen(kAudioHardwarePropertyDefaultOutputDevice, &CaptureController::defaultOutputChanged)) {
        logLine("default-output listener unavailable (err " + std::to_string(status) +
                "); wired override will follow input changes only");
    }
}

void runHelper() {
    // With SIGPIPE ignored, a write to a closed standard output fails with EPIPE instead of
    // killing the process, so the sink sees the failure and handles it.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<AudioHardware> hardware;
    try {
        // A bad fake-hardware script throws std::invalid_argument, which is a std::exception; it
        // is logged and the helper exits with status 2.
        hardware = makeAudioHardware();
    } catch (const std::exception& e) {
        logLine(e.what());
        ::_exit(2);
    }

    // Everything below lives for the whole process, which only ever ends through _exit.
    auto* sink = new FrameSink();
    // The writer thread runs before the controller starts, so audio queued in the ring begins
    // draining at once.
    sink->startWriter();

    auto* controlQueue = new SerialQueue("od-audio-control");
    auto controller = CaptureController::create(*sink, *hardware, *controlQueue);
    controller->start();

    auto* listenerQueue = new SerialQueue("od-audio-device-listener");
    registerDefaultDeviceListeners(*hardware, *listenerQueue, controller);

    auto* heartbeatQueue = new SerialQueue("od-audio-heartbeat");
    auto* heartbeat = new Heartbeat(*heartbeatQueue, *sink);
    heartbeat->resume();

    startStdinWatcher();
    logLine("started (pid " + std::to_string(::getpid()) + ")");

    // Keep the controller and hardware alive for good; the main thread has nothing more to do.
    static std::shared_ptr<CaptureController> keepController = controller;
    // release() moves ownership to a static raw pointer that is never deleted, so the hardware
    // outlives every thread that uses it.
    static AudioHardware* keepHardware = hardware.release();
    (void)keepHardware;
    // pause() returns after each handled signal; the loop simply waits again.
    for (;;) ::pause();
}

} // namespace ondrelaudio
