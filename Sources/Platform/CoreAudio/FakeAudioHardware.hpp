// Scripted audio hardware for tests: devices with names, UIDs, transports, channels and rates; default
// changes, device removal and rate changes that fire the registered listeners; injected failures of any
// unit step or listener registration; and capture units that are fed a sine tone on demand (deliver) or
// by a generator thread in real time (or faster).
//
// The helper binary runs on it only when a test names a script in OD_AUDIO_FAKE_HARDWARE (see
// fromScript); the product never does. Thread-safe.
#pragma once

#include "Platform/CoreAudio/AudioHardware.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace coreaudio {

class FakeAudioHardware final : public AudioHardware {
public:
    struct Device {
        AudioDeviceID id = 0;
        std::string name;
        std::string uid;
        std::uint32_t transport = kAudioDeviceTransportTypeUnknown;
        std::uint32_t inputChannels = 0; // 0: an output-only device
        double sampleRate = 48000.0;
    };

    // The steps of a unit that a test can make fail.
    enum class Step { enableInput, disableOutput, bindDevice, readFormat, setClientFormat, setInputCallback,
                      initialize, start };

    FakeAudioHardware();
    ~FakeAudioHardware() override;

    // Builds the hardware from a JSON script:
    //   {"devices":[{"id":2,"name":"Mic","uid":"mic-1","transport":"usb","inputChannels":2,"rate":48000}],
    //    "defaultInput":2,"defaultOutput":3,"sliceFrames":480,"speed":1.0,"frequency":440}
    // transport: "bluetooth", "bluetoothLE", "usb", "builtIn", "virtual" (else unknown). When
    // "sliceFrames" is given, a generator thread feeds every started unit slices of that many frames at
    // `speed` times real time. Throws std::invalid_argument on a malformed script.
    static std::unique_ptr<FakeAudioHardware> fromScript(const std::string& json);

    void addDevice(const Device& device);
    void removeDevice(AudioDeviceID id);                         // fires 'livn' of the device and 'dev#'
    void setDefaultInput(AudioDeviceID id);                      // fires 'dIn ' (0: no default)
    void setDefaultOutput(AudioDeviceID id);                     // fires 'dOut'
    void setNominalSampleRate(AudioDeviceID id, double rate);    // fires 'nsrt' of the device
    void setComponentAvailable(bool available);
    void failStep(Step step, OSStatus status);                   // status 0 clears the failure
    void failListenerRegistration(AudioObjectPropertySelector selector, OSStatus status);
    void setMaximumFramesPerSlice(std::uint32_t frames);         // 0: the property cannot be read

    // Feeds every started unit one slice of `frames` frames of the tone, on the calling thread.
    // Returns how many units were fed.
    int deliver(std::uint32_t frames);
    // Reports a loss of `frames` frames on every started unit.
    void reportLoss(std::uint32_t frames);
    // Makes every started unit fail for good.
    void failStartedUnits(OSStatus status);
    void startGenerator(std::uint32_t sliceFrames, double speed);
    void stopGenerator();
    void setFrequency(double hz);

    int startedUnitCount() const;
    int liveUnitCount() const;
    std::optional<AudioDeviceID> lastStartedDevice() const;
    int listenerCount() const;

    // AudioHardware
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

private:
    class Unit;
    friend class Unit;
    struct Listener {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        AudioObjectPropertyListenerBlock block;
    };

    void fire(AudioObjectID object, AudioObjectPropertySelector selector);
    const Device* find(AudioDeviceID id) const; // caller holds mutex_
    OSStatus stepStatus(Step step) const;

    mutable std::mutex mutex_;
    std::map<AudioDeviceID, Device> devices_;
    std::vector<AudioDeviceID> order_;
    AudioDeviceID defaultInput_ = 0;
    AudioDeviceID defaultOutput_ = 0;
    bool componentAvailable_ = true;
    std::map<Step, OSStatus> failures_;
    std::map<AudioObjectPropertySelector, OSStatus> listenerFailures_;
    std::uint32_t maxFramesPerSlice_ = 4096;
    std::map<AudioObjectPropertyListenerToken, Listener> listeners_;
    AudioObjectPropertyListenerToken nextToken_ = 1;
    std::set<Unit*> units_;
    std::optional<AudioDeviceID> lastStarted_;
    double frequency_ = 440.0;

    // Held while units' callbacks run, so that a unit's stop() waits for a running callback.
    mutable std::recursive_mutex audioMutex_;

    std::thread generator_;
    std::mutex generatorMutex_;
    std::condition_variable generatorWake_;
    bool generatorStop_ = false;
};

} // namespace coreaudio
