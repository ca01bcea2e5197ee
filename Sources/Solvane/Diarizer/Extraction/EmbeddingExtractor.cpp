/*
 * Computes one embedding per speaker mask by running a model on a three-row waveform buffer and a
 * three-row mask buffer. Audio shorter than one row is tiled over row 0. Each mask is cut to the
 * frames the audio covers and tiled the same way, so the mask lines up with the repeated audio.
 * Masks with too little activity, and predictions that fail or lack an "embedding" output, yield a
 * zero vector of kEmbeddingSize. The waveform buffer is filled once and shared by every mask.
 */
#include "Solvane/Diarizer/Extraction/EmbeddingExtractor.hpp"

#include "Solvane/Diarizer/Core/DiarizerError.hpp"
#include "Solvane/Shared/ZeroCopyFeatureProvider.hpp"

#include <algorithm>
#include <numeric>
#include <string>

namespace solvane {

namespace {

// Repeats values[0, filled) until `length` values are filled, doubling the filled part with each copy.
void repeatToFill(float* values, std::size_t filled, std::size_t length) {
    // Returning when nothing is filled avoids an endless loop, because each copy would add zero
    // values. Example: filled 3 and length 10 copy 3, then 3, then 1 value, giving 6, 9 and then
    // 10.
    if (filled == 0) return;
    while (filled < length) {
        const std::size_t count = std::min(length - filled, filled);
        std::copy_n(values, count, values + filled);
        filled += count;
    }
}

} // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<coreml::MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>>
EmbeddingExtractor::getEmbeddings(std::span<const float> audio, const std::vector<std::vector<float>>& masks,
                                  float minActivityThreshold) {
    std::vector<std::vector<float>> embeddings;
    // No masks means no model runs and an empty result.
    if (masks.empty()) return embeddings;

    // The mask buffer's width comes from the first mask alone.
    const auto frames = static_cast<std::int64_t>(masks.front().size());
    const auto waveform =
        memoryOptimizer_->createAlignedArray({3, kWaveformSamples}, coreml::MLMultiArrayDataType::float32);
    const auto maskArray =
        memoryOptimizer_->createAlignedArray({3, frames}, coreml::MLMultiArrayDataType::float32);
    fillWaveformBuffer(audio, *waveform);

    // The share of the frames that the audio covers, rounded to the nearest frame.
    const auto audioCount = static_cast<std::int64_t>(audio.size());
    // Example: with 100 frames, a 160,000-sample window and 40,000 samples of audio, the sum is
    // 4,000,000 plus 80,000, divided by 160,000, which gives 25 frames. Audio shorter than half a
    // frame gives 0.
    const std::int64_t usedFrames =
        audioCount >= kWaveformSamples
            ? frames
            : std::min(frames, (frames * audioCount + kWaveformSamples / 2) / kWaveformSamples);

    std::vector<float> row(static_cast<std::size_t>(frames));
    embeddings.reserve(masks.size());
    for (const std::vector<float>& mask : masks) {
        const float activity = std::accumulate(mask.begin(), mask.end(), 0.0f);
        // The activity sum is taken over the whole mask, including frames beyond the audio.
        if (activity < minActivityThreshold) {
            embeddings.emplace_back(kEmbeddingSize, 0.0f);
            continue;
        }
        // The row is cleared for every mask, so values from the previous mask never remain. When
        // usedFrames is 0 it stays all zeros.
        std::fill(row.begin(), row.end(), 0.0f);
        const std::size_t present = std::min(static_cast<std::size_t>(usedFrames), mask.size());
        std::copy_n(mask.begin(), present, row.begin());
        // Tiling the covered frames matches how fillWaveformBuffer repeats short audio over row 0.
        if (usedFrames >= 1 && usedFrames < frames) {
            repeatToFill(row.data(), static_cast<std::size_t>(usedFrames), row.size());
        }
        memoryOptimizer_->optimizedCopy(row, *maskArray, 0, true);

        const ZeroCopyDiarizerFeatureProvider features(
            {{"waveform", coreml::MLFeatureValue(waveform)}, {"mask", coreml::MLFeatureValue(maskArray)}});
        const auto output = predict(features);
        // A failed prediction and a missing output both fall through to the zero vector below.
        const auto embedding = output ? coreml::multiArrayFeature(*output, "embedding") : nullptr;
        if (!embedding) {
            embeddings.emplace_back(kEmbeddingSize, 0.0f);
            continue;
        }
        // Offset 0 is passed because each call holds a single mask, so the embedding starts at the
        // front of the output.
        embeddings.push_back(extractEmbeddingOptimized(embedding, 0));
    }
    return embeddings;
}

std::shared_ptr<coreml::MLFeatureProvider>
EmbeddingExtractor::predict(const coreml::MLFeatureProvider& input) const {
    return wespeakerModel_->prediction(input, coreml::MLPredictionOptions{});
}

void EmbeddingExtractor::fillWaveformBuffer(std::span<const float> audio,
                                            coreml::MLMultiArray& buffer) const {
    // Longer audio runs on into rows 1 and 2; shorter audio is repeated over row 0.
    const auto copied = std::min<std::size_t>(static_cast<std::size_t>(buffer.count()), audio.size());
    memoryOptimizer_->optimizedCopy(audio.first(copied), buffer, 0, false);
    // Tiling is skipped when there is no audio or when row 0 is already full.
    if (copied == 0 || copied >= static_cast<std::size_t>(kWaveformSamples)) return;
    // Row 0 is contiguous: 160,000 is a multiple of the row alignment.
    auto* data = static_cast<float*>(buffer.dataPointer()) + buffer.storageOffset(0);
    repeatToFill(data, copied, static_cast<std::size_t>(kWaveformSamples));
}

std::vector<float>
EmbeddingExtractor::extractEmbeddingOptimized(const std::shared_ptr<coreml::MLMultiArray>& output,
                                              std::int64_t speakerIndex) const {
    const std::int64_t offset = speakerIndex * static_cast<std::int64_t>(kEmbeddingSize);
    // An output shorter than the requested slice throws instead of reading past its end.
    if (output->count() < offset + static_cast<std::int64_t>(kEmbeddingSize)) {
        throw DiarizerError::processingFailed("Embedding output holds " + std::to_string(output->count()) +
                                              " values, fewer than 256 per speaker");
    }
    // The whole output is read, and then only the kEmbeddingSize values starting at offset are
    // returned.
    const std::vector<float> values = coreml::readFloats(*output);
    return {values.begin() + offset, values.begin() + offset + static_cast<std::int64_t>(kEmbeddingSize)};
}

} // namespace solvane
