/*
 * Provides a sliding-window recognizer whose model pass is replaced by a script, plus helpers to
 * drive the sliding-window manager with it. Each pass records its inputs under the script's mutex
 * and returns the script's tokens, while the rest of the window handling is the real
 * AsrManagerWindowRecognizer's. The factory counts the recognizers it makes, cleanup counts
 * cleanups, and the accessors copy the records under the same mutex, so tests can read them while
 * windows run. Audio is streamed in small buffers, and updates are read with a timeout, so a
 * missing update comes back empty instead of waiting forever.
 */
#include "Support/ScriptedWindowRecognizer.hpp"

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace ondrel::test {
namespace {

using solvane::AsrManager;

class ScriptedWindowRecognizer final : public solvane::AsrManagerWindowRecognizer {
  public:
    ScriptedWindowRecognizer(const solvane::ASRConfig& config, std::shared_ptr<ScriptedWindowScript> script)
        : AsrManagerWindowRecognizer(AsrManager::make(config)), script_(std::move(script)) {}

    void loadModels(const solvane::AsrModels& models) override {
        // Throws before delegating, so the base loadModels never runs when a failure is scripted.
        if (script_->loadFailure) throw std::runtime_error(*script_->loadFailure);
        AsrManagerWindowRecognizer::loadModels(models);
    }
    // Does not call the base cleanup; it only counts calls, under the mutex because cleanup may
    // run on another thread.
    void cleanup() override {
        const std::lock_guard lock(script_->mutex);
        ++script_->cleaned;
    }

    solvane::WindowInferenceResult executeMLInferenceWithTimings(const std::vector<float>& padded,
                                                                 solvane::TdtDecoderState& decoderState,
                                                                 const solvane::WindowDecodeOptions& options,
                                                                 std::stop_token stop) override {
        ScriptedWindowPass pass;
        pass.paddedLength = static_cast<std::int64_t>(padded.size());
        pass.originalLength = options.originalLength.value_or(-1);
        pass.isLastChunk = options.isLastChunk;
        // With ramp audio sample i holds i + 1, so the first value minus 1 is the window's stream
        // position. A window starting at stream sample 16000 holds 16001 first; an empty window
        // records -1.
        pass.windowStart = padded.empty() ? -1 : static_cast<std::int64_t>(padded[0]) - 1;
        // Only non-zero samples count, which with ramp audio are exactly the real ones, since zero
        // padding is skipped.
        pass.realSamples = std::count_if(padded.begin(), padded.end(), [](float s) { return s != 0.0f; });
        // Records the address of the hidden-state array, so tests can tell whether passes share
        // one decoder state.
        pass.decoderState = decoderState.hiddenState.get();
        int index = 0;
        {
            const std::lock_guard lock(script_->mutex);
            index = static_cast<int>(script_->recorded.size());
            script_->recorded.push_back(pass);
        }
        // The answer runs outside the mutex, so a blocking answer stalls neither other passes nor
        // the accessors. Without an answer function the pass returns no tokens.
        const ScriptedWindowAnswer answer =
            script_->answer ? script_->answer(index, pass, stop) : ScriptedWindowAnswer{};
        solvane::WindowInferenceResult result;
        // Only tokens, frames and confidences are set; durations and the other result fields keep
        // their defaults.
        result.hypothesis.ySequence = answer.tokens;
        result.hypothesis.timestamps = answer.frames;
        result.hypothesis.tokenConfidences = answer.confidences;
        return result;
    }

  private:
    std::shared_ptr<ScriptedWindowScript> script_;
};

} // namespace

std::vector<ScriptedWindowPass> ScriptedWindowScript::passes() const {
    const std::lock_guard lock(mutex);
    return recorded;
}

int ScriptedWindowScript::recognizersMade() const {
    const std::lock_guard lock(mutex);
    return made;
}

int ScriptedWindowScript::cleanups() const {
    const std::lock_guard lock(mutex);
    return cleaned;
}

solvane::AsrVocabulary scriptedWindowVocabulary() {
    solvane::AsrVocabulary vocabulary;
    // Ids 1..999 map to the U+2581 marker, "w" and the number, so id 42 reads "▁w42"; id 0 has no
    // entry.
    for (std::int64_t id = 1; id < 1000; ++id)
        vocabulary[id] = "\u2581w" + std::to_string(id);
    return vocabulary;
}

solvane::SlidingWindowAsrManager::RecognizerFactory
scriptedWindowFactory(std::shared_ptr<ScriptedWindowScript> script) {
    // The lambda holds shared ownership of the script, so every recognizer it makes shares it.
    // `made` rises under the mutex once for each recognizer built.
    return [script](const solvane::ASRConfig& config) {
        {
            const std::lock_guard lock(script->mutex);
            ++script->made;
        }
        return std::make_unique<ScriptedWindowRecognizer>(config, script);
    };
}

solvane::AsrModels scriptedWindowModels() {
    solvane::AsrModels models;
    models.vocabulary = scriptedWindowVocabulary();
    return models;
}

std::vector<float> rampSamples(std::int64_t count) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        samples[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
    return samples;
}

void streamSamples(solvane::SlidingWindowAsrManager& manager, const std::vector<float>& samples) {
    // 320 samples at 16 kHz are 20 ms. The last buffer holds only the remainder: 1000 samples go
    // as 320, 320, 320, 40.
    constexpr std::size_t kBuffer = 320;
    const avf::AVAudioFormat format(16000.0, 1);
    for (std::size_t at = 0; at < samples.size(); at += kBuffer) {
        const std::size_t count = std::min(kBuffer, samples.size() - at);
        avf::AVAudioPCMBuffer buffer(format, static_cast<avf::AVAudioFrameCount>(count));
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), count, buffer.floatChannelData()[0]);
        buffer.setFrameLength(static_cast<avf::AVAudioFrameCount>(count));
        manager.streamAudio(buffer);
    }
}

std::optional<solvane::SlidingWindowTranscriptionUpdate>
nextUpdate(solvane::SlidingWindowUpdateStream& stream, std::chrono::milliseconds timeout) {
    // GCC 12 at -Og takes std::stop_source's constructor, which hands the object to its own state, for a read
    // of an uninitialised object.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::stop_source expired;
#pragma GCC diagnostic pop
    // The timer waits until the timeout or until it is cancelled, since the predicate is always
    // false. Only on timeout does it stop `expired`, which makes stream.next return without an
    // update.
    std::jthread timer([&expired, timeout](std::stop_token cancelled) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait_for(lock, cancelled, timeout, [] { return false; });
        if (!cancelled.stop_requested()) expired.request_stop();
    });
    auto update = stream.next(expired.get_token());
    // Cancelling the timer once next returns lets the jthread join at once instead of waiting out
    // the whole timeout.
    timer.request_stop();
    return update;
}

} // namespace ondrel::test
