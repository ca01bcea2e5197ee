// The three window sizes of the end-of-utterance recognizer and the fixed geometry of each: window and
// hop in samples, mel frames per window, decodable encoder frames, pre-cache width and model repository.
#pragma once

#include "Solvane/Repo.hpp"

#include <array>
#include <string>

namespace solvane {

enum class StreamingChunkSize { ms160, ms320, ms1280 };

inline constexpr std::array<StreamingChunkSize, 3> allStreamingChunkSizes{
    StreamingChunkSize::ms160, StreamingChunkSize::ms320, StreamingChunkSize::ms1280};

// Samples in one window handed to the window step.
int chunkSamples(StreamingChunkSize size);
// Samples dropped from the buffer after each window (the hop).
int shiftSamples(StreamingChunkSize size);
// Mel frames one full window yields.
int melFrames(StreamingChunkSize size);
// Encoder frames decoded per window.
int validOutputLen(StreamingChunkSize size);
// Mel frames held in the encoder's pre-cache.
int preCacheSize(StreamingChunkSize size);
// The window length in milliseconds as the recognizer reports it (630 for ms320, whose window is 10,080
// samples).
int durationMs(StreamingChunkSize size);
// "160ms", "320ms", "1280ms": a folder name per size, offered to callers.
std::string modelSubdirectory(StreamingChunkSize size);
Repo repo(StreamingChunkSize size);
// Milliseconds of one decoded encoder frame: the hop spread over the decoded frames, rounded.
int frameDurationMs(StreamingChunkSize size);

} // namespace solvane
