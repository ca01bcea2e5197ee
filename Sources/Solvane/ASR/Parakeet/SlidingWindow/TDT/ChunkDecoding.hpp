// One chunk of long audio decoded on a worker with a fresh decoder state: the chunk's samples read from the
// source by the worker itself, padded to the model window, placed on the global time line by their first
// sample, and turned into timed tokens. Both long-audio drivers decode through it.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrChunkWorker.hpp"
#include "Solvane/ASR/Parakeet/TokenDeduplication/TimedToken.hpp"
#include "Solvane/Shared/AudioSampleSource.hpp"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace solvane {

struct ChunkTask {
    int decoderLayers = 2;
    // Samples [globalStart, globalStart + sampleCount) of the source: context or warm-up audio first, then the
    // chunk's own samples. The source must outlive the decoding.
    const AudioSampleSource* source = nullptr;
    std::int64_t globalStart = 0;
    std::int64_t sampleCount = 0;
    std::int64_t contextSamples = 0; // mel context at the start (decoded from frame context / 1280)
    bool isLastChunk = false;
    std::int64_t maxModelSamples = 240'000;
    std::optional<Language> language{};
    std::optional<int> emitAfterFrame{}; // warm-up audio: only tokens from this global frame on
};

// Throws ASRError.processingFailed("Token, timestamp, and confidence arrays are misaligned") when the
// hypothesis lists differ in length (missing durations become zeros), and whatever the worker throws.
// `window` is the caller's buffer for the model window, kept from chunk to chunk: the samples are read into it
// and only what lies after them is zeroed.
std::vector<TimedToken> decodeChunkTask(AsrChunkWorker& worker, const ChunkTask& task, std::vector<float>& window,
                                        std::stop_token stop);

// Several chunks on one worker, each decoded as decodeChunkTask decodes it (the same tokens), through the
// worker's executeMLInferencesTogether. `windows` holds a model window per chunk, kept from call to call.
std::vector<std::vector<TimedToken>> decodeChunkTasks(AsrChunkWorker& worker,
                                                      const std::vector<const ChunkTask*>& tasks,
                                                      std::vector<std::vector<float>>& windows, std::stop_token stop);

// The arbitration's choice from the probe chunks' token lists of the three layouts (lists i of a, b and c
// belong to one probe chunk): 'A', 'B' or 'C', and the debug line that explains it. The agreement tolerance
// is half the overlap in whole frames.
struct DualDecodeDecision {
    char choice = 'A';
    std::string logLine;
};
DualDecodeDecision decideDualDecode(const std::vector<std::vector<TimedToken>>& a,
                                    const std::vector<std::vector<TimedToken>>& b,
                                    const std::vector<std::vector<TimedToken>>& c, double overlapSeconds);

// A float of the arbitration's debug line: the shortest text that reads back as the same 32-bit value, with
// ".0" appended when it shows neither fraction nor exponent ("1.0", "0.75", "-inf").
std::string dualDecodeFloatText(float value);

} // namespace solvane
