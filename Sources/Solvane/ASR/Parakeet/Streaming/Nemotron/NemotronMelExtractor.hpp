// One chunk of 16 kHz mono samples to the log-mel spectrogram the Nemotron encoders take: 32-bit float,
// [1, nMels, frames], band-major. Each call stands alone (pre-emphasis starts from 0, centre padding).
// The front end keeps scratch buffers, so one extractor computes one spectrogram at a time; copies share
// the front end. A caller computing two spectrograms at once holds two extractors.
#pragma once

#include "Solvane/Shared/AudioMelFrontEnd.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace coreml {
class MLMultiArray;
}

namespace solvane {

struct NemotronMelExtractor {
    std::shared_ptr<AudioMelSpectrogram> mel;
    int nMels = 128;
    int hopLength = 160;

    // The front end of the Nemotron models: 16 kHz, FFT 512, hop 160, symmetric Hann window of 400,
    // Slaney filters from 0 to 8000 Hz, pre-emphasis 0.97, additive log floor 2^-24, no frame rounding.
    static std::shared_ptr<AudioMelSpectrogram> makeFrontEnd(int nMels);
    // An extractor over a new front end with `nMels` bands.
    static NemotronMelExtractor make(int nMels = 128);

    // The log-mel spectrogram as a new contiguous float32 multi-array [1, nMels, F], band-major.
    // Throws the runtime's error (coreml::MLModelError) when the array cannot be created.
    std::shared_ptr<coreml::MLMultiArray> melSpectrogram(std::span<const float> samples) const;

    // The same values with their shape, without a multi-array with their shape [1, nMels, F]; F = (n + 112) / 160 + 1 for
    // n samples (1 frame of zeros for no samples).
    struct Spectrogram {
        std::vector<float> values;
        std::array<std::int64_t, 3> shape{};
    };
    Spectrogram computeSpectrogram(std::span<const float> samples) const;
};

} // namespace solvane
