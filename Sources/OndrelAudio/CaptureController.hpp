// Keeps exactly one capture session running on the right input device: builds it at start-up, rebuilds
// it when the default devices or the device's format change or the device or stream is lost, and
// retries failed builds with a growing back-off (0.5, 1, 2, 4, then 5 s). Every outcome is reported as a
// status event and a standard-error line.
//
// All state lives on the control queue: start() and requestRestart() hop onto it; device listeners only
// emit events and request restarts.
#pragma once

#include "OndrelAudio/DispatchQueue.hpp"
#include "Platform/CoreAudio/AudioHardware.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondrelaudio {

class CaptureSession;
class FrameSink;

class CaptureController : public std::enable_shared_from_this<CaptureController> {
public:
    // Restart reasons of the status events.
    static constexpr const char* reasonStartup = "startup";
    static constexpr const char* reasonRetry = "retry";
    static constexpr const char* reasonDefaultInput = "default_input_changed";
    static constexpr const char* reasonDefaultOutput = "default_output_changed";
    static constexpr const char* reasonFormat = "device_format_change";
    static constexpr const char* reasonDeviceLost = "device_lost";
    static constexpr const char* reasonStreamFailed = "stream_failed";

    static std::shared_ptr<CaptureController> create(FrameSink& sink, coreaudio::AudioHardware& hardware,
                                                     DispatchQueue& queue);
    ~CaptureController();

    // Schedules the first build ("startup") and returns.
    void start();
    // From any thread: one rebuild 0.3 s after the last of a burst of requests, with its reason.
    void requestRestart(std::string reason);
    // The default-device listeners' reactions (run on the listener queue).
    void defaultInputChanged();
    void defaultOutputChanged();
    // Tears down the session and listeners and drops any pending rebuild; runs on the queue and waits.
    void shutdown();

    // For tests; read on the queue.
    std::int64_t restarts() const { return restarts_; }
    std::int64_t consecutiveFailures() const { return consecutiveFailures_; }
    bool hasSession() const { return session_ != nullptr; }

private:
    CaptureController(FrameSink& sink, coreaudio::AudioHardware& hardware, DispatchQueue& queue);
    void rebuild(const std::string& reason);
    void scheduleRetry();
    void schedule(DispatchQueue::Duration delay, std::string reason);
    void teardown();
    void listenOnDevice(coreaudio::AudioDeviceID device);

    DispatchQueue& queue_;
    FrameSink& sink_;
    coreaudio::AudioHardware& hardware_;
    std::unique_ptr<CaptureSession> session_;
    std::vector<coreaudio::AudioObjectPropertyListenerToken> deviceListeners_;
    std::optional<coreaudio::AudioDeviceID> listenedDevice_;
    std::shared_ptr<DispatchWorkItem> pendingRestart_;
    std::int64_t restarts_ = 0;
    std::int64_t consecutiveFailures_ = 0;
    bool started_ = false;
};

} // namespace ondrelaudio
