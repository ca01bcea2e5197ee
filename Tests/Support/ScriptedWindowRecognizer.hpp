// A scripted inner recognizer for the sliding-window manager: the per-window helpers (frame alignment,
// overlap removal, text, timings, confidence) are the real ones over a small vocabulary, but no model runs.
// Each window pass is recorded (padded length, real length, isLastChunk, first sample, decoder state) and
// answered by the script, which may block, fail or return tokens.
//
// Feed the manager `rampSamples`: sample i is i + 1, so a call's first sample names its window's start in the
// stream and its non-zero samples count the real audio.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace ondrel::test {

struct ScriptedWindowPass {
    std::int64_t paddedLength = 0;
    int originalLength = 0;
    bool isLastChunk = false;
    std::int64_t windowStart = 0;       // stream sample of the window's first sample (ramp audio)
    std::int64_t realSamples = 0;       // non-zero samples (ramp audio)
    const void* decoderState = nullptr; // the hidden-state array of the state passed in
};

// Tokens of one answer; frames are window frames.
struct ScriptedWindowAnswer {
    std::vector<int> tokens;
    std::vector<int> frames;
    std::vector<float> confidences;
};

struct ScriptedWindowScript {
    // Answers pass `index` (0 first); may throw (a failed pass) or wait on `stop`. Default: no tokens.
    std::function<ScriptedWindowAnswer(int index, const ScriptedWindowPass&, std::stop_token stop)> answer;
    // Thrown by the recognizer's loadModels when set.
    std::optional<std::string> loadFailure;

    std::vector<ScriptedWindowPass> passes() const;
    int recognizersMade() const;
    int cleanups() const;

    // Internals of the recognizer.
    mutable std::mutex mutex;
    std::vector<ScriptedWindowPass> recorded;
    int made = 0;
    int cleaned = 0;
};

// Token id k reads "▁wk" (ids 1 to 999).
solvane::AsrVocabulary scriptedWindowVocabulary();

// A factory for SlidingWindowAsrManager::make that makes scripted recognizers sharing `script`.
solvane::SlidingWindowAsrManager::RecognizerFactory
scriptedWindowFactory(std::shared_ptr<ScriptedWindowScript> script);

// Models for the scripted recognizer's loadModels: the vocabulary and the version, no model.
solvane::AsrModels scriptedWindowModels();

// Samples 1, 2, 3, ... (see above).
std::vector<float> rampSamples(std::int64_t count);

// Streams the samples in 20 ms buffers (320 samples) of 16 kHz mono float.
void streamSamples(solvane::SlidingWindowAsrManager& manager, const std::vector<float>& samples);

// The next update, waiting at most `timeout`; none when none came.
std::optional<solvane::SlidingWindowTranscriptionUpdate>
nextUpdate(solvane::SlidingWindowUpdateStream& stream,
           std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace ondrel::test
