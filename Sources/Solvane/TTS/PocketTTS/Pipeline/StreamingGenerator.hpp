// One generation run of PocketTTS: everything a run took from the model store when it started, and the loop
// over chunks and frames that delivers its frames. Only the Mimi state and the generator's draws change
// while it runs. Used by one thread at a time.
#pragma once

#include "Solvane/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/MimiDecoder.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/SeededRNG.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/TextChunking.hpp"

#include <functional>
#include <stop_token>

namespace solvane::PocketTtsSynthesizer {

struct StreamingGenerator {
    explicit StreamingGenerator(std::shared_ptr<const PocketTtsConstantsBundle> bundle)
        : constants(std::move(bundle)) {}

    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    std::shared_ptr<const PocketTtsVoiceData>
        voiceData; // read only; a caller that outlives the run may lend it
    std::vector<TextChunk> chunks;
    std::shared_ptr<PocketTtsModel> condModel;
    std::shared_ptr<PocketTtsModel> condPrefillModel;
    bool useCondPrefill = false;
    std::shared_ptr<PocketTtsModel> stepModel;
    std::shared_ptr<PocketTtsModel> flowModel;
    std::shared_ptr<PocketTtsModel> mimiModel;
    PocketTtsLayerKeys condLayerKeys;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
    PocketTtsLayerKeys flowlmLayerKeys;
    PocketTtsMimiKeys mimiKeys;
    MimiState mimiState;
    Tensor bosEmb;
    SeededRNG rng{0};
    int chunkCount = 0;
    float temperature = 0;
    PocketTtsLanguage language = PocketTtsLanguage::english;

    // Runs every chunk, handing each frame to `deliver`, until the end or until `stop` is requested (tested
    // before every flow-LM step and after every chunk). The error of a failed call comes out of it.
    void generate(const std::function<void(AudioFrame)>& deliver, std::stop_token stop = {});
    // The same into a stream, which it finishes: normally at the end or when `stop` is requested, with the
    // error of a failed call.
    void generate(foundation::ThrowingStream<AudioFrame>& frames, std::stop_token stop);
};

} // namespace solvane::PocketTtsSynthesizer
