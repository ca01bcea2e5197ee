// Streaming events: the same hysteresis as the offline segmentation, one chunk at a time, with the state in
// the caller's hands. No maximum region length and no minimum speech length here.
#include "Solvane/VAD/VadManager.hpp"

#include <algorithm>
#include <cmath>

namespace solvane {
namespace {

// The sample index is rounded to timeResolution decimals of a second. With resolution 1, a time of
// 1.2345 s becomes round(12.345) / 10 = 1.2.
std::optional<double> eventTime(std::int64_t sampleIndex, bool returnSeconds, int timeResolution) {
    if (!returnSeconds) return std::nullopt;
    const double scale = std::pow(10.0, timeResolution);
    return std::round(static_cast<double>(sampleIndex) / VadManager::sampleRate * scale) / scale;
}

} // namespace

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    // The lock covers both scoring the chunk and reading config_.defaultThreshold.
    std::lock_guard lock(mutex_);
    VadResult scored = processChunkLocked(chunk, state.modelState);
    const float p = scored.probability;
    const auto n = static_cast<std::int64_t>(chunk.size());
    // This is the stream index just past this chunk; earlier chunks make up processedSamples.
    const std::int64_t chunkEnd = state.processedSamples + n;
    const auto [entry, exit] = config.thresholds(config_.defaultThreshold);
    // Padding and minimum silence are truncated to whole samples.
    const auto pad = static_cast<std::int64_t>(config.speechPadding() * sampleRate);
    const auto minSilence = static_cast<std::int64_t>(config.minSilenceDuration() * sampleRate);

    VadStreamResult result;
    result.probability = p;
    // The flags are copied over so that a chunk that fires no event leaves them as they were. A
    // probability between exit and entry touches neither flag, so a running silence keeps
    // counting.
    result.state.triggered = state.triggered;
    result.state.tempEndSample = state.tempEndSample;
    const auto emit = [&](VadStreamEvent::Kind kind, std::int64_t sampleIndex) {
        result.event =
            VadStreamEvent{kind, sampleIndex, eventTime(sampleIndex, returnSeconds, timeResolution)};
    };
    if (p >= entry) {
        if (!state.triggered) {
            // The start is this chunk's first sample minus the padding, clamped at 0. For example,
            // processedSamples 3200, n 512 and pad 1600 give 3712 - 1600 - 512 = 1600.
            emit(VadStreamEvent::Kind::speechStart, std::max<std::int64_t>(chunkEnd - pad - n, 0));
            result.state.triggered = true;
        }
        // Any speech at or above the entry cancels a silence that has started.
        result.state.tempEndSample.reset();
    } else if (p < exit && state.triggered) {
        // The first quiet chunk records its own end, so it closes the region at once only when
        // minSilence is 0.
        const std::int64_t silenceFrom = state.tempEndSample.value_or(chunkEnd);
        if (chunkEnd - silenceFrom >= minSilence) {
            // When chunks are of equal length, silenceFrom - n is the start of the first quiet
            // chunk. The end falls the padding after it, clamped at 0.
            emit(VadStreamEvent::Kind::speechEnd, std::max<std::int64_t>(silenceFrom + pad - n, 0));
            result.state.triggered = false;
            result.state.tempEndSample.reset();
        } else {
            // The end of the first quiet chunk is kept, so later quiet chunks measure the silence
            // from there.
            result.state.tempEndSample = silenceFrom;
        }
    }
    // The model state moves on from the caller's state, never from stored state.
    result.state.modelState = std::move(scored.outputState);
    result.state.processedSamples = chunkEnd;
    return result;
}

std::optional<VadStreamEvent> VadManager::finishStream(const VadStreamState& state, bool returnSeconds,
                                                       int timeResolution) {
    // Only an open region is closed here. Its end is the last sample seen, with no padding and no
    // model call.
    if (!state.triggered) return std::nullopt;
    return VadStreamEvent{VadStreamEvent::Kind::speechEnd, state.processedSamples,
                          eventTime(state.processedSamples, returnSeconds, timeResolution)};
}

} // namespace solvane
