// A scripted recognizer for the long-audio drivers: it decodes no audio but answers each window from a
// script over global encoder frames, so that chunk drivers can be checked for exact calls, counts,
// failures and late finishes without models.
//
// A window decodes its frames [start, min(actualAudioFrames, ceil(originalLength / 1280))) with start the
// override, else the context adjustment, and emits the script's token at every global frame (window frame +
// globalFrameOffset) that the script names, from emitTokensAfterGlobalFrame on.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrChunkWorker.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace ondrel::test {

struct ScriptedWindowCall {
    int worker = 0;
    std::size_t windowSamples = 0;
    std::vector<float> window; // what the window held
    solvane::WindowDecodeOptions options;
    std::vector<std::int64_t> stateShape;
};

struct ScriptedToken {
    int id = 0;
    float confidence = 0.9f;
    int duration = 1;
};

// Shared by the scripted host and the workers it makes.
struct ScriptedChunkScript {
    std::map<int, ScriptedToken> tokens; // global frame -> token
    // Called with the call's number (0 first, over all workers) before it answers; may change the answer.
    std::function<void(int call, const ScriptedWindowCall&, solvane::TdtHypothesis&, std::stop_token)> onCall;

    std::mutex mutex;
    std::vector<ScriptedWindowCall> calls;
    std::atomic<int> active{0}, maxActive{0};
};

class ScriptedChunkWorker final : public solvane::AsrChunkWorker {
  public:
    ScriptedChunkWorker(std::shared_ptr<ScriptedChunkScript> script, int index)
        : script(std::move(script)), index(index) {}

    solvane::WindowInferenceResult executeMLInferenceWithTimings(const std::vector<float>& audioSamples,
                                                                 solvane::TdtDecoderState& decoderState,
                                                                 const solvane::WindowDecodeOptions& options,
                                                                 std::stop_token stop) override;

    std::shared_ptr<ScriptedChunkScript> script;
    int index;
    std::atomic<int> busy{0}, maxBusy{0};
};

class ScriptedChunkHost final : public solvane::AsrChunkHost {
  public:
    ScriptedChunkHost(std::shared_ptr<ScriptedChunkScript> script, solvane::ASRConfig config,
                      std::optional<solvane::AsrModelVersion> version, solvane::AsrVocabulary vocabulary);

    solvane::WindowInferenceResult executeMLInferenceWithTimings(const std::vector<float>& audioSamples,
                                                                 solvane::TdtDecoderState& decoderState,
                                                                 const solvane::WindowDecodeOptions& options,
                                                                 std::stop_token stop) override {
        return self.executeMLInferenceWithTimings(audioSamples, decoderState, options, std::move(stop));
    }
    solvane::ASRConfig chunkConfig() const override { return config; }
    std::optional<solvane::AsrModelVersion> chunkModelVersion() const override { return version; }
    solvane::AsrVocabulary chunkVocabulary() const override { return vocabulary; }
    // None without a version (no bundle), as a recognizer without models.
    std::optional<std::vector<std::shared_ptr<solvane::AsrChunkWorker>>> makeWorkers(int count) override;

    std::shared_ptr<ScriptedChunkScript> script;
    solvane::ASRConfig config;
    std::optional<solvane::AsrModelVersion> version;
    solvane::AsrVocabulary vocabulary;
    ScriptedChunkWorker self;                                 // worker 0
    std::vector<std::shared_ptr<ScriptedChunkWorker>> made; // workers 1, 2, ...
};

} // namespace ondrel::test
