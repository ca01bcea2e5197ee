#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkDecoding.hpp"

#include <algorithm>

namespace solvane {

std::vector<TimedToken> decodeChunkTask(AsrChunkWorker& worker, const ChunkTask& task, std::vector<float>& window,
                                        std::stop_token stop) {
    TdtDecoderState state = TdtDecoderState::make(task.decoderLayers);
    state.reset();
    const std::int64_t length = task.sampleCount;
    if (length <= 0 || task.source == nullptr) return {};
    window.resize(static_cast<std::size_t>(std::max(length, task.maxModelSamples)));
    // What copySamples copies (a start before the first sample reads from the first), so that all after it is zeroed.
    const std::int64_t read =
        std::clamp<std::int64_t>(task.source->sampleCount() - std::max<std::int64_t>(task.globalStart, 0), 0, length);
    task.source->copySamples(window.data(), task.globalStart, read);
    std::fill(window.begin() + read, window.end(), 0.0f);
    const WindowDecodeOptions options{
        .originalLength = static_cast<int>(length),
        .actualAudioFrames = static_cast<int>((length - task.contextSamples + 1279) / 1280),
        .contextFrameAdjustment = static_cast<int>(task.contextSamples / 1280),
        .isLastChunk = task.isLastChunk,
        .globalFrameOffset = static_cast<int>(task.globalStart / 1280),
        .language = task.language,
        .emitTokensAfterGlobalFrame = task.emitAfterFrame,
        .initialTimeIndexOverride = task.emitAfterFrame ? std::optional<int>(0) : std::nullopt};
    const WindowInferenceResult result = worker.executeMLInferenceWithTimings(window, state, options, std::move(stop));
    const TdtHypothesis& h = result.hypothesis;
    if (h.ySequence.empty() || result.encoderSequenceLength == 0) return {};
    if (h.timestamps.size() != h.ySequence.size() || h.tokenConfidences.size() != h.ySequence.size())
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    const bool durationsMatch = h.tokenDurations.size() == h.ySequence.size();
    std::vector<TimedToken> tokens;
    tokens.reserve(h.ySequence.size());
    for (std::size_t i = 0; i < h.ySequence.size(); ++i)
        tokens.push_back({h.ySequence[i], h.timestamps[i], h.tokenConfidences[i],
                          durationsMatch ? h.tokenDurations[i] : 0});
    return tokens;
}

} // namespace solvane
