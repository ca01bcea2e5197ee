// One live capture from one input device: an input-only capture unit bound to the device whose input
// callback renders each slice, converts it to 16 kHz mono float and pushes it into the frame sink. The
// controller starts, stops and discards sessions; a session never restarts itself.
#pragma once

#include "Platform/CoreAudio/AudioHardware.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ondrelaudio {

class FrameSink;
class SampleConverter;

// The error of a failed capture build; its text is what "engine_failed" reports.
class CaptureFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Nothing for status 0; otherwise throws CaptureFailure "<step> failed (OSStatus <status>)".
void auCheck(coreaudio::OSStatus status, std::string_view step);

// The output rate of the helper (16,000), set once at start-up.
extern double targetSampleRate;

class CaptureSession {
public:
    // An initialised, not yet started session on `device`. Throws CaptureFailure.
    static std::unique_ptr<CaptureSession> make(coreaudio::AudioHardware& hardware, coreaudio::AudioDeviceID device,
                                                FrameSink& sink);
    // Stops the unit if running, uninitialises and disposes of it, frees the buffer list.
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    coreaudio::AudioUnit& unit() { return *unit_; }
    double hwSampleRate() const { return hwFormat_.mSampleRate; }
    std::uint32_t channels() const { return channels_; }
    double ratio() const { return ratio_; }
    bool running() const { return running_; }
    void setRunning(bool running) { running_ = running; }

    // Audio thread, once per slice.
    coreaudio::OSStatus render(coreaudio::AudioUnitRenderActionFlags* flags, const coreaudio::AudioTimeStamp* timeStamp,
                               std::uint32_t bus, std::uint32_t frameCount);

private:
    CaptureSession() = default;
    void noteLost(std::uint32_t frames);

    std::unique_ptr<coreaudio::AudioUnit> unit_;
    FrameSink* sink_ = nullptr;
    std::unique_ptr<SampleConverter> converter_;
    coreaudio::AudioStreamBasicDescription hwFormat_;
    coreaudio::AudioStreamBasicDescription targetFormat_;
    std::vector<float> hwBuffer_; // channel after channel, `capacity_` frames each
    std::uint32_t capacity_ = 0;
    std::vector<coreaudio::AudioBuffer> rawBuffers_;
    coreaudio::AudioBufferList rawList_;
    std::vector<const float*> channelPointers_;
    std::uint32_t channels_ = 0;
    double ratio_ = 1.0;
    bool running_ = false;
};

} // namespace ondrelaudio
