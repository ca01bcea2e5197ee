// The fixed numbers of the PocketTTS model family: audio rate and frame size, model dimensions, generation
// defaults and the chunking budget.
#pragma once

#include <string_view>

namespace solvane::PocketTtsConstants {

inline constexpr int audioSampleRate = 24000;
inline constexpr int samplesPerFrame = 1920; // one Mimi decoder step, 80 ms
inline constexpr int latentDim = 32;
inline constexpr int transformerDim = 1024;
inline constexpr int vocabSize = 4001;
inline constexpr int embeddingDim = 1024;
inline constexpr int numLsdSteps = 8;
inline constexpr int condPrefillMaxTokens = 256;
inline constexpr float temperature = 0.7f;
// An EOS logit strictly above this ends the speech.
inline constexpr float eosThreshold = -4.0f;
inline constexpr int shortTextPadFrames = 3;
inline constexpr int longTextExtraFrames = 1;
inline constexpr int extraFramesAfterDetection = 2;
// A chunk of fewer words than this counts as short.
inline constexpr int shortTextWordThreshold = 5;
inline constexpr int maxTokensPerChunk = 50;
inline constexpr int kvCacheMaxLen = 512;
inline constexpr std::string_view defaultVoice = "alba";
inline constexpr int voicePromptLength = 125;
inline constexpr std::string_view defaultModelsSubdirectory = "Models";

} // namespace solvane::PocketTtsConstants
