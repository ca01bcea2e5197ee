/*
 * Answers each window call of the chunked recognizer from a shared script instead of a model. A
 * call is recorded under the script's mutex, and the frames the window decodes are looked up by
 * global frame in the script's token map. An optional hook may then change, block or fail the
 * answer. Busy counters on each worker and an active counter on the script record peak
 * concurrency. The host forwards its own calls to its built-in worker 0 and makes workers 1, 2,
 * ... that share the same script.
 */
#include "Support/ScriptedChunkWorker.hpp"

#include <algorithm>

namespace ondrel::test {

namespace {

// Lock-free maximum: compare_exchange_weak reloads `seen` on failure, so the loop retries only
// while value is still larger. Spurious failures just loop again.
void raiseMax(std::atomic<int>& max, int value) {
    int seen = max.load();
    while (value > seen && !max.compare_exchange_weak(seen, value)) {
    }
}

} // namespace

solvane::WindowInferenceResult ScriptedChunkWorker::executeMLInferenceWithTimings(
    const std::vector<float>& audioSamples, solvane::TdtDecoderState& decoderState,
    const solvane::WindowDecodeOptions& options, std::stop_token stop) {
    // Both counters rise before any work, so overlapping calls show in maxBusy and maxActive.
    // `leave` lowers them on every exit.
    raiseMax(maxBusy, ++busy);
    raiseMax(script->maxActive, ++script->active);
    ScriptedWindowCall call{index, audioSamples.size(), audioSamples, options, decoderState.hiddenState->shape()};
    int number = 0;
    {
        const std::lock_guard lock(script->mutex);
        number = static_cast<int>(script->calls.size());
        script->calls.push_back(call);
    }
    // Encoder frames are ceil(samples / 1280): 1281 real samples give 2 frames. actualAudioFrames
    // can only shorten this, never lengthen it.
    const int realSamples = options.originalLength.value_or(static_cast<int>(audioSamples.size()));
    const int encoderLength = (realSamples + 1279) / 1280;
    const int length = std::min(options.actualAudioFrames.value_or(encoderLength), encoderLength);
    // Frames before start (the override, else the context adjustment) are never looked at. A frame
    // emits only if the script names it and it is at or after emitTokensAfterGlobalFrame.
    const int start = options.initialTimeIndexOverride.value_or(options.contextFrameAdjustment);
    solvane::TdtHypothesis hypothesis;
    for (int t = start; t < length; ++t) {
        const int frame = options.globalFrameOffset + t;
        if (options.emitTokensAfterGlobalFrame && frame < *options.emitTokensAfterGlobalFrame) continue;
        const auto token = script->tokens.find(frame);
        if (token == script->tokens.end()) continue;
        hypothesis.ySequence.push_back(token->second.id);
        hypothesis.timestamps.push_back(frame);
        hypothesis.tokenConfidences.push_back(token->second.confidence);
        hypothesis.tokenDurations.push_back(token->second.duration);
    }
    const auto leave = [&] {
        --script->active;
        --busy;
    };
    // The hook may throw to fail the call. The counters are lowered before the rethrow, so later
    // calls see correct concurrency counts.
    try {
        if (script->onCall) script->onCall(number, call, hypothesis, stop);
    } catch (...) {
        leave();
        throw;
    }
    leave();
    return {std::move(hypothesis), encoderLength};
}

ScriptedChunkHost::ScriptedChunkHost(std::shared_ptr<ScriptedChunkScript> script, solvane::ASRConfig config,
                                     std::optional<solvane::AsrModelVersion> version,
                                     solvane::AsrVocabulary vocabulary)
    : script(script), config(std::move(config)), version(version), vocabulary(std::move(vocabulary)),
      self(script, 0) {}

std::optional<std::vector<std::shared_ptr<solvane::AsrChunkWorker>>> ScriptedChunkHost::makeWorkers(int count) {
    if (!version) return std::nullopt;
    std::vector<std::shared_ptr<solvane::AsrChunkWorker>> workers;
    for (int i = 0; i < count; ++i) {
        // Numbering continues across calls: two calls of makeWorkers(2) make workers 1, 2, 3 and
        // 4, and `made` keeps all of them.
        made.push_back(std::make_shared<ScriptedChunkWorker>(script, static_cast<int>(made.size()) + 1));
        workers.push_back(made.back());
    }
    return workers;
}

} // namespace ondrel::test
