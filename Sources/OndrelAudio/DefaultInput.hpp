// Names and UIDs of input devices for the status events.
#pragma once

#include "Platform/CoreAudio/AudioHardware.hpp"

#include <optional>
#include <string>

namespace ondrelaudio::DefaultInput {

struct Description {
    std::string name;
    std::string uid;
};

// A string property of a device, or nothing when it cannot be read.
std::optional<std::string> stringProperty(coreaudio::AudioHardware& hardware, coreaudio::AudioDeviceID device,
                                          coreaudio::AudioObjectPropertySelector selector);

// Name and UID of the current default input; empty strings for what cannot be read.
Description describe(coreaudio::AudioHardware& hardware);

} // namespace ondrelaudio::DefaultInput
