// The arithmetic between the StyleTTS2 models: duration rounding, the alignment matrix and the aligned
// product, a transpose, the one-frame shift before the decoders and the style blend. Sizes that do not fit
// the arrays fail with StyleTTS2Error(invalidTensorShape) naming the operation; nothing reads out of range.
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <span>
#include <vector>

namespace solvane::StyleTTS2GlueOps {

// Frames per token from duration logits [1, T, C]: the sum of the logistic of the C logits, rounded half away
// from zero, at least 1. A logit that is not a number fails with inferenceFailed("duration_logits").
std::vector<int> roundDurations(const coreml::MLMultiArray& logits);

struct Alignment {
    std::vector<float> matrix; // [durations.size() x totalFrames], token i covers its run of frames
    int totalFrames = 0;
};
Alignment buildAlignmentMatrix(std::span<const int> durations);

// features [channels x realN] times alignment [realN x totalFrames].
std::vector<float> matmulAligned(std::span<const float> features, int channels, int realN,
                                 std::span<const float> alignment, int totalFrames);

// [rows x cols] to [cols x rows].
std::vector<float> transposeLast2D(std::span<const float> values, int rows, int cols);

// Per channel, every frame moves one later: the first frame repeats and the last drops.
std::vector<float> hifiganShift(std::span<const float> values, int channels, int frames);

struct BlendedStyle {
    std::vector<float> ref128;
    std::vector<float> s128;
};
// ref128 = alpha * sPred[0..128) + (1 - alpha) * refS[0..128), s128 likewise with beta over [128..256).
BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta);

} // namespace solvane::StyleTTS2GlueOps
