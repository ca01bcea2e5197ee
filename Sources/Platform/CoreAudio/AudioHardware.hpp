// The audio hardware as the capture helper sees it: default devices, the device list, device properties,
// property listeners and input-only capture units. PulseAudioHardware implements it on libpulse;
// FakeAudioHardware plays scripted devices for tests.
//
// Threading: every member may be called from any thread. Listener blocks and unit callbacks run on the
// hardware's own notification / audio thread and must not block; hop to your own queue.
#pragma once

#include "Platform/CoreAudio/CoreAudioTypes.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace coreaudio {

// An input-only capture unit bound to one device (the hardware-abstraction output unit with input
// enabled). Destroying it disposes of the instance; stop() and uninitialize() come first.
class AudioUnit {
public:
    virtual ~AudioUnit() = default;

    virtual OSStatus setEnableIO(AudioUnitScope scope, AudioUnitElement element, std::uint32_t enable) = 0;
    virtual OSStatus setCurrentDevice(AudioDeviceID device) = 0;
    virtual OSStatus getStreamFormat(AudioUnitScope scope, AudioUnitElement element,
                                     AudioStreamBasicDescription& out) = 0;
    virtual OSStatus setStreamFormat(AudioUnitScope scope, AudioUnitElement element,
                                     const AudioStreamBasicDescription& format) = 0;
    virtual OSStatus getMaximumFramesPerSlice(std::uint32_t& out) = 0;
    virtual OSStatus setInputCallback(const AURenderCallbackStruct& callback) = 0;
    // Called on the audio thread when the unit lost input it could not deliver (frames at the device
    // rate), and when a started unit failed for good (the unit then delivers nothing more).
    virtual void setLossHandler(std::function<void(std::uint32_t frames)> handler) = 0;
    virtual void setFailureHandler(std::function<void(OSStatus status)> handler) = 0;

    virtual OSStatus initialize() = 0;
    virtual OSStatus uninitialize() = 0;
    virtual OSStatus start() = 0; // AudioOutputUnitStart
    virtual OSStatus stop() = 0;  // AudioOutputUnitStop; no callback runs after it returns

    // Only inside the input callback: copies the slice's input into `ioData`, whose buffers the caller
    // points at non-interleaved float memory of at least `frames` samples per channel.
    virtual OSStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp,
                            std::uint32_t bus, std::uint32_t frames, AudioBufferList* ioData) = 0;
};

using AudioObjectPropertyListenerBlock = std::function<void()>;
using AudioObjectPropertyListenerToken = std::uint64_t;

class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    // Default devices; nothing when unreadable (an id of 0 is returned as 0: callers treat it as none).
    virtual std::optional<AudioDeviceID> defaultInputDevice() = 0;
    virtual std::optional<AudioDeviceID> defaultOutputDevice() = 0;
    // Every device, inputs and outputs; nothing when the list cannot be read.
    virtual std::optional<std::vector<AudioDeviceID>> devices() = 0;
    // One of the kAudioDeviceTransportType codes.
    virtual std::optional<std::uint32_t> transportType(AudioDeviceID device) = 0;
    // The input-scope stream configuration: the channel count of each buffer.
    virtual std::optional<std::vector<std::uint32_t>> inputStreamConfiguration(AudioDeviceID device) = 0;
    virtual std::optional<double> nominalSampleRate(AudioDeviceID device) = 0;
    // A string property (kAudioObjectPropertyName, kAudioDevicePropertyDeviceUID).
    virtual std::optional<std::string> stringProperty(AudioDeviceID device,
                                                      AudioObjectPropertySelector selector) = 0;

    // Registers `block` for changes of the property; on success stores a token for removal.
    virtual OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         AudioObjectPropertyListenerBlock block,
                                         AudioObjectPropertyListenerToken& token) = 0;
    // After it returns the block is not called again.
    virtual OSStatus removePropertyListener(AudioObjectPropertyListenerToken token) = 0;

    // AudioComponentFindNext for the hardware-abstraction output unit: false when there is none
    // (no audio server).
    virtual bool hasHALOutputComponent() = 0;
    // AudioComponentInstanceNew.
    virtual OSStatus instantiateUnit(std::unique_ptr<AudioUnit>& out) = 0;
};

} // namespace coreaudio
