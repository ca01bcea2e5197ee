// The capture helper process: start-up order, device listeners, heartbeat, standard-input watcher.
#pragma once

#include "Platform/CoreAudio/AudioHardware.hpp"

#include <memory>

namespace ondrelaudio {

// The hardware the helper captures from: the system's audio server, or, only when a test names a script
// in OD_AUDIO_FAKE_HARDWARE, scripted fake hardware. Throws std::invalid_argument on a bad script.
std::unique_ptr<coreaudio::AudioHardware> makeAudioHardware();

// The whole program after targetSampleRate is set; never returns.
[[noreturn]] void runHelper();

} // namespace ondrelaudio
