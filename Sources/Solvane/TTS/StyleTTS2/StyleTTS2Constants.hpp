// Fixed numbers of the StyleTTS2 back end: audio rates, token lengths, reference-mel settings, the diffusion
// schedule and the style blend.
#pragma once

#include <algorithm>
#include <array>

namespace solvane::StyleTTS2Constants {

inline constexpr int sampleRate = 24000;
// Samples per frame; equal to melHopLength.
inline constexpr int hopSamples = 300;
// Cut from the end of every synthesized chunk.
inline constexpr int tailTrimSamples = 50;
// Padded token length of the default BERT and diffusion-sampler models.
inline constexpr int defaultBertTokens = 57;
// Padded token lengths of the bucket models, ascending.
inline constexpr std::array<int, 3> bucketTokenSizes = {64, 128, 256};
// A chunk of this many phoneme characters encodes to at most the largest bucket with the pad id in front.
inline constexpr int maxPhonemeChunkChars = *std::max_element(bucketTokenSizes.begin(), bucketTokenSizes.end()) - 1;

inline constexpr int melFilterSampleRate = 16000;
inline constexpr int melNFFT = 2048;
inline constexpr int melWinLength = 1200;
inline constexpr int melHopLength = 300;
inline constexpr int melNMels = 80;
inline constexpr float melLogEpsilon = 0.00001f;
inline constexpr float melLogMean = -4.0f;
inline constexpr float melLogStd = 4.0f;

inline constexpr int diffusionSteps = 5;
inline constexpr double sigmaMin = 0.0001;
inline constexpr double sigmaMax = 3.0;
inline constexpr double rhoSchedule = 9.0;

// Weight of the predicted style in entries [0, refSplit) (alpha) and [refSplit, styleDim) (beta).
inline constexpr float defaultAlpha = 0.3f;
inline constexpr float defaultBeta = 0.7f;
inline constexpr int styleDim = 256;
inline constexpr int refSplit = 128;
// The aligned features are shifted by one frame before the decoders.
inline constexpr bool applyHifiganAsrShift = true;

} // namespace solvane::StyleTTS2Constants
