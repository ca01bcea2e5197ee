/*
 * Thin helpers for status events: stringProperty forwards to the hardware layer, and describe
 * resolves the current default input and reads its name and UID.
 */
#include "OndrelAudio/DefaultInput.hpp"

namespace ondrelaudio::DefaultInput {

using namespace coreaudio;

std::optional<std::string> stringProperty(AudioHardware& hardware, AudioDeviceID device,
                                          AudioObjectPropertySelector selector) {
    return hardware.stringProperty(device, selector);
}

Description describe(AudioHardware& hardware) {
    const auto device = hardware.defaultInputDevice();
    // With no default input, or an id of 0, both strings are empty.
    if (!device || *device == 0) return {};
    return {stringProperty(hardware, *device, kAudioObjectPropertyName).value_or(""),
            stringProperty(hardware, *device, kAudioDevicePropertyDeviceUID).value_or("")};
}

} // namespace ondrelaudio::DefaultInput
