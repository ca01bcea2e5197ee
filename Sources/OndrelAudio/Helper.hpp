// The capture helper process: start-up order, device listeners, heartbeat, standard-input watcher.
#pragma once

#include "Platform/CoreAudio/AudioHardware.hpp"

#include <memory>

namespace ondrelaudio {

class CaptureController;
class DispatchQueue;

// The hardware the helper captures from: the system's audio server, or, only when a test names a script
// in OD_AUDIO_FAKE_HARDWARE, scripted fake hardware. Throws std::invalid_argument on a bad script.
std::unique_ptr<coreaudio::AudioHardware> makeAudioHardware();

// Registers the default-input and default-output listeners of the system object; their reactions run on
// `listenerQueue`. A failed registration is logged and capture carries on without it.
void registerDefaultDeviceListeners(coreaudio::AudioHardware& hardware, DispatchQueue& listenerQueue,
                                    const std::shared_ptr<CaptureController>& controller);

// The whole program after targetSampleRate is set; never returns.
[[noreturn]] void runHelper();

} // namespace ondrelaudio
