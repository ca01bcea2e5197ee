// The front end of the unified encoders: the log-mel spectrogram of one fixed-length window, normalised
// per mel bin over the window's valid frames (z-scores; frames past the valid audio are zero), laid out as
// the encoder's "mel" [1, bins, frames] and "mel_length" [1]. Copies share one spectrogram object, whose
// buffers are reused from window to window; not safe for concurrent use.
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Solvane/Shared/AudioMelFrontEnd.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace solvane {

struct UnifiedMelExtractor {
    std::shared_ptr<AudioMelSpectrogram> mel;
    std::int64_t nMels = 128;
    std::int64_t hopLength = 160;
    std::int64_t windowSamples = 0;
    std::int64_t totalFrames = 0;

    // The family's spectrogram (16 kHz, 512-point FFT, hop 160, 400-sample symmetric Hann, pre-emphasis
    // 0.97, additive floor 2^-24) over windows of `windowSamples`, with windowSamples / 160 + 1 frames.
    static UnifiedMelExtractor make(std::int64_t nMels, std::int64_t windowSamples);

    // `window` holds exactly `windowSamples` samples: `validCount` valid ones first, zeros after them.
    // Returns ("mel", "mel_length"). Throws ASRError.processingFailed for a window of another length and
    // what creating a multi-array throws.
    std::pair<std::shared_ptr<coreml::MLMultiArray>, std::shared_ptr<coreml::MLMultiArray>>
    features(std::span<const float> window, std::int64_t validCount) const;

    // Normalises a frame-major buffer of `frames` x nMels values in place: each bin's valid frames become
    // (value - mean) / (sqrt(unbiased variance) + 1e-5), in 32-bit arithmetic with the sums in frame order;
    // every other value becomes 0. Exposed for tests.
    static void normalizePerFeature(std::span<float> buffer, std::int64_t nMels, std::int64_t frames,
                                    std::int64_t validFrames);
};

} // namespace solvane
