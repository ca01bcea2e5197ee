#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkDecoding.hpp"

namespace solvane {

std::vector<TimedToken> decodeChunkTask(AsrChunkWorker& worker, const ChunkTask& task, std::stop_token stop) {
    TdtDecoderState state = TdtDecoderState::make(task.decoderLayers);
    state.reset();
    if (task.samples.empty()) return {};
    std::vector<float> window = task.samples;
    if (static_cast<std::int64_t>(window.size()) < task.maxModelSamples)
        window.resize(static_cast<std::size_t>(task.maxModelSamples), 0.0f);
    const auto length = static_cast<std::int64_t>(task.samples.size());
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
