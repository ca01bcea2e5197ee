/*
 * Simulates audio hardware for tests on top of in-memory device, default, listener and
 * injected-failure tables, all guarded by mutex_. Device and default changes update a table under
 * that lock, then call the matching listener blocks after releasing it. Each unit adds itself to
 * units_ when constructed and removes itself when destroyed; start() and stop() toggle its
 * started_ flag. deliver, reportLoss, failStartedUnits and the generator thread collect the
 * started units under mutex_ and call their callbacks while holding audioMutex_, which stop() and
 * ~Unit also take. The lock order throughout is audioMutex_ before mutex_.
 */
#include "Platform/CoreAudio/FakeAudioHardware.hpp"

#include "Platform/Foundation/Json.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace coreaudio {

// FakeAudioHardware reads the public fields directly, under its own locks, when it picks units to
// feed, fail or pace.
class FakeAudioHardware::Unit final : public AudioUnit {
public:
    // Registering under mutex_ makes the unit visible to deliver, the counters and the generator
    // as soon as it exists.
    explicit Unit(FakeAudioHardware& hw) : hw_(hw) {
        std::lock_guard lock(hw_.mutex_);
        hw_.units_.insert(this);
    }
    // Takes audioMutex_ first, in the same order as start() and deliver(), so destruction waits
    // for any feed in progress. The pointer then leaves units_ before the memory is freed.
    ~Unit() override {
        std::lock_guard audio(hw_.audioMutex_);
        std::lock_guard lock(hw_.mutex_);
        hw_.units_.erase(this);
    }

    // Only these two scope/element pairs are accepted, and the enable value is ignored. Each pair
    // returns the status injected for its step, or noErr.
    OSStatus setEnableIO(AudioUnitScope scope, AudioUnitElement element, std::uint32_t) override {
        if (scope == kAudioUnitScope_Input && element == 1) return hw_.stepStatus(Step::enableInput);
        if (scope == kAudioUnitScope_Output && element == 0) return hw_.stepStatus(Step::disableOutput);
        return kAudioUnitErr_InvalidElement;
    }
    // The injected failure is checked before the lookup, so a failed bind leaves device_
    // unchanged. An unknown id returns kAudio_ParamError.
    OSStatus setCurrentDevice(AudioDeviceID device) override {
        if (OSStatus s = hw_.stepStatus(Step::bindDevice)) return s;
        std::lock_guard lock(hw_.mutex_);
        if (!hw_.find(device)) return kAudio_ParamError;
        device_ = device;
        return noErr;
    }
    // Reports the bound device's rate and channel count as float, non-interleaved. A unit that was
    // never bound looks up id 0 and gets kAudio_ParamError unless a device with id 0 exists.
    OSStatus getStreamFormat(AudioUnitScope scope, AudioUnitElement element,
                             AudioStreamBasicDescription& out) override {
        if (OSStatus s = hw_.stepStatus(Step::readFormat)) return s;
        if (scope != kAudioUnitScope_Input || element != 1) return kAudioUnitErr_InvalidProperty;
        std::lock_guard lock(hw_.mutex_);
        const Device* d = hw_.find(device_);
        if (!d) return kAudio_ParamError;
        out = makeFloat32NonInterleaved(d->sampleRate, d->inputChannels);
        return noErr;
    }
    // Only the format id and the float flag are checked; the other fields are stored as given. The
    // stored sample rate later sets the tone's rate and the generator's pace.
    OSStatus setStreamFormat(AudioUnitScope scope, AudioUnitElement element,
                             const AudioStreamBasicDescription& format) override {
        if (OSStatus s = hw_.stepStatus(Step::setClientFormat)) return s;
        if (scope != kAudioUnitScope_Output || element != 1) return kAudioUnitErr_InvalidProperty;
        if (format.mFormatID != kAudioFormatLinearPCM || !(format.mFormatFlags & kAudioFormatFlagIsFloat))
            return kAudioUnitErr_FormatNotSupported;
        std::lock_guard lock(hw_.mutex_);
        client_ = format;
        return noErr;
    }
    // No step failure applies here. A configured maximum of 0 makes the property unreadable.
    OSStatus getMaximumFramesPerSlice(std::uint32_t& out) override {
        std::lock_guard lock(hw_.mutex_);
        if (hw_.maxFramesPerSlice_ == 0) return kAudioUnitErr_InvalidProperty;
        out = hw_.maxFramesPerSlice_;
        return noErr;
    }
    OSStatus setInputCallback(const AURenderCallbackStruct& callback) override {
        if (OSStatus s = hw_.stepStatus(Step::setInputCallback)) return s;
        callback_ = callback;
        return noErr;
    }
    void setLossHandler(std::function<void(std::uint32_t)> handler) override { loss_ = std::move(handler); }
    void setFailureHandler(std::function<void(OSStatus)> handler) override { failure_ = std::move(handler); }
    OSStatus initialize() override {
        if (OSStatus s = hw_.stepStatus(Step::initialize)) return s;
        initialized_ = true;
        return noErr;
    }
    // Always succeeds and does not clear started_, so an uninitialized unit that is still started
    // keeps receiving slices.
    OSStatus uninitialize() override {
        initialized_ = false;
        return noErr;
    }
    // The initialized check comes first, so an uninitialized unit returns
    // kAudioUnitErr_Uninitialized even when a start failure is injected. lastStarted_ records
    // device_, which is 0 if the unit was never bound.
    OSStatus start() override {
        if (!initialized_) return kAudioUnitErr_Uninitialized;
        if (OSStatus s = hw_.stepStatus(Step::start)) return s;
        std::lock_guard audio(hw_.audioMutex_);
        std::lock_guard lock(hw_.mutex_);
        started_ = true;
        hw_.lastStarted_ = device_;
        return noErr;
    }
    // Because stop() takes audioMutex_, it returns only after a running feed ends. The mutex is
    // recursive, so calling stop() from inside the input callback on the delivering thread does
    // not deadlock.
    OSStatus stop() override {
        std::lock_guard audio(hw_.audioMutex_);
        std::lock_guard lock(hw_.mutex_);
        started_ = false;
        return noErr;
    }
    // Works only inside feed(), while slice_ is set, and only for exactly the slice's frame count.
    // It copies the same mono tone into every buffer; for example, 480 frames needs 1920 bytes in
    // each buffer.
    OSStatus render(AudioUnitRenderActionFlags*, const AudioTimeStamp*, std::uint32_t, std::uint32_t frames,
                    AudioBufferList* ioData) override {
        if (!slice_ || frames != sliceFrames_ || !ioData) return kAudio_ParamError;
        for (std::uint32_t b = 0; b < ioData->mNumberBuffers; ++b) {
            AudioBuffer& buffer = ioData->mBuffers[b];
            if (!buffer.mData || buffer.mDataByteSize < frames * 4) return kAudio_ParamError;
            std::memcpy(buffer.mData, slice_, frames * sizeof(float));
        }
        return noErr;
    }

    // Called with audioMutex_ held.
    void feed(std::uint32_t frames, double frequency) {
        double rate = client_.mSampleRate > 0 ? client_.mSampleRate : 48000.0;
        tone_.resize(frames);
        for (std::uint32_t i = 0; i < frames; ++i) {
            tone_[i] = static_cast<float>(
                0.5 * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(position_ + i) / rate));
        }
        position_ += frames;
        slice_ = tone_.data();
        sliceFrames_ = frames;
        AudioUnitRenderActionFlags flags = 0;
        AudioTimeStamp stamp;
        // position_ has already advanced past this slice, so subtracting frames gives the slice's
        // first frame.
        stamp.mSampleTime = static_cast<double>(position_ - frames);
        // ioData is null, so the callback must call render() with buffers of its own.
        if (callback_.inputProc) callback_.inputProc(callback_.inputProcRefCon, &flags, &stamp, 1, frames, nullptr);
        // Clearing slice_ makes any render() outside the callback fail.
        slice_ = nullptr;
    }

    std::atomic<bool> started_ = false;
    AudioDeviceID device_ = 0;
    AudioStreamBasicDescription client_;
    std::function<void(std::uint32_t)> loss_;
    std::function<void(OSStatus)> failure_;

private:
    FakeAudioHardware& hw_;
    AURenderCallbackStruct callback_;
    bool initialized_ = false;
    std::vector<float> tone_;
    const float* slice_ = nullptr;
    std::uint32_t sliceFrames_ = 0;
    // Counts every frame fed to this unit since it was created.
    std::uint64_t position_ = 0;
};

FakeAudioHardware::FakeAudioHardware() = default;

FakeAudioHardware::~FakeAudioHardware() { stopGenerator(); }

namespace {

// Names match exactly, with case significant.
std::uint32_t transportFromName(const std::string& name) {
    if (name == "bluetooth") return kAudioDeviceTransportTypeBluetooth;
    if (name == "bluetoothLE") return kAudioDeviceTransportTypeBluetoothLE;
    if (name == "usb") return kAudioDeviceTransportTypeUSB;
    if (name == "builtIn") return kAudioDeviceTransportTypeBuiltIn;
    if (name == "virtual") return kAudioDeviceTransportTypeVirtual;
    return kAudioDeviceTransportTypeUnknown;
}

} // namespace

// Missing keys take defaults: default devices 0, frequency 440 and no generator. A device without
// "id" fails in at(), and that error, like parse and type errors, is rethrown as
// std::invalid_argument. addDevice fires here, but no listeners exist yet.
std::unique_ptr<FakeAudioHardware> FakeAudioHardware::fromScript(const std::string& json) {
    auto hw = std::make_unique<FakeAudioHardware>();
    std::uint32_t sliceFrames = 0;
    double speed = 1.0;
    try {
        const auto script = nlohmann::json::parse(json);
        for (const auto& d : script.value("devices", nlohmann::json::array())) {
            Device device;
            device.id = d.at("id").get<AudioDeviceID>();
            device.name = d.value("name", std::string());
            device.uid = d.value("uid", std::string());
            device.transport = transportFromName(d.value("transport", std::string()));
            device.inputChannels = d.value("inputChannels", 0u);
            device.sampleRate = d.value("rate", 48000.0);
            hw->addDevice(device);
        }
        hw->setDefaultInput(script.value("defaultInput", 0u));
        hw->setDefaultOutput(script.value("defaultOutput", 0u));
        hw->setFrequency(script.value("frequency", 440.0));
        sliceFrames = script.value("sliceFrames", 0u);
        speed = script.value("speed", 1.0);
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(std::string("bad fake hardware script: ") + e.what());
    }
    // Written as !(speed > 0) so that NaN is rejected along with zero and negative speeds.
    if (!(speed > 0)) throw std::invalid_argument("bad fake hardware script: speed must be positive");
    if (sliceFrames > 0) hw->startGenerator(sliceFrames, speed);
    return hw;
}

// Returns a pointer into devices_, which stays valid only while mutex_ is held and the entry is
// not erased.
const FakeAudioHardware::Device* FakeAudioHardware::find(AudioDeviceID id) const {
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : &it->second;
}

// Takes mutex_ itself, which is not recursive, so callers call it before locking.
OSStatus FakeAudioHardware::stepStatus(Step step) const {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(step);
    return it == failures_.end() ? noErr : it->second;
}

// Copies the matching blocks under the lock and runs them after releasing it, so a block may call
// back into the hardware without deadlocking.
void FakeAudioHardware::fire(AudioObjectID object, AudioObjectPropertySelector selector) {
    std::vector<AudioObjectPropertyListenerBlock> blocks;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, l] : listeners_) {
            if (l.object == object && l.selector == selector) blocks.push_back(l.block);
        }
    }
    for (auto& block : blocks) block();
}

// A new id is appended to order_. Replacing an existing id keeps its place, so devices() lists
// devices in the order they were added, not in id order.
void FakeAudioHardware::addDevice(const Device& device) {
    {
        std::lock_guard lock(mutex_);
        if (!devices_.count(device.id)) order_.push_back(device.id);
        devices_[device.id] = device;
    }
    fire(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

// Fires the removed device's 'livn' before the device-list change, even when the id was unknown.
void FakeAudioHardware::removeDevice(AudioDeviceID id) {
    {
        std::lock_guard lock(mutex_);
        devices_.erase(id);
        order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    }
    fire(id, kAudioDevicePropertyDeviceIsAlive);
    fire(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

// The id is stored without checking that the device exists.
void FakeAudioHardware::setDefaultInput(AudioDeviceID id) {
    {
        std::lock_guard lock(mutex_);
        defaultInput_ = id;
    }
    fire(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
}

void FakeAudioHardware::setDefaultOutput(AudioDeviceID id) {
    {
        std::lock_guard lock(mutex_);
        defaultOutput_ = id;
    }
    fire(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
}

// An unknown id returns without firing. Started units keep their client format and therefore their
// tone rate.
void FakeAudioHardware::setNominalSampleRate(AudioDeviceID id, double rate) {
    {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(id);
        if (it == devices_.end()) return;
        it->second.sampleRate = rate;
    }
    fire(id, kAudioDevicePropertyNominalSampleRate);
}

void FakeAudioHardware::setComponentAvailable(bool available) {
    std::lock_guard lock(mutex_);
    componentAvailable_ = available;
}

// A status of noErr removes the injected failure.
void FakeAudioHardware::failStep(Step step, OSStatus status) {
    std::lock_guard lock(mutex_);
    if (status == noErr) failures_.erase(step);
    else failures_[step] = status;
}

// A stored noErr is treated as no failure by addPropertyListener.
void FakeAudioHardware::failListenerRegistration(AudioObjectPropertySelector selector, OSStatus status) {
    std::lock_guard lock(mutex_);
    listenerFailures_[selector] = status;
}

void FakeAudioHardware::setMaximumFramesPerSlice(std::uint32_t frames) {
    std::lock_guard lock(mutex_);
    maxFramesPerSlice_ = frames;
}

void FakeAudioHardware::setFrequency(double hz) {
    std::lock_guard lock(mutex_);
    frequency_ = hz;
}

// audioMutex_ is held for the whole call so stop() and ~Unit wait for it. mutex_ is released
// before feeding, so callbacks can call hardware methods that take it. The frequency is read once,
// so every unit gets the same tone.
int FakeAudioHardware::deliver(std::uint32_t frames) {
    std::lock_guard audio(audioMutex_);
    std::vector<Unit*> started;
    double frequency;
    {
        std::lock_guard lock(mutex_);
        for (Unit* u : units_) {
            if (u->started_) started.push_back(u);
        }
        frequency = frequency_;
    }
    for (Unit* u : started) u->feed(frames, frequency);
    return static_cast<int>(started.size());
}

void FakeAudioHardware::reportLoss(std::uint32_t frames) {
    std::lock_guard audio(audioMutex_);
    std::vector<Unit*> started;
    {
        std::lock_guard lock(mutex_);
        for (Unit* u : units_) {
            if (u->started_) started.push_back(u);
        }
    }
    for (Unit* u : started) {
        if (u->loss_) u->loss_(frames);
    }
}

// started_ is cleared before the failure handler runs, so no later deliver feeds the unit.
void FakeAudioHardware::failStartedUnits(OSStatus status) {
    std::lock_guard audio(audioMutex_);
    std::vector<Unit*> started;
    {
        std::lock_guard lock(mutex_);
        for (Unit* u : units_) {
            if (u->started_) started.push_back(u);
        }
    }
    for (Unit* u : started) {
        u->started_ = false;
        if (u->failure_) u->failure_(status);
    }
}

// Stops any previous generator first. Each turn, the pace comes from the first started unit with a
// client rate, or 48000 otherwise. The interval is sliceFrames/rate/speed: for example,
// 480/48000/1 is 10 ms, and speed 4 makes it 2.5 ms.
void FakeAudioHardware::startGenerator(std::uint32_t sliceFrames, double speed) {
    stopGenerator();
    {
        std::lock_guard lock(generatorMutex_);
        generatorStop_ = false;
    }
    generator_ = std::thread([this, sliceFrames, speed] {
        using clock = std::chrono::steady_clock;
        auto next = clock::now();
        std::unique_lock lock(generatorMutex_);
        while (!generatorStop_) {
            double rate = 48000.0;
            {
                std::lock_guard hw(mutex_);
                for (Unit* u : units_) {
                    if (u->started_ && u->client_.mSampleRate > 0) {
                        rate = u->client_.mSampleRate;
                        break;
                    }
                }
            }
            // The deadline advances from the previous deadline, not from now, so the time spent in
            // deliver does not add drift.
            next += std::chrono::duration_cast<clock::duration>(
                std::chrono::duration<double>(sliceFrames / rate / speed));
            // Returns true only when woken by stopGenerator, which ends the loop.
            if (generatorWake_.wait_until(lock, next, [this] { return generatorStop_; })) break;
            // generatorMutex_ is released during deliver so stopGenerator can set the flag without
            // waiting for a slice.
            lock.unlock();
            deliver(sliceFrames);
            lock.lock();
            // After a long stall, do not try to catch up with a burst.
            if (clock::now() - next > std::chrono::milliseconds(200)) next = clock::now();
        }
    });
}

// The flag is set under generatorMutex_, so the thread cannot miss the notification between its
// check and its wait. When no thread is running, only the flag changes.
void FakeAudioHardware::stopGenerator() {
    {
        std::lock_guard lock(generatorMutex_);
        generatorStop_ = true;
    }
    generatorWake_.notify_all();
    if (generator_.joinable()) generator_.join();
}

int FakeAudioHardware::startedUnitCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(units_.begin(), units_.end(), [](Unit* u) { return u->started_.load(); }));
}

int FakeAudioHardware::liveUnitCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(units_.size());
}

std::optional<AudioDeviceID> FakeAudioHardware::lastStartedDevice() const {
    std::lock_guard lock(mutex_);
    return lastStarted_;
}

int FakeAudioHardware::listenerCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(listeners_.size());
}

// Returns the stored id, which is 0 when there is no default, and never returns nullopt.
std::optional<AudioDeviceID> FakeAudioHardware::defaultInputDevice() {
    std::lock_guard lock(mutex_);
    return defaultInput_;
}

std::optional<AudioDeviceID> FakeAudioHardware::defaultOutputDevice() {
    std::lock_guard lock(mutex_);
    return defaultOutput_;
}

std::optional<std::vector<AudioDeviceID>> FakeAudioHardware::devices() {
    std::lock_guard lock(mutex_);
    return order_;
}

std::optional<std::uint32_t> FakeAudioHardware::transportType(AudioDeviceID device) {
    std::lock_guard lock(mutex_);
    const Device* d = find(device);
    if (!d) return std::nullopt;
    return d->transport;
}

std::optional<std::vector<std::uint32_t>> FakeAudioHardware::inputStreamConfiguration(AudioDeviceID device) {
    std::lock_guard lock(mutex_);
    const Device* d = find(device);
    if (!d) return std::nullopt;
    // An output-only device gives an empty configuration, meaning no input buffers, rather than
    // nullopt.
    if (d->inputChannels == 0) return std::vector<std::uint32_t>{};
    return std::vector<std::uint32_t>{d->inputChannels};
}

std::optional<double> FakeAudioHardware::nominalSampleRate(AudioDeviceID device) {
    std::lock_guard lock(mutex_);
    const Device* d = find(device);
    if (!d) return std::nullopt;
    return d->sampleRate;
}

std::optional<std::string> FakeAudioHardware::stringProperty(AudioDeviceID device,
                                                             AudioObjectPropertySelector selector) {
    std::lock_guard lock(mutex_);
    const Device* d = find(device);
    if (!d) return std::nullopt;
    if (selector == kAudioObjectPropertyName) return d->name;
    if (selector == kAudioDevicePropertyDeviceUID) return d->uid;
    // Any other selector on a known device gives nullopt.
    return std::nullopt;
}

// Injected failures are keyed by selector alone. Tokens start at 1 and are never reused.
OSStatus FakeAudioHardware::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                AudioObjectPropertyListenerBlock block,
                                                AudioObjectPropertyListenerToken& token) {
    std::lock_guard lock(mutex_);
    if (auto it = listenerFailures_.find(address.mSelector); it != listenerFailures_.end() && it->second != noErr) {
        return it->second;
    }
    token = nextToken_++;
    listeners_[token] = Listener{object, address.mSelector, std::move(block)};
    return noErr;
}

// An unknown or already-removed token returns kAudio_ParamError.
OSStatus FakeAudioHardware::removePropertyListener(AudioObjectPropertyListenerToken token) {
    std::lock_guard lock(mutex_);
    return listeners_.erase(token) ? noErr : kAudio_ParamError;
}

bool FakeAudioHardware::hasHALOutputComponent() {
    std::lock_guard lock(mutex_);
    return componentAvailable_;
}

// Always succeeds; it does not consult the component-available flag.
OSStatus FakeAudioHardware::instantiateUnit(std::unique_ptr<AudioUnit>& out) {
    out = std::make_unique<Unit>(*this);
    return noErr;
}

} // namespace coreaudio
