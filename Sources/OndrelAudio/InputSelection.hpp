// Whether to leave the system's default input for a wired microphone: when both the default input and
// the default output are Bluetooth, a USB (first) or built-in microphone is captured instead, since a
// Bluetooth headset that plays and records at once falls back to its low-quality call profile.
#pragma once

#include "Platform/CoreAudio/AudioHardware.hpp"

#include <optional>
#include <vector>

namespace ondrelaudio::InputSelection {

// OD_AUDIO_PREFER_WIRED, read each time: unset or any value other than exactly "0" means on.
bool enabled();

// Every device of the system, or empty when the list cannot be read.
std::vector<coreaudio::AudioDeviceID> allDevices(coreaudio::AudioHardware& hardware);

// The wired microphone to capture instead of the default input, or nothing.
std::optional<coreaudio::AudioDeviceID> overrideDeviceID(coreaudio::AudioHardware& hardware);

} // namespace ondrelaudio::InputSelection
