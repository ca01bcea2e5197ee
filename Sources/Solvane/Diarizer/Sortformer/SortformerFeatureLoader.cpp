/*
 * Computes the log-mel features of one whole recording up front and then hands them out chunk by
 * chunk: the constructor scales the context and core sizes from model frames to mel frames by the
 * subsampling factor, and each next() copies one core with its contexts and moves startFeat to
 * that core's end.
 */
#include "Solvane/Diarizer/Sortformer/SortformerFeatureLoader.hpp"

#include "Solvane/Shared/AudioMelFrontEnd.hpp"

#include <algorithm>

namespace solvane {

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc(config.chunkLeftContext * config.subsamplingFactor),
      rc(config.chunkRightContext * config.subsamplingFactor),
      chunkLen(config.chunkLen * config.subsamplingFactor), melFeatures(config.melFeatures) {
    AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 0x1p-24f,
                            AudioMelSpectrogram::LogFloorMode::additive, false);
    auto result =
        mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
    featSeq = std::move(result.mel);
    featLength = result.melLength;
    featSeqLength = result.numFrames;
    // With featLength 1000, rc 56 and chunkLen 48 this gives (1000 - 56) / 48 = 19 chunks; a zero
    // chunkLen gives none.
    numChunks = chunkLen > 0 ? std::max<std::int64_t>(0, (featLength - rc) / chunkLen) : 0;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    endFeat = std::min(featLength, startFeat + chunkLen);
    if (startFeat >= endFeat) return std::nullopt;
    // The right context must be whole, so a final core without all rc frames after it is never
    // returned.
    if (featLength < endFeat + rc) return std::nullopt;
    const std::int64_t leftOffset = std::min(lc, startFeat);
    const std::int64_t first = startFeat - leftOffset;
    const std::int64_t last = endFeat + rc;
    Chunk chunk;
    chunk.features.assign(featSeq.begin() + first * melFeatures, featSeq.begin() + last * melFeatures);
    // chunkLength counts the copied frames only up to featSeqLength, so it can be less than the
    // number of frames copied.
    chunk.chunkLength = std::max<std::int64_t>(0, std::min(last - first, featSeqLength - first));
    chunk.leftOffset = leftOffset;
    chunk.rightOffset = rc;
    startFeat = endFeat;
    return chunk;
}

} // namespace solvane
