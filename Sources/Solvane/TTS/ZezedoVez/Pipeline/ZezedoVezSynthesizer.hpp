// One run of the seven-stage Kokoro acoustic model: phoneme ids, two style vectors and a speed factor in,
// 24 kHz mono samples out. Stateless; the models are borrowed from the store for the run. Every tensor that
// passes to the next stage is copied into a fresh array of the element type that stage reads. The predicted
// durations are rounded (halves away from zero), raised to at least 1 and capped in sum at
// ZezedoVezConstants::maxAcousticFrames. A stop requested through `stop` ends the run with CancellationError
// before the first stage or after any of the first six.
#pragma once

#include "Solvane/TTS/ZezedoVez/Pipeline/ZezedoVezStageModels.hpp"
#include "Solvane/TTS/ZezedoVez/Pipeline/ZezedoVezSynthesisResult.hpp"

#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

namespace solvane::ZezedoVezSynthesizer {

// Throws ZezedoVezError: invalidVoicePack for style vectors not of 128 values (before any model runs),
// modelNotLoaded for a stage the store lacks, predictionFailed, unexpectedOutputShape (a missing output,
// not-a-number durations), acousticFramesExceedCap; CancellationError when stopped.
ZezedoVezSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                    std::span<const float> styleTimbre, float speed,
                                    const ZezedoVezStageModels& store, std::stop_token stop = {});

// The duration rule on the raw "duration" values: each rounded half away from zero and raised to at least 1
// (-inf too); +inf and values beyond the 32-bit range saturate at 2^31 - 1, so they exceed the cap.
// Throws unexpectedOutputShape for not-a-number values and acousticFramesExceedCap for a sum above the cap.
struct Durations {
    std::vector<std::int32_t> frames; // per phoneme, in output order
    std::int64_t sum = 0;
};
Durations roundDurations(std::span<const float> raw);

} // namespace solvane::ZezedoVezSynthesizer
