// What a session generates with, and its generation loop: the texts queued for it, the frame stream, the
// models and keys of one of the two pipelines (the cached one with its voice cache, or the stateful model
// with the voice data and, once made, its engine and voice snapshot), and the state carried across chunks and
// utterances (noise generator, Mimi decoder state). Used by the session's thread only, after creation.
#pragma once

#include "Platform/Foundation/Channel.hpp"
#include "Platform/Foundation/ThrowingStream.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/KVCacheState.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/MimiDecoder.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/SeededRNG.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace solvane::PocketTtsSynthesizer {

struct SessionGenerator {
    explicit SessionGenerator(std::shared_ptr<const PocketTtsConstantsBundle> bundle)
        : constants(std::move(bundle)) {}

    foundation::Channel<std::string> texts;
    std::shared_ptr<foundation::ThrowingStream<AudioFrame>> frames =
        std::make_shared<foundation::ThrowingStream<AudioFrame>>();

    // Cached pipeline.
    std::shared_ptr<PocketTtsModel> condModel;
    std::shared_ptr<PocketTtsModel> condPrefillModel;
    bool useCondPrefill = false;
    std::shared_ptr<PocketTtsModel> stepModel;
    std::shared_ptr<PocketTtsModel> flowModel;
    std::optional<PocketTtsLayerKeys> condLayerKeys;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
    std::optional<PocketTtsLayerKeys> flowlmLayerKeys;
    std::optional<KVCacheState> voiceKVSnapshot; // copied for every chunk, never handed to a model

    // Stateful pipeline: present `stateModels` selects it.
    std::optional<PocketTtsStateModels> stateModels;
    std::optional<PocketTtsVoiceData> stateVoiceData;
    std::unique_ptr<PocketTtsStateEngine> stateEngineRef;
    std::optional<PocketTtsStateEngine::Fp16Snapshot> stateVoiceSnapshotRef;

    // Both.
    std::shared_ptr<PocketTtsModel> mimiModel;
    PocketTtsMimiKeys mimiKeys;
    MimiState mimiState;
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    Tensor bosEmb;
    float temperature = 0;
    PocketTtsLanguage language = PocketTtsLanguage::english;
    int maxTokensPerChunk = 50;
    SeededRNG rng{0};

    // Takes texts until the input is closed and drained or `stop` is requested, then finishes the frame
    // stream (with the error of a failed chunk) and closes the input.
    void run(std::stop_token stop);

  private:
    void generateChunk(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount,
                       int utteranceIndex, std::stop_token stop);
    void generateChunkStateful(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount,
                               int utteranceIndex, std::stop_token stop);
    PocketTtsStateEngine& stateEngine();
    const PocketTtsStateEngine::Fp16Snapshot& stateVoiceFp16Snapshot(PocketTtsStateEngine& engine);
};

} // namespace solvane::PocketTtsSynthesizer
