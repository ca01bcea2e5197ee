/*
 * Turns one fixed-length window of audio into the encoder's input. make fixes the spectrogram and
 * the frame count. features checks the window length, computes frame-major log-mels, normalises
 * the valid frames per bin and transposes them into a [1, bins, frames] array, with the valid
 * frame count alongside. normalizePerFeature is static, so tests can run it on a plain buffer.
 */
#include "Solvane/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace solvane {

UnifiedMelExtractor UnifiedMelExtractor::make(std::int64_t nMels, std::int64_t windowSamples) {
    UnifiedMelExtractor extractor;
    extractor.mel =
        std::make_shared<AudioMelSpectrogram>(16000, static_cast<int>(nMels), 512, 160, 400, 0.97f, 1,
                                              0x1p-24f, AudioMelSpectrogram::LogFloorMode::additive, false);
    extractor.nMels = nMels;
    extractor.hopLength = 160;
    extractor.windowSamples = windowSamples;
    // For the 239,360-sample offline window: 239,360 / 160 + 1 = 1,497 frames.
    extractor.totalFrames = windowSamples / 160 + 1;
    return extractor;
}

void UnifiedMelExtractor::normalizePerFeature(std::span<float> buffer, std::int64_t nMels,
                                              std::int64_t frames, std::int64_t validFrames) {
    const auto bins = static_cast<std::size_t>(nMels);
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(validFrames, 0));
    const auto total = static_cast<std::size_t>(frames);
    // With no valid frames the whole buffer is zeroed and no mean is taken, so nothing is divided
    // by a zero count.
    if (n < 1) {
        std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(total * bins), 0.0f);
        return;
    }
    // One accumulator per bin, frames added in order: the same sums as a loop per bin, but reading the
    // frame-major buffer row by row.
    std::vector<float> mean(bins, 0.0f), spread(bins, 0.0f);
    for (std::size_t t = 0; t < n; ++t) {
        const float* row = buffer.data() + t * bins;
        for (std::size_t m = 0; m < bins; ++m)
            mean[m] += row[m];
    }
    const auto count = static_cast<float>(n);
    for (float& value : mean)
        value /= count;
    for (std::size_t t = 0; t < n; ++t) {
        const float* row = buffer.data() + t * bins;
        for (std::size_t m = 0; m < bins; ++m) {
            const float d = row[m] - mean[m];
            spread[m] += d * d;
        }
    }
    // A single frame would make the unbiased variance divide by zero; with divisor 1 its spread is
    // 1e-5 and all its values become 0.
    const float divisor = n == 1 ? 1.0f : static_cast<float>(n - 1);
    for (float& value : spread)
        value = std::sqrt(value / divisor) + 0.00001f;
    for (std::size_t t = 0; t < n; ++t) {
        float* row = buffer.data() + t * bins;
        for (std::size_t m = 0; m < bins; ++m)
            row[m] = (row[m] - mean[m]) / spread[m];
    }
    // Padding frames are left out of the statistics and then zeroed, so they carry no value into
    // the encoder.
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(n * bins),
              buffer.begin() + static_cast<std::ptrdiff_t>(total * bins), 0.0f);
}

std::pair<std::shared_ptr<coreml::MLMultiArray>, std::shared_ptr<coreml::MLMultiArray>>
UnifiedMelExtractor::features(std::span<const float> window, std::int64_t validCount) const {
    if (static_cast<std::int64_t>(window.size()) != windowSamples) {
        throw ASRError::processingFailed("Unified mel window holds " + std::to_string(window.size()) +
                                         " samples, expected " + std::to_string(windowSamples));
    }
    AudioMelSpectrogram::FlatResult flat = mel->computeFlatTransposed(
        window, 0.0f, AudioMelSpectrogram::PaddingMode::center, static_cast<int>(totalFrames));
    // Floors to whole hops: 100,000 valid samples give 625 frames. A full 239,360-sample window
    // gives 1,496 of the 1,497 frames, so its last frame is zeroed.
    const std::int64_t validFrames = std::clamp<std::int64_t>(validCount / hopLength, 0, totalFrames);
    normalizePerFeature(flat.mel, nMels, totalFrames, validFrames);

    auto melArray =
        coreml::MLMultiArray::make({1, nMels, totalFrames}, coreml::MLMultiArrayDataType::float32);
    auto* out = static_cast<float*>(melArray->dataPointer());
    const auto bins = static_cast<std::size_t>(nMels);
    const auto frames = static_cast<std::size_t>(totalFrames);
    // Transposes from frame-major [t][m] to bin-major [m][t], the layout of the [1, bins, frames]
    // array.
    for (std::size_t t = 0; t < frames; ++t) {
        const float* row = flat.mel.data() + t * bins;
        for (std::size_t m = 0; m < bins; ++m)
            out[m * frames + t] = row[m];
    }
    auto length = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
    static_cast<std::int32_t*>(length->dataPointer())[0] = static_cast<std::int32_t>(validFrames);
    return {std::move(melArray), std::move(length)};
}

} // namespace solvane
