/*
 * Exposes the sources and sinks of a PulseAudio-protocol server as numbered audio devices, and
 * records from a chosen source through a capture unit. All server state lives in a shared Impl: a
 * threaded main loop whose thread runs libpulse callbacks, a cache of sources, sinks and defaults
 * that connect() fills and subscription events keep current, and listener blocks fired when that
 * cache changes. Public queries take the loop's lock and read only the cache. A capture unit holds
 * the same Impl, so the Impl outlives the hardware object while a unit exists. The unit needs a
 * device and a client format, then initialize() and start(); each chunk the server hands over is
 * cut into slices and passed to the input callback, which pulls them out with render().
 */
#include "Platform/CoreAudio/PulseAudioHardware.hpp"

#include <algorithm>
#include <cstring>
#include <pulse/pulseaudio.h>

namespace coreaudio {

namespace {

// The largest number of frames passed to the input callback at once; getMaximumFramesPerSlice
// reports it, and onRead splits larger reads to fit.
constexpr std::uint32_t maxFramesPerSlice = 4096;
// The record stream's fragment. With a latency-adjusting stream the server runs the source at this latency
// and hands audio over about every half fragment: 40 ms gives a hand-over about every 20 ms, PipeWire's
// usual graph period (1,024 frames at 48 kHz), so the graph is not driven faster for us. Each hand-over
// costs two thread wake-ups here (this loop and the standard-output writer); 10 ms fragments cost 200 a
// second, and dictation gains nothing from the shorter wait.
constexpr pa_usec_t fragmentMicroseconds = 40'000;

// One cached source or sink, copied from the server's info record by updateDevice.
struct DeviceInfo {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    std::uint32_t channels = 0;
    double rate = 0;
    std::uint32_t transport = kAudioDeviceTransportTypeUnknown;
    // True for a source whose monitor_of_sink is set. Such a source is kept in the table but never
    // offered as a device or a default input.
    bool monitor = false;
};

// Returns an empty string both for a missing list and for a missing key, so callers can compare
// without null checks.
std::string property(const pa_proplist* list, const char* key) {
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? value : "";
}

std::uint32_t transportOf(const pa_proplist* list) {
    const std::string bus = property(list, PA_PROP_DEVICE_BUS);
    const std::string api = property(list, PA_PROP_DEVICE_API);
    const std::string formFactor = property(list, PA_PROP_DEVICE_FORM_FACTOR);
    // The api test is a prefix match: rfind at position 0 only finds "bluez" at the start, so
    // "bluez5" counts as Bluetooth. The bus is checked before the form factor, so an
    // internal-form-factor device on USB is reported as USB.
    if (bus == "bluetooth" || api.rfind("bluez", 0) == 0) return kAudioDeviceTransportTypeBluetooth;
    if (bus == "usb") return kAudioDeviceTransportTypeUSB;
    if (bus == "pci" || bus == "platform" || bus == "isa" || formFactor == "internal")
        return kAudioDeviceTransportTypeBuiltIn;
    return kAudioDeviceTransportTypeUnknown;
}

// Maps libpulse errors to a negative OSStatus. A positive code such as 5 gives -5, a negative one
// passes through, and 0 (no error recorded) gives -PA_ERR_UNKNOWN, so a failure is never reported
// as noErr.
OSStatus statusOf(int paError) { return paError > 0 ? -paError : (paError < 0 ? paError : -PA_ERR_UNKNOWN); }

} // namespace

struct PulseAudioHardware::Impl {
    struct Listener {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        AudioObjectPropertyListenerBlock block;
    };

    // Empty means the default server that libpulse finds.
    std::optional<std::string> server;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    // True only after connect() has finished its first full load. It is cleared when the context
    // leaves the good states, and every query returns nothing while it is false.
    bool ready = false;
    // The server as last seen; guarded by the main loop's lock.
    std::string defaultSource;
    std::string defaultSink;
    std::map<std::uint32_t, DeviceInfo> sources;
    std::map<std::uint32_t, DeviceInfo> sinks;
    bool loaded = false; // the first full load is done: later differences are changes

    std::mutex listenerMutex;
    // Keyed by token; fire scans all of them and matches object and selector.
    std::map<AudioObjectPropertyListenerToken, Listener> listeners;
    AudioObjectPropertyListenerToken nextToken = 1;

    // Holds the main loop's lock (not when already on the loop's thread, whose callbacks hold it).
    class Lock {
    public:
        // The lock is taken only off the loop's thread. On that thread, callbacks already run
        // under it, so loop_ stays null and the destructor does nothing.
        explicit Lock(pa_threaded_mainloop* l) : loop_(l && !pa_threaded_mainloop_in_thread(l) ? l : nullptr) {
            if (loop_) pa_threaded_mainloop_lock(loop_);
        }
        ~Lock() {
            if (loop_) pa_threaded_mainloop_unlock(loop_);
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // The loop is stopped first so that no callback runs while the context is torn down. It is
    // freed only after the context is gone.
    ~Impl() {
        if (loop) pa_threaded_mainloop_stop(loop);
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_threaded_mainloop_free(loop);
    }

    // Called with the loop's lock held, on the loop's thread: every block registered for this property.
    void fire(AudioObjectID object, AudioObjectPropertySelector selector) {
        // Blocks are copied under listenerMutex and run after it is released. A block may
        // therefore add or remove listeners without blocking on that mutex.
        std::vector<AudioObjectPropertyListenerBlock> blocks;
        {
            std::lock_guard lock(listenerMutex);
            for (const auto& [token, l] : listeners) {
                if (l.object == object && l.selector == selector) blocks.push_back(l.block);
            }
        }
        for (auto& block : blocks) block();
    }

    // Needs the loop's lock, off the loop's thread: pa_threaded_mainloop_wait releases the lock
    // while it sleeps, and each operation callback here signals so the state is checked again. A
    // null operation, which is a failed request, returns at once.
    void waitFor(pa_operation* op) {
        if (!op) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
        pa_operation_unref(op);
    }

    // Lock held.
    bool connect() {
        // The old context's callbacks are cleared before it is dropped, so none of them runs
        // against this Impl during or after the reconnect.
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        ready = false;
        // With loaded false, the full load below fills the cache without firing any listener.
        loaded = false;
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "OndrelAudio");
        if (!context) return false;
        // This first state callback only wakes the wait loop below. After READY it is replaced by
        // one that also clears ready when the connection fails.
        pa_context_set_state_callback(
            context, [](pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop, 0); },
            this);
        if (pa_context_connect(context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return false;
        }
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) break;
            // A failed or terminated context ends the attempt. ready stays false, and
            // hasHALOutputComponent can call connect() again.
            if (!PA_CONTEXT_IS_GOOD(state)) return false;
            pa_threaded_mainloop_wait(loop);
        }
        pa_context_set_state_callback(
            context,
            [](pa_context* c, void* self) {
                auto* impl = static_cast<Impl*>(self);
                if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) impl->ready = false;
                pa_threaded_mainloop_signal(impl->loop, 0);
            },
            this);
        pa_context_set_subscribe_callback(context, &Impl::onEvent, this);
        // The subscription is confirmed before the full load. Changes made during the load still
        // arrive as events and are re-queried.
        waitFor(pa_context_subscribe(
            context, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK),
            [](pa_context*, int, void* self) { pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop, 0); }, this));
        waitFor(pa_context_get_server_info(context, &Impl::onServerInfo, this));
        waitFor(pa_context_get_source_info_list(context, &Impl::onSourceInfo, this));
        waitFor(pa_context_get_sink_info_list(context, &Impl::onSinkInfo, this));
        loaded = true;
        ready = true;
        return true;
    }

    // Used both by the initial load and by server events. Listeners fire only once loaded is set,
    // and only for the default that actually changed.
    static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (info) {
            const std::string source = info->default_source_name ? info->default_source_name : "";
            const std::string sink = info->default_sink_name ? info->default_sink_name : "";
            const bool sourceChanged = source != self->defaultSource;
            const bool sinkChanged = sink != self->defaultSink;
            self->defaultSource = source;
            self->defaultSink = sink;
            if (self->loaded) {
                if (sourceChanged) self->fire(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
                if (sinkChanged) self->fire(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
            }
        }
        // Signals even when info is null, so a waitFor on a failed query still wakes.
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    template <typename Info>
    void updateDevice(std::map<std::uint32_t, DeviceInfo>& table, const Info* info, bool isSource, bool monitor) {
        DeviceInfo device;
        device.index = info->index;
        device.name = info->name ? info->name : "";
        // A device without a description falls back to its pulse name, so the reported name is
        // never empty when the name is set.
        device.description = info->description ? info->description : device.name;
        device.channels = info->sample_spec.channels;
        device.rate = info->sample_spec.rate;
        device.transport = transportOf(info->proplist);
        device.monitor = monitor;
        auto it = table.find(info->index);
        const bool added = it == table.end();
        // Only the rate and channel count count as a format change. A change event that leaves
        // both unchanged fires nothing, and a newly added device never fires the rate property.
        const bool formatChanged = !added && (it->second.rate != device.rate || it->second.channels != device.channels);
        // The entry is replaced after the comparison above, because that comparison needs the old
        // values.
        table[info->index] = device;
        if (!loaded) return;
        const AudioDeviceID id = isSource ? sourceDeviceID(info->index) : sinkDeviceID(info->index);
        if (formatChanged) fire(id, kAudioDevicePropertyNominalSampleRate);
        if (added) fire(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    }

    // A call with eol set ends a list or marks a failed query, and it carries no device. Every
    // call signals so waitFor can see the operation finish.
    static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (!eol && info) {
            self->updateDevice(self->sources, info, true, info->monitor_of_sink != PA_INVALID_INDEX);
        }
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (!eol && info) self->updateDevice(self->sinks, info, false, false);
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    // Runs on the loop's thread with the lock held. New and change events start lookups that are
    // not waited for; their results reach onSourceInfo or onSinkInfo later, and unref here only
    // drops this reference to the operation.
    static void onEvent(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            if (auto* op = pa_context_get_server_info(c, &Impl::onServerInfo, self)) pa_operation_unref(op);
        } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SINK) {
            const bool isSource = facility == PA_SUBSCRIPTION_EVENT_SOURCE;
            auto& table = isSource ? self->sources : self->sinks;
            if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
                // Listeners fire only if the index was cached. A removal for an unknown device, or
                // for one already removed, is silent.
                if (table.erase(index)) {
                    // The device's alive property fires before the system's device list, so
                    // listeners hear of the device itself first.
                    self->fire(isSource ? sourceDeviceID(index) : sinkDeviceID(index), kAudioDevicePropertyDeviceIsAlive);
                    self->fire(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
                }
            } else if (isSource) {
                if (auto* op = pa_context_get_source_info_by_index(c, index, &Impl::onSourceInfo, self)) pa_operation_unref(op);
            } else {
                if (auto* op = pa_context_get_sink_info_by_index(c, index, &Impl::onSinkInfo, self)) pa_operation_unref(op);
            }
        }
    }

    // Lock held. Sources other than monitors, by device id.
    const DeviceInfo* source(AudioDeviceID id) const {
        // Inverts sourceDeviceID: id 6 gives index (6 - 2) / 2 = 2. Odd ids, and ids below 2, are
        // never sources.
        if (id < 2 || id % 2 != 0) return nullptr;
        auto it = sources.find((id - 2) / 2);
        return it == sources.end() || it->second.monitor ? nullptr : &it->second;
    }
    const DeviceInfo* sink(AudioDeviceID id) const {
        // Inverts sinkDeviceID: id 7 gives index (7 - 3) / 2 = 2. Even ids, and ids below 3, are
        // never sinks.
        if (id < 3 || id % 2 != 1) return nullptr;
        auto it = sinks.find((id - 3) / 2);
        return it == sinks.end() ? nullptr : &it->second;
    }
    const DeviceInfo* device(AudioDeviceID id) const {
        const DeviceInfo* d = source(id);
        return d ? d : sink(id);
    }
};

namespace {

// Records from one source into an input callback, in the manner of an input-only unit. Calls need
// this order: setCurrentDevice and setStreamFormat, then initialize, then start; stop and
// uninitialize undo the last two.
class PulseCaptureUnit final : public AudioUnit {
public:
    explicit PulseCaptureUnit(std::shared_ptr<PulseAudioHardware::Impl> impl) : impl_(std::move(impl)) {}
    ~PulseCaptureUnit() override {
        stop();
        uninitialize();
    }

    OSStatus setEnableIO(AudioUnitScope scope, AudioUnitElement element, std::uint32_t enable) override {
        // Only input element 1 can be enabled, and asking to disable it is refused, since
        // recording is the unit's only job.
        if (scope == kAudioUnitScope_Input && element == 1) return enable ? noErr : kAudioUnitErr_InvalidProperty;
        if (scope == kAudioUnitScope_Output && element == 0) return noErr; // a record stream plays nothing
        return kAudioUnitErr_InvalidElement;
    }

    OSStatus setCurrentDevice(AudioDeviceID device) override {
        PulseAudioHardware::Impl::Lock lock(impl_->loop);
        if (!impl_->ready) return statusOf(PA_ERR_CONNECTIONTERMINATED);
        const auto* source = impl_->source(device);
        if (!source) return statusOf(PA_ERR_NOENTITY);
        // The source's pulse name is what start() connects to. A source removed after this call
        // makes that connection fail.
        sourceName_ = source->name;
        device_ = device;
        return noErr;
    }

    OSStatus getStreamFormat(AudioUnitScope scope, AudioUnitElement element, AudioStreamBasicDescription& out) override {
        // Reports the device side in input scope, element 1, using the cached rate and channel
        // count of the chosen source.
        if (scope != kAudioUnitScope_Input || element != 1) return kAudioUnitErr_InvalidProperty;
        PulseAudioHardware::Impl::Lock lock(impl_->loop);
        const auto* source = impl_->source(device_);
        if (!source) return statusOf(PA_ERR_NOENTITY);
        out = makeFloat32NonInterleaved(source->rate, source->channels);
        return noErr;
    }

    OSStatus setStreamFormat(AudioUnitScope scope, AudioUnitElement element, const AudioStreamBasicDescription& format) override {
        // The client side is output scope, element 1. Only 32-bit float linear PCM is accepted,
        // with a channel count and rate that libpulse itself allows.
        if (scope != kAudioUnitScope_Output || element != 1) return kAudioUnitErr_InvalidProperty;
        if (format.mFormatID != kAudioFormatLinearPCM || !(format.mFormatFlags & kAudioFormatFlagIsFloat) ||
            format.mBitsPerChannel != 32 || format.mChannelsPerFrame == 0 || format.mChannelsPerFrame > PA_CHANNELS_MAX ||
            !(format.mSampleRate > 0) || format.mSampleRate > PA_RATE_MAX) {
            return kAudioUnitErr_FormatNotSupported;
        }
        client_ = format;
        return noErr;
    }

    OSStatus getMaximumFramesPerSlice(std::uint32_t& out) override {
        out = maxFramesPerSlice;
        return noErr;
    }

    OSStatus setInputCallback(const AURenderCallbackStruct& callback) override {
        callback_ = callback;
        return noErr;
    }
    void setLossHandler(std::function<void(std::uint32_t)> handler) override { loss_ = std::move(handler); }
    void setFailureHandler(std::function<void(OSStatus)> handler) override {
        PulseAudioHardware::Impl::Lock lock(impl_->loop);
        failure_ = std::move(handler);
    }

    // The server stream takes the client's rate and channels, so the server converts from the
    // source's format to them. A fractional rate is truncated, for example 44100.5 becomes 44100.
    OSStatus initialize() override {
        PulseAudioHardware::Impl::Lock lock(impl_->loop);
        if (!impl_->ready || !impl_->context) return statusOf(PA_ERR_CONNECTIONTERMINATED);
        if (client_.mChannelsPerFrame == 0) return kAudioUnitErr_FormatNotSupported;
        spec_.format = PA_SAMPLE_FLOAT32LE;
        spec_.rate = static_cast<std::uint32_t>(client_.mSampleRate);
        spec_.channels = static_cast<std::uint8_t>(client_.mChannelsPerFrame);
        pa_channel_map map;
        // Extends the default channel map to the client's channel count, so pa_stream_new gets a
        // map that matches the spec.
        pa_channel_map_init_extend(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
        stream_ = pa_stream_new(impl_->context, "OndrelAudio capture", &spec_, &map);
        if (!stream_) return statusOf(pa_context_errno(impl_->context));
        pa_stream_set_state_callback(stream_, &PulseCaptureUnit::onState, this);
        pa_stream_set_read_callback(stream_, &PulseCaptureUnit::onRead, this);
        return noErr;
    }

    OSStatus uninitialize() override {
        PulseAudioHardware::Impl::Lock lock(impl_->loop);
        if (!stream_) return noErr;
        // Callbacks are cleared before the disconnect, so the terminating stream never reaches
        // onState or onRead and this object.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) && pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED) {
            pa_stream_disconnect(stream_);
        }
        pa_stream_unref(stream_);
        stream_ = nullptr;
        return noErr;
    }

    OSStatus start() override {
        PulseAudioHardware::Impl::Lock lock(impl_->loop);
        if (!stream_) return kAudioUnitErr_Uninitialized;
        pa_buffer_attr attr;
        // Setting every byte to 0xff makes each field (uint32_t)-1, which libpulse reads as
        // "choose for me".
        std::memset(&attr, 0xff, sizeof attr); // server defaults for everything but the fragment size
        // At 48 kHz with 2 channels: 40 ms is 1,920 frames, and 1,920 times 8 bytes gives a
        // fragsize of 15,360 bytes.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragmentMicroseconds, &spec_));
        const auto flags = pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream_, sourceName_.c_str(), &attr, flags) < 0) {
            return statusOf(pa_context_errno(impl_->context));
        }
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            // A failed or terminated stream returns the context's last error. started_ stays
            // false, so onState reports nothing for this failure.
            if (!PA_STREAM_IS_GOOD(state)) return statusOf(pa_context_errno(impl_->context));
            pa_threaded_mainloop_wait(impl_->loop);
        }
        started_ = true;
        return noErr;
    }

    OSStatus stop() override {
        PulseAudioHardware::Impl::Lock lock(impl_->loop);
        // Cleared first so that a state change during the disconnect does not call the failure
        // handler.
        started_ = false;
        if (stream_) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
        }
        return noErr;
    }

    OSStatus render(AudioUnitRenderActionFlags*, const AudioTimeStamp*, std::uint32_t, std::uint32_t frames,
                    AudioBufferList* ioData) override {
        // Valid only inside the input callback, where deliver has set slice_. The frame count must
        // match the delivered slice, and there must be one buffer per channel.
        if (!slice_ || frames != sliceFrames_ || !ioData || ioData->mNumberBuffers != spec_.channels) {
            return kAudio_ParamError;
        }
        const std::uint32_t channels = spec_.channels;
        for (std::uint32_t c = 0; c < channels; ++c) {
            AudioBuffer& buffer = ioData->mBuffers[c];
            if (!buffer.mData || buffer.mDataByteSize < frames * 4) return kAudio_ParamError;
            auto* out = static_cast<float*>(buffer.mData);
            // Deinterleaves: with 2 channels the slice is L0 R0 L1 R1, so channel 1 takes
            // slice_[1] and slice_[3].
            for (std::uint32_t i = 0; i < frames; ++i) out[i] = slice_[i * channels + c];
        }
        return noErr;
    }

private:
    // Loop thread, lock held.
    static void onState(pa_stream* s, void* userdata) {
        auto* self = static_cast<PulseCaptureUnit*>(userdata);
        // Always wakes start()'s wait loop. A failure is reported only while started, and only
        // once, because started_ is cleared first.
        pa_threaded_mainloop_signal(self->impl_->loop, 0);
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (self->started_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
            self->started_ = false;
            if (self->failure_) self->failure_(statusOf(pa_context_errno(self->impl_->context)));
        }
    }

    static void onRead(pa_stream* s, std::size_t, void* userdata) {
        auto* self = static_cast<PulseCaptureUnit*>(userdata);
        const std::size_t frameBytes = std::size_t{4} * self->spec_.channels;
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // With no data left the loop returns without calling pa_stream_drop; any peek that did
            // return data is dropped below.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            const auto frames = static_cast<std::uint32_t>(bytes / frameBytes);
            // A null pointer with a nonzero size is a hole. Its frames go to the loss handler, but
            // they do not advance position_.
            if (!data) {
                if (self->loss_ && frames) self->loss_(frames); // a hole: audio the server could not give us
            } else {
                // Large reads go to the session in slices it can take, never dropped.
                for (std::uint32_t offset = 0; offset < frames;) {
                    // For example, 10,000 frames are delivered as 4,096, 4,096 and 1,808.
                    const std::uint32_t n = std::min(maxFramesPerSlice, frames - offset);
                    self->deliver(static_cast<const float*>(data) + std::size_t{offset} * self->spec_.channels, n);
                    offset += n;
                }
            }
            // Each successful peek must be followed by a drop, holes included, or the same data
            // would be peeked again.
            pa_stream_drop(s);
        }
    }

    // Exposes one slice for the length of a single callback. The callback gets bus 1 and no
    // buffers, and must call render to copy the audio out.
    void deliver(const float* interleaved, std::uint32_t frames) {
        slice_ = interleaved;
        sliceFrames_ = frames;
        AudioUnitRenderActionFlags flags = 0;
        AudioTimeStamp stamp;
        // The sample time counts the frames delivered since the unit was created, before this
        // slice.
        stamp.mSampleTime = static_cast<double>(position_);
        position_ += frames;
        if (callback_.inputProc) callback_.inputProc(callback_.inputProcRefCon, &flags, &stamp, 1, frames, nullptr);
        slice_ = nullptr;
    }

    std::shared_ptr<PulseAudioHardware::Impl> impl_;
    std::string sourceName_;
    AudioDeviceID device_ = 0;
    AudioStreamBasicDescription client_;
    pa_sample_spec spec_{};
    pa_stream* stream_ = nullptr;
    AURenderCallbackStruct callback_;
    std::function<void(std::uint32_t)> loss_;
    std::function<void(OSStatus)> failure_;
    bool started_ = false;
    const float* slice_ = nullptr;
    std::uint32_t sliceFrames_ = 0;
    // Frames delivered so far; it is never reset by stop or start.
    std::uint64_t position_ = 0;
};

} // namespace

// A failure to create or start the loop leaves loop null and ready false. Every query then returns
// nothing, and hasHALOutputComponent returns false.
PulseAudioHardware::PulseAudioHardware(std::optional<std::string> server) : impl_(std::make_shared<Impl>()) {
    impl_->server = std::move(server);
    impl_->loop = pa_threaded_mainloop_new();
    if (!impl_->loop) return;
    pa_threaded_mainloop_set_name(impl_->loop, "od-audio-pulse");
    if (pa_threaded_mainloop_start(impl_->loop) < 0) {
        pa_threaded_mainloop_free(impl_->loop);
        impl_->loop = nullptr;
        return;
    }
    Impl::Lock lock(impl_->loop);
    // A failed connect is not reported here. The object simply has no devices until a later
    // connect succeeds.
    impl_->connect();
}

PulseAudioHardware::~PulseAudioHardware() = default;

std::optional<AudioDeviceID> PulseAudioHardware::defaultInputDevice() {
    Impl::Lock lock(impl_->loop);
    if (!impl_->ready) return std::nullopt;
    // Searches by pulse name. A monitor named as default gives 0, as does a default missing from
    // the cache; nullopt means the server is unreachable.
    for (const auto& [index, d] : impl_->sources) {
        if (d.name == impl_->defaultSource) return d.monitor ? 0 : sourceDeviceID(index);
    }
    return AudioDeviceID{0};
}

std::optional<AudioDeviceID> PulseAudioHardware::defaultOutputDevice() {
    Impl::Lock lock(impl_->loop);
    if (!impl_->ready) return std::nullopt;
    for (const auto& [index, d] : impl_->sinks) {
        // Gives 0 when the default sink is not in the cache; nullopt only when not connected.
        if (d.name == impl_->defaultSink) return sinkDeviceID(index);
    }
    return AudioDeviceID{0};
}

std::optional<std::vector<AudioDeviceID>> PulseAudioHardware::devices() {
    Impl::Lock lock(impl_->loop);
    if (!impl_->ready) return std::nullopt;
    std::vector<AudioDeviceID> ids;
    // Sources come before sinks, each in ascending pulse index because the tables are ordered
    // maps.
    for (const auto& [index, d] : impl_->sources) {
        if (!d.monitor) ids.push_back(sourceDeviceID(index));
    }
    for (const auto& [index, d] : impl_->sinks) ids.push_back(sinkDeviceID(index));
    return ids;
}

std::optional<std::uint32_t> PulseAudioHardware::transportType(AudioDeviceID device) {
    Impl::Lock lock(impl_->loop);
    const auto* d = impl_->device(device);
    if (!d) return std::nullopt;
    return d->transport;
}

std::optional<std::vector<std::uint32_t>> PulseAudioHardware::inputStreamConfiguration(AudioDeviceID device) {
    Impl::Lock lock(impl_->loop);
    // A source is one input stream with its channel count. A sink has no input streams, and an
    // unknown id gives nothing.
    if (const auto* s = impl_->source(device)) return std::vector<std::uint32_t>{s->channels};
    if (impl_->sink(device)) return std::vector<std::uint32_t>{};
    return std::nullopt;
}

std::optional<double> PulseAudioHardware::nominalSampleRate(AudioDeviceID device) {
    Impl::Lock lock(impl_->loop);
    const auto* d = impl_->device(device);
    if (!d) return std::nullopt;
    return d->rate;
}

std::optional<std::string> PulseAudioHardware::stringProperty(AudioDeviceID device, AudioObjectPropertySelector selector) {
    Impl::Lock lock(impl_->loop);
    const auto* d = impl_->device(device);
    if (!d) return std::nullopt;
    // The name is the human-readable description and the UID is the pulse name. Other selectors
    // give nothing.
    if (selector == kAudioObjectPropertyName) return d->description;
    if (selector == kAudioDevicePropertyDeviceUID) return d->name;
    return std::nullopt;
}

OSStatus PulseAudioHardware::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 AudioObjectPropertyListenerBlock block,
                                                 AudioObjectPropertyListenerToken& token) {
    // Only the selector of the address is stored; its scope and element are not. Tokens start at 1
    // and only grow.
    if (!block) return kAudio_ParamError;
    std::lock_guard lock(impl_->listenerMutex);
    token = impl_->nextToken++;
    impl_->listeners[token] = Impl::Listener{object, address.mSelector, std::move(block)};
    return noErr;
}

OSStatus PulseAudioHardware::removePropertyListener(AudioObjectPropertyListenerToken token) {
    // The loop's lock first: blocks fire on the loop's thread under it, so none runs after this returns.
    Impl::Lock loopLock(impl_->loop);
    std::lock_guard lock(impl_->listenerMutex);
    // An unknown or already removed token gives kAudio_ParamError.
    return impl_->listeners.erase(token) ? noErr : kAudio_ParamError;
}

bool PulseAudioHardware::hasHALOutputComponent() {
    if (!impl_->loop) return false;
    Impl::Lock lock(impl_->loop);
    // Reconnects when not ready. The existing loop is reused and the cache is rebuilt from
    // scratch.
    return impl_->ready || impl_->connect();
}

OSStatus PulseAudioHardware::instantiateUnit(std::unique_ptr<AudioUnit>& out) {
    // The unit shares impl_, so the loop and the context stay alive as long as the unit does.
    out = std::make_unique<PulseCaptureUnit>(impl_);
    return noErr;
}

} // namespace coreaudio
