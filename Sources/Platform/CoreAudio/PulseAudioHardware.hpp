// The audio hardware on a PulseAudio server (PipeWire serves the same protocol), through libpulse's
// threaded main loop.
//
// Devices: every source except monitors (inputs) and every sink (outputs). A source with pulse index i is
// device 2i+2, a sink 2i+3, so ids never collide and never take 0 (none) or 1 (the system object).
// Name = the device description, UID = the pulse name, transport from "device.bus" or "device.api"
// (bluetooth/bluez -> Bluetooth, usb -> USB, pci/platform/isa or an internal form factor -> built-in).
// A monitor named as the default source counts as no default input: it would record the playback.
//
// Change notification from the server's subscription, against a cached view of the server:
//   default source changed -> 'dIn ' of the system object;  default sink changed -> 'dOut'
//   a source's rate or channel count changed -> 'nsrt' of that device (other source changes, like a
//   stream starting on it, do not count);  a device removed -> 'livn' of that device;  added/removed -> 'dev#'.
//
// Capture units record a float32 stream of the source's own rate and channels (no server-side
// resampling), never moved to another source: if the source goes, the stream fails.
#pragma once

#include "Platform/CoreAudio/AudioHardware.hpp"

#include <map>
#include <memory>
#include <mutex>

struct pa_threaded_mainloop;
struct pa_context;

namespace coreaudio {

class PulseAudioHardware final : public AudioHardware {
public:
    // Connects to `server` (nothing: the default server, as libpulse finds it) without autospawning a
    // daemon. Never throws: an unreachable server gives hardware without devices, and
    // hasHALOutputComponent() tries to connect again.
    explicit PulseAudioHardware(std::optional<std::string> server = std::nullopt);
    ~PulseAudioHardware() override;

    std::optional<AudioDeviceID> defaultInputDevice() override;
    std::optional<AudioDeviceID> defaultOutputDevice() override;
    std::optional<std::vector<AudioDeviceID>> devices() override;
    std::optional<std::uint32_t> transportType(AudioDeviceID device) override;
    std::optional<std::vector<std::uint32_t>> inputStreamConfiguration(AudioDeviceID device) override;
    std::optional<double> nominalSampleRate(AudioDeviceID device) override;
    std::optional<std::string> stringProperty(AudioDeviceID device, AudioObjectPropertySelector selector) override;
    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 AudioObjectPropertyListenerBlock block,
                                 AudioObjectPropertyListenerToken& token) override;
    OSStatus removePropertyListener(AudioObjectPropertyListenerToken token) override;
    bool hasHALOutputComponent() override;
    OSStatus instantiateUnit(std::unique_ptr<AudioUnit>& out) override;

    // Device ids of pulse indices and back.
    static AudioDeviceID sourceDeviceID(std::uint32_t index) { return 2 * index + 2; }
    static AudioDeviceID sinkDeviceID(std::uint32_t index) { return 2 * index + 3; }

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace coreaudio
