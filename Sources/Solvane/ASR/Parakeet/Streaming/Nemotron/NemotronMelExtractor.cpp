/*
 * Turns samples into a band-major log-mel spectrogram in two ways that share one computation. The
 * front end produces frame-major values, and vdsp::mtrans transposes them either into a plain
 * vector with its shape or straight into a new multi-array.
 */
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"

#include "Platform/Accelerate/Matrix.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

namespace solvane {

std::shared_ptr<AudioMelSpectrogram> NemotronMelExtractor::makeFrontEnd(int nMels) {
    return std::make_shared<AudioMelSpectrogram>(16000, nMels, 512, 160, 400, 0.97f, 1, 0x1p-24f,
                                                 AudioMelSpectrogram::LogFloorMode::additive, false);
}

// The 160 stored here is separate from the arguments passed to the front end in makeFrontEnd, so
// the two must be kept equal.
NemotronMelExtractor NemotronMelExtractor::make(int nMels) { return NemotronMelExtractor{makeFrontEnd(nMels), nMels, 160}; }

NemotronMelExtractor::Spectrogram NemotronMelExtractor::computeSpectrogram(std::span<const float> samples) const {
    auto flat = mel->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
    const int frames = flat.numFrames;
    Spectrogram result;
    result.shape = {1, nMels, frames};
    result.values.resize(static_cast<std::size_t>(nMels) * static_cast<std::size_t>(frames));
    // Frame-major [frames x nMels] to band-major [nMels x frames].
    vdsp::mtrans(flat.mel.data(), result.values.data(), static_cast<std::size_t>(frames), static_cast<std::size_t>(nMels));
    return result;
}

std::shared_ptr<coreml::MLMultiArray> NemotronMelExtractor::melSpectrogram(std::span<const float> samples) const {
    // This is the same call as in computeSpectrogram, so both functions give the same values.
    auto flat = mel->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
    const int frames = flat.numFrames;
    auto array = coreml::MLMultiArray::make({1, nMels, frames}, coreml::MLMultiArrayDataType::float32);
    // A new array is contiguous: element (0, m, t) sits at m * frames + t.
    vdsp::mtrans(flat.mel.data(), static_cast<float*>(array->dataPointer()), static_cast<std::size_t>(frames),
                 static_cast<std::size_t>(nMels));
    return array;
}

} // namespace solvane
