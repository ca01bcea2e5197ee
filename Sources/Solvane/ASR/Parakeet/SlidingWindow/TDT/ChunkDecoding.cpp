/*
 * Decodes chunk tasks on an AsrChunkWorker and turns each hypothesis into timed tokens.
 * prepareChunk gives every chunk a fresh decoder state, reads its samples into the caller's window
 * buffer, zero-pads the buffer and places the chunk on the global time line at 1,280 samples per
 * frame. timedTokens checks that the hypothesis arrays line up and zips them into TimedToken
 * values. decodeChunkTask runs one task; decodeChunkTasks sends all tasks that have samples in a
 * single executeMLInferencesTogether call and maps each result back to its task's index.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkDecoding.hpp"

#include <algorithm>

namespace solvane {

namespace {

// A chunk's decoder state and model window (its samples read into `window`, zeros after them), and the
// options that place it on the global time line.
struct PreparedChunk {
    TdtDecoderState state;
    WindowDecodeOptions options;
};

PreparedChunk prepareChunk(const ChunkTask& task, std::vector<float>& window) {
    PreparedChunk chunk{TdtDecoderState::make(task.decoderLayers), {}};
    chunk.state.reset();
    const std::int64_t length = task.sampleCount;
    // The window is resized to exactly max(sampleCount, maxModelSamples). For example, a
    // 100,000-sample last chunk still gets a 240,000-float window, and its last 140,000 entries
    // are zeroed below.
    window.resize(static_cast<std::size_t>(std::max(length, task.maxModelSamples)));
    // What copySamples copies (a start before the first sample reads from the first), so that all after it is zeroed.
    const std::int64_t read =
        std::clamp<std::int64_t>(task.source->sampleCount() - std::max<std::int64_t>(task.globalStart, 0), 0, length);
    // Example: a source of 1,000,000 samples, globalStart 900,000 and length 239,360 give read =
    // 100,000. The remaining 139,360 chunk samples and the padding become zeros.
    task.source->copySamples(window.data(), task.globalStart, read);
    std::fill(window.begin() + read, window.end(), 0.0f);
    // Frame fields use 1,280 samples per frame. actualAudioFrames rounds up and the other fields
    // round down. For example, length 239,360 with 1,280 context samples gives (238,080 + 1,279) /
    // 1,280 = 186 frames and a context adjustment of 1. The time index restarts at 0 only for
    // warm-up decodes.
    chunk.options = WindowDecodeOptions{
        .originalLength = static_cast<int>(length),
        .actualAudioFrames = static_cast<int>((length - task.contextSamples + 1279) / 1280),
        .contextFrameAdjustment = static_cast<int>(task.contextSamples / 1280),
        .isLastChunk = task.isLastChunk,
        .globalFrameOffset = static_cast<int>(task.globalStart / 1280),
        .language = task.language,
        .emitTokensAfterGlobalFrame = task.emitAfterFrame,
        .initialTimeIndexOverride = task.emitAfterFrame ? std::optional<int>(0) : std::nullopt};
    return chunk;
}

// Returns nothing when no tokens were emitted or the encoder produced no frames. A durations array
// of the wrong length is ignored, and every duration becomes 0.
std::vector<TimedToken> timedTokens(const WindowInferenceResult& result) {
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

} // namespace

std::vector<TimedToken> decodeChunkTask(AsrChunkWorker& worker, const ChunkTask& task, std::vector<float>& window,
                                        std::stop_token stop) {
    // A task with no samples or no source yields no tokens and never touches the window or the
    // worker.
    if (task.sampleCount <= 0 || task.source == nullptr) return {};
    PreparedChunk chunk = prepareChunk(task, window);
    return timedTokens(worker.executeMLInferenceWithTimings(window, chunk.state, chunk.options, std::move(stop)));
}

std::vector<std::vector<TimedToken>> decodeChunkTasks(AsrChunkWorker& worker,
                                                      const std::vector<const ChunkTask*>& tasks,
                                                      std::vector<std::vector<float>>& windows, std::stop_token stop) {
    // A single task takes the one-chunk path. Its window is created on first use.
    if (tasks.size() == 1) {
        if (windows.empty()) windows.emplace_back();
        return {decodeChunkTask(worker, *tasks.front(), windows.front(), std::move(stop))};
    }
    // Windows only grow, and window i always belongs to task i, even when task i is skipped.
    if (windows.size() < tasks.size()) windows.resize(tasks.size());
    std::vector<std::vector<TimedToken>> streams(tasks.size());
    // Chunks without samples decode to nothing; the others run together.
    std::vector<PreparedChunk> chunks;
    // decoded[j] is the task index of job j and of result j.
    std::vector<std::size_t> decoded;
    chunks.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (tasks[i]->sampleCount <= 0 || tasks[i]->source == nullptr) continue;
        chunks.push_back(prepareChunk(*tasks[i], windows[i]));
        decoded.push_back(i);
    }
    std::vector<WindowJob> jobs;
    jobs.reserve(chunks.size());
    for (std::size_t j = 0; j < chunks.size(); ++j)
        jobs.push_back({&windows[decoded[j]], &chunks[j].state, chunks[j].options});
    const std::vector<WindowInferenceResult> results = worker.executeMLInferencesTogether(jobs, std::move(stop));
    // Results map back to task positions. Skipped tasks keep their empty stream.
    for (std::size_t j = 0; j < results.size(); ++j)
        streams[decoded[j]] = timedTokens(results[j]);
    return streams;
}
} // namespace solvane
