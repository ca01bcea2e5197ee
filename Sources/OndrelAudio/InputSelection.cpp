/*
 * Decides whether to capture from a wired microphone instead of the default input. The switch must
 * be on; both default devices must be readable, nonzero and have readable transport types; and
 * both must be Bluetooth, classic or LE. The code then scans every device with at least one input
 * channel and picks the best-ranked USB or built-in one. A property that cannot be read drops that
 * device or the whole decision, and nothing throws.
 */
#include "OndrelAudio/InputSelection.hpp"

#include "Platform/Foundation/Environment.hpp"

#include <algorithm>

namespace ondrelaudio::InputSelection {

using namespace coreaudio;

namespace {

bool isBluetooth(std::uint32_t transport) {
    return transport == kAudioDeviceTransportTypeBluetooth || transport == kAudioDeviceTransportTypeBluetoothLE;
}

// USB microphones rank before built-in ones; other transports are no candidates.
std::optional<int> wiredRank(std::uint32_t transport) {
    if (transport == kAudioDeviceTransportTypeUSB) return 0;
    if (transport == kAudioDeviceTransportTypeBuiltIn) return 1;
    return std::nullopt;
}

bool hasInputChannels(AudioHardware& hardware, AudioDeviceID device) {
    const auto configuration = hardware.inputStreamConfiguration(device);
    // A device counts only when its input stream configuration is readable and holds at least one
    // nonzero channel count.
    return configuration && std::any_of(configuration->begin(), configuration->end(),
                                        [](std::uint32_t channels) { return channels != 0; });
}

} // namespace

bool enabled() {
    const auto value = foundation::environment::get("OD_AUDIO_PREFER_WIRED");
    // For example, "false" and the empty string both leave the preference on; only exactly "0"
    // turns it off.
    return !value || *value != "0";
}

std::vector<AudioDeviceID> allDevices(AudioHardware& hardware) {
    auto list = hardware.devices();
    return list ? std::move(*list) : std::vector<AudioDeviceID>{};
}

std::optional<AudioDeviceID> overrideDeviceID(AudioHardware& hardware) {
    if (!enabled()) return std::nullopt;
    const auto input = hardware.defaultInputDevice();
    const auto output = hardware.defaultOutputDevice();
    // A device ID of 0 is treated like a failed read: no override.
    if (!input || !output || *input == 0 || *output == 0) return std::nullopt;
    const auto inputTransport = hardware.transportType(*input);
    const auto outputTransport = hardware.transportType(*output);
    if (!inputTransport || !outputTransport) return std::nullopt;
    if (!isBluetooth(*inputTransport) || !isBluetooth(*outputTransport)) return std::nullopt;

    std::optional<AudioDeviceID> best;
    int bestRank = 0;
    for (AudioDeviceID device : allDevices(hardware)) {
        if (!hasInputChannels(hardware, device)) continue;
        const auto transport = hardware.transportType(device);
        if (!transport) continue;
        const auto rank = wiredRank(*transport);
        if (!rank) continue;
        // The strict < keeps the first device of a rank in list order: built-in (1), then USB A
        // (0), then USB B (0) picks USB A.
        if (!best || *rank < bestRank) {
            best = device;
            bestRank = *rank;
        }
    }
    return best;
}

} // namespace ondrelaudio::InputSelection
