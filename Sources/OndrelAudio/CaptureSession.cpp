/*
 * Builds and runs one input-only capture. make enables input bus 1 and disables output bus 0,
 * binds the device, reads its format and asks for float32 non-interleaved data at the hardware
 * rate. It then sizes one buffer region per channel to the maximum slice, creates a
 * SampleConverter to mono at targetSampleRate, and registers the input callback and loss handler
 * before initialising the unit. On the audio thread, render pulls each slice into hwBuffer_,
 * converts it and pushes the result to the sink. Every slice that is not delivered is counted
 * through noteLost, in output samples.
 */
#include "OndrelAudio/CaptureSession.hpp"

#include "OndrelAudio/FrameSink.hpp"
#include "OndrelAudio/HelperLog.hpp"
#include "OndrelAudio/SampleConverter.hpp"

#include <cmath>

namespace ondrelaudio {

using namespace coreaudio;

// Read only by make. A session keeps the ratio_ it was built with, so a later change affects only
// sessions built afterwards.
double targetSampleRate = 16000.0;

namespace {

// Used when the unit cannot report a maximum slice size or reports zero.
constexpr std::uint32_t defaultMaxFramesPerSlice = 4096;
// Extra output floats reserved beyond ratio × frames for each converted slice.
constexpr std::uint32_t outputMargin = 64;

// Trampoline from the C callback to the session registered as refCon. The unit's buffer list is
// ignored because render supplies rawList_ itself.
OSStatus captureInputCallback(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp,
                              std::uint32_t bus, std::uint32_t frames, AudioBufferList*) {
    return static_cast<CaptureSession*>(refCon)->render(flags, timeStamp, bus, frames);
}

} // namespace

void auCheck(OSStatus status, std::string_view step) {
    if (status == noErr) return;
    throw CaptureFailure(std::string(step) + " failed (OSStatus " + std::to_string(status) + ")");
}

std::unique_ptr<CaptureSession> CaptureSession::make(AudioHardware& hardware, AudioDeviceID device, FrameSink& sink) {
    if (!hardware.hasHALOutputComponent()) throw CaptureFailure("HAL output component unavailable");
    std::unique_ptr<AudioUnit> unit;
    auCheck(hardware.instantiateUnit(unit), "instantiate unit");
    if (!unit) throw CaptureFailure("null audio unit");
    // From here on the unit is disposed of when a step throws (unique_ptr).
    auCheck(unit->setEnableIO(kAudioUnitScope_Input, 1, 1), "enable input bus");
    auCheck(unit->setEnableIO(kAudioUnitScope_Output, 0, 0), "disable output bus");
    auCheck(unit->setCurrentDevice(device), "bind capture device");
    AudioStreamBasicDescription device_format;
    auCheck(unit->getStreamFormat(kAudioUnitScope_Input, 1, device_format), "read hardware format");
    // Writing !(rate > 0) rejects a NaN rate as well as a zero or negative one.
    if (!(device_format.mSampleRate > 0) || device_format.mChannelsPerFrame == 0) {
        throw CaptureFailure("no usable input format on device");
    }
    const double rate = device_format.mSampleRate;
    const std::uint32_t channels = device_format.mChannelsPerFrame;
    if (!std::isfinite(rate) || channels > 64) throw CaptureFailure("unsupported hardware format " + formatDecimal(rate) + "Hz");
    const auto hwFormat = makeFloat32NonInterleaved(rate, channels);
    // The output scope of input bus 1 is the format the unit renders into hwBuffer_.
    auCheck(unit->setStreamFormat(kAudioUnitScope_Output, 1, hwFormat), "set client format");
    std::uint32_t maxFrames = 0;
    if (unit->getMaximumFramesPerSlice(maxFrames) != noErr || maxFrames == 0) maxFrames = defaultMaxFramesPerSlice;

    // The unit is moved into the session only at the end, so an earlier throw disposes of it
    // through the local unique_ptr.
    std::unique_ptr<CaptureSession> session(new CaptureSession());
    session->targetFormat_ = makeFloat32NonInterleaved(targetSampleRate, 1);
    try {
        session->converter_ = std::make_unique<SampleConverter>(rate, channels, targetSampleRate, maxFrames);
    } catch (const std::exception&) {
        throw CaptureFailure("converter unavailable for " + formatDecimal(rate) + "Hz");
    }
    try {
        // Channel c occupies floats [c·maxFrames, (c+1)·maxFrames). For example, 4096 frames and 2
        // channels give 8192 floats, with channel 1 starting at 4096.
        session->hwBuffer_.assign(static_cast<std::size_t>(maxFrames) * channels, 0.0f);
        session->rawBuffers_.resize(channels);
        session->channelPointers_.resize(channels);
    } catch (const std::bad_alloc&) {
        throw CaptureFailure("could not allocate capture buffer");
    }
    session->capacity_ = maxFrames;
    session->sink_ = &sink;
    session->hwFormat_ = hwFormat;
    session->channels_ = channels;
    session->ratio_ = targetSampleRate / rate;
    session->rawList_.mNumberBuffers = channels;
    // rawBuffers_ is never resized after this, so the pointer held by rawList_ stays valid for the
    // session's life.
    session->rawList_.mBuffers = session->rawBuffers_.data();
    for (std::uint32_t c = 0; c < channels; ++c) {
        session->channelPointers_[c] = session->hwBuffer_.data() + static_cast<std::size_t>(c) * maxFrames;
    }
    session->unit_ = std::move(unit);
    // The raw pointer goes to the unit's loss handler and input callback. The unit is owned by
    // this session and is disposed of in its destructor.
    CaptureSession* raw = session.get();
    session->unit_->setLossHandler([raw](std::uint32_t frames) { raw->noteLost(frames); });
    auCheck(session->unit_->setInputCallback(AURenderCallbackStruct{&captureInputCallback, raw}), "set input callback");
    // The unit is initialised but not started; the controller starts it.
    auCheck(session->unit_->initialize(), "initialise unit");
    return session;
}

CaptureSession::~CaptureSession() {
    if (!unit_) return;
    if (running_) unit_->stop();
    running_ = false;
    unit_->uninitialize();
    unit_.reset();
}

void CaptureSession::noteLost(std::uint32_t frames) {
    // Lost frames are at the hardware rate and are scaled to output samples. For example, 512
    // frames at 48 kHz with ratio 1/3 give llround(170.67) = 171.
    sink_->noteLostSamples(static_cast<std::int64_t>(std::llround(frames * ratio_)));
}

OSStatus CaptureSession::render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp, std::uint32_t bus,
                                std::uint32_t frameCount) {
    // A slice larger than the buffer is counted as lost without rendering. The callback still
    // returns noErr.
    if (frameCount > capacity_) {
        noteLost(frameCount);
        return noErr;
    }
    for (std::uint32_t c = 0; c < channels_; ++c) {
        // Each buffer is one channel's region, frameCount × 4 bytes of float.
        rawBuffers_[c] = AudioBuffer{1, frameCount * 4u, hwBuffer_.data() + static_cast<std::size_t>(c) * capacity_};
    }
    // A render error is counted as lost and passed back to the unit as the callback's status.
    if (const OSStatus status = unit_->render(flags, timeStamp, bus, frameCount, &rawList_); status != noErr) {
        noteLost(frameCount);
        return status;
    }
    std::vector<float> chunk;
    // For example, 512 frames at ratio 1/3 give 170 + 64 = 234 reserved floats.
    const auto capacity = static_cast<std::size_t>(ratio_ * frameCount) + outputMargin;
    try {
        // This allocates on the audio thread. If allocation fails, the slice is counted as lost
        // instead of letting the exception leave the callback.
        chunk.reserve(capacity);
    } catch (const std::bad_alloc&) {
        noteLost(frameCount);
        return noErr;
    }
    if (!converter_->convert(channelPointers_.data(), frameCount, capacity, chunk)) {
        noteLost(frameCount);
        return noErr;
    }
    // A slice that converts to no samples is not pushed.
    if (!chunk.empty()) sink_->pushAudio(std::move(chunk));
    return noErr;
}

} // namespace ondrelaudio
