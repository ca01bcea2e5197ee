/*
 * Keeps the capture session matched to the right input device by running every state change on the
 * control queue. start and requestRestart hop onto that queue, and schedule keeps one pending
 * rebuild item there. rebuild tears down the old session and listeners, picks the override or the
 * default input, builds and starts a CaptureSession, and registers stream-failure and
 * device-property callbacks that feed back into requestRestart. A failed build reports
 * "engine_failed" and goes through scheduleRetry, which calls schedule with a growing delay.
 */
#include "OndrelAudio/CaptureController.hpp"

#include "OndrelAudio/CaptureSession.hpp"
#include "OndrelAudio/DefaultInput.hpp"
#include "OndrelAudio/FrameSink.hpp"
#include "OndrelAudio/HelperLog.hpp"
#include "OndrelAudio/InputSelection.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace ondrelaudio {

using namespace coreaudio;

namespace {
constexpr double restartDelay = 0.3;
constexpr const char* overrideValue = "bluetooth_output_conflict";
} // namespace

// The constructor is private, so this uses new rather than make_shared. The controller must be
// owned by a shared_ptr because start, requestRestart, schedule, shutdown and rebuild all call
// shared_from_this.
std::shared_ptr<CaptureController> CaptureController::create(FrameSink& sink, AudioHardware& hardware,
                                                             DispatchQueue& queue) {
    return std::shared_ptr<CaptureController>(new CaptureController(sink, hardware, queue));
}

CaptureController::CaptureController(FrameSink& sink, AudioHardware& hardware, DispatchQueue& queue)
    : queue_(queue), sink_(sink), hardware_(hardware) {}

CaptureController::~CaptureController() { teardown(); }

void CaptureController::start() {
    // The strong capture keeps the controller alive until the queued rebuild has run.
    auto self = shared_from_this();
    queue_.async([self] { self->rebuild(reasonStartup); });
}

void CaptureController::requestRestart(std::string reason) {
    auto self = shared_from_this();
    // Each request in a burst replaces the previous pending one. For example, three requests at
    // 0.0, 0.1 and 0.2 s give a single rebuild at 0.5 s, with the last request's reason.
    queue_.async([self, reason = std::move(reason)] { self->schedule(seconds(restartDelay), reason); });
}

// On the queue: replaces any pending rebuild, so at most one future rebuild is ever scheduled.
void CaptureController::schedule(DispatchQueue::Duration delay, std::string reason) {
    // The cancelled item may stay queued, but its perform does nothing.
    if (pendingRestart_) pendingRestart_->cancel();
    auto self = shared_from_this();
    pendingRestart_ = std::make_shared<DispatchWorkItem>([self, reason = std::move(reason)] {
        // The item's lambda holds self, and pendingRestart_ holds the item, so resetting here
        // breaks that reference cycle. It also leaves the field free for the schedule call that
        // scheduleRetry may make inside rebuild.
        self->pendingRestart_.reset();
        self->rebuild(reason);
    });
    queue_.asyncAfter(delay, pendingRestart_);
}

void CaptureController::defaultInputChanged() {
    // The device is read when the notification arrives, so the status names the new default input
    // at once. The rebuild itself waits for the restart delay.
    const auto description = DefaultInput::describe(hardware_);
    sink_.emitStatus(nlohmann::json{{"event", "device_changed"}, {"device", description.name}, {"uid", description.uid}});
    requestRestart(reasonDefaultInput);
}

void CaptureController::defaultOutputChanged() { requestRestart(reasonDefaultOutput); }

void CaptureController::shutdown() {
    auto self = shared_from_this();
    // This waits for the queue, so it must not be called from the queue itself. Cancelling and
    // then resetting drops any pending rebuild and the strong self it holds.
    queue_.sync([self] {
        if (self->pendingRestart_) self->pendingRestart_->cancel();
        self->pendingRestart_.reset();
        self->teardown();
    });
}

void CaptureController::teardown() {
    // Only tokens from successful registrations are stored, so only those are removed. Clearing
    // the containers makes a second teardown do nothing.
    for (auto token : deviceListeners_) hardware_.removePropertyListener(token);
    deviceListeners_.clear();
    listenedDevice_.reset();
    session_.reset(); // stops, uninitialises and disposes of the unit
}

void CaptureController::listenOnDevice(AudioDeviceID device) {
    // The listeners capture only a weak pointer, so registrations never keep the controller alive.
    // A notification after the controller is gone does nothing.
    std::weak_ptr<CaptureController> weak = shared_from_this();
    auto on = [&](AudioObjectPropertySelector selector, const char* reason) {
        AudioObjectPropertyListenerToken token = 0;
        const OSStatus status = hardware_.addPropertyListener(
            device, AudioObjectPropertyAddress{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
            [weak, reason] {
                if (auto self = weak.lock()) self->requestRestart(reason);
            },
            token);
        // A failed registration is silent: capture runs on without it.
        if (status == noErr) deviceListeners_.push_back(token);
    };
    on(kAudioDevicePropertyNominalSampleRate, reasonFormat);
    on(kAudioDevicePropertyDeviceIsAlive, reasonDeviceLost);
    // The device is recorded only when at least one of the two listeners was registered.
    if (!deviceListeners_.empty()) listenedDevice_ = device;
}

void CaptureController::rebuild(const std::string& reason) {
    teardown();

    // An override device, when there is one, wins over the default input and adds "inputOverride"
    // to the ready event.
    std::optional<AudioDeviceID> device = InputSelection::overrideDeviceID(hardware_);
    const bool overridden = device.has_value();
    if (!device) {
        device = hardware_.defaultInputDevice();
        // A device id of 0 counts as no device, like an empty result.
        if (!device || *device == 0) {
            sink_.emitStatus(nlohmann::json{{"event", "engine_failed"}, {"error", "no usable input device"}, {"reason", reason}});
            scheduleRetry();
            return;
        }
    }

    std::unique_ptr<CaptureSession> session;
    try {
        // Only CaptureFailure is caught here. On a failure the half-built session is destroyed
        // before the status is sent and the retry is scheduled.
        session = CaptureSession::make(hardware_, *device, sink_);
        auCheck(session->unit().start(), "start unit");
    } catch (const CaptureFailure& failure) {
        session.reset();
        sink_.emitStatus(nlohmann::json{{"event", "engine_failed"}, {"error", failure.what()}, {"reason", reason}});
        scheduleRetry();
        return;
    }
    // This is marked only after start has succeeded, so the session's destructor stops only a unit
    // that was actually started.
    session->setRunning(true);
    std::weak_ptr<CaptureController> weak = shared_from_this();
    session->unit().setFailureHandler([weak](OSStatus) {
        if (auto self = weak.lock()) self->requestRestart(reasonStreamFailed);
    });
    // The rate is read before the move, because session is empty afterwards.
    const double hwRate = session->hwSampleRate();
    session_ = std::move(session);
    // Failures are reset only after a successful build, so the next failure's back-off starts
    // again at 0.5 s.
    consecutiveFailures_ = 0;

    listenOnDevice(*device);

    const std::string name = DefaultInput::stringProperty(hardware_, *device, kAudioObjectPropertyName).value_or("");
    const std::string uid = DefaultInput::stringProperty(hardware_, *device, kAudioDevicePropertyDeviceUID).value_or("");
    // "restarts" is reported before it is incremented. The first build sends "ready" with 0, the
    // next sends "engine_restarted" with 0 and then counts 1, and the one after that reports 1.
    nlohmann::json event{{"event", started_ ? "engine_restarted" : "ready"},
                         {"reason", reason},
                         {"device", name},
                         {"uid", uid},
                         {"hwRate", hwRate},
                         {"restarts", restarts_}};
    if (overridden) event["inputOverride"] = overrideValue;
    sink_.emitStatus(event);
    if (started_) ++restarts_;
    started_ = true;

    std::string line = "capturing from '" + name + "' at " + formatDecimal(hwRate) + "Hz (" + reason + ")";
    if (overridden) line += " [wired override: Bluetooth playback in use]";
    logLine(line);
}

void CaptureController::scheduleRetry() {
    // n is the failure count before this failure. The delay is 0.5·2^n capped at 5 s, which gives
    // 0.5, 1, 2, 4, 5, 5, … for n = 0, 1, 2, 3, 4, 5. Clamping n to 16 keeps the power small
    // however long the failures go on.
    const std::int64_t n = consecutiveFailures_++;
    const double delay = std::min(0.5 * std::pow(2.0, static_cast<double>(std::min<std::int64_t>(n, 16))), 5.0);
    logLine("engine start failed; retrying in " + formatDecimal(delay) + "s");
    schedule(seconds(delay), reasonRetry);
}

} // namespace ondrelaudio
