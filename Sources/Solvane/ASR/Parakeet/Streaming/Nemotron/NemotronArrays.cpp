/*
 * Reshapes float data between the streaming model stages. Each function reads its source with
 * coreml::readFloats (argmax may read in place), indexes the band-major or hidden-major flat
 * values, and returns a new float32 array through floatArray. extractMelCache and prependMelCache
 * pair up across chunks: the tail one chunk keeps is the melCache the next chunk puts in front.
 * Nothing is kept between calls.
 */
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronArrays.hpp"

#include <algorithm>
#include <vector>

namespace solvane::NemotronArrays {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Dimension `axis` of a [1, M, F]-like array, 0 when the array has fewer dimensions.
std::int64_t dim(const MLMultiArray& array, std::size_t axis) {
    return axis < array.shape().size() ? array.shape()[axis] : 0;
}

// Callers pass values already sized and laid out row-major for the shape.
std::shared_ptr<MLMultiArray> floatArray(std::vector<std::int64_t> shape, std::span<const float> values) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    coreml::writeFloats(*array, values);
    return array;
}

// Copies frames [from, from + count) of a band-major [1, bands, frames] source into frames
// [to, to + count) of a band-major destination with `destFrames` frames per band.
void copyFrames(const std::vector<float>& source, std::int64_t sourceFrames, std::int64_t bands, std::int64_t from,
                std::int64_t count, std::vector<float>& dest, std::int64_t destFrames, std::int64_t to) {
    // A zero count, as from an empty cache or an empty mel, leaves the destination untouched.
    if (count <= 0) return;
    for (std::int64_t m = 0; m < bands; ++m) {
        const float* src = source.data() + m * sourceFrames + from;
        // Band m begins at m * sourceFrames in the source and at m * destFrames in the
        // destination.
        std::copy(src, src + count, dest.data() + m * destFrames + to);
    }
}

} // namespace

std::shared_ptr<MLMultiArray> prependMelCache(const MLMultiArray& mel, const MLMultiArray* melCache,
                                              std::int64_t melFeatures, std::int64_t totalMelFrames,
                                              std::int64_t preEncodeCache) {
    std::vector<float> input(static_cast<std::size_t>(std::max<std::int64_t>(melFeatures * totalMelFrames, 0)), 0.0f);
    // The cache is written first, so where a cache longer than preEncodeCache overlaps the chunk's
    // start, the chunk's frames win.
    if (melCache != nullptr) {
        const std::int64_t cacheFrames = dim(*melCache, 2);
        const std::int64_t bands = std::min(dim(*melCache, 1), melFeatures);
        copyFrames(coreml::readFloats(*melCache), cacheFrames, bands, 0, std::min(cacheFrames, totalMelFrames), input,
                   totalMelFrames, 0);
    }
    const std::int64_t frames = dim(mel, 2);
    // Bands beyond melFeatures are dropped, and a source with fewer bands leaves the remaining
    // rows zero.
    const std::int64_t bands = std::min(dim(mel, 1), melFeatures);
    const std::int64_t start = std::clamp<std::int64_t>(preEncodeCache, 0, totalMelFrames);
    // With 121 total frames and a cache of 9, a 112-frame chunk fills frames 9 to 120 exactly. A
    // 100-frame chunk leaves frames 109 to 120 at zero, and a 130-frame chunk loses its last 18.
    const std::int64_t n = std::min(totalMelFrames - start, frames);
    copyFrames(coreml::readFloats(mel), frames, bands, 0, n, input, totalMelFrames, start);
    return floatArray({1, melFeatures, totalMelFrames}, input);
}

std::shared_ptr<MLMultiArray> extractMelCache(const MLMultiArray& mel, std::int64_t preEncodeCache) {
    const std::int64_t bands = dim(mel, 1);
    const std::int64_t frames = dim(mel, 2);
    // With 112 frames and preEncodeCache 9, frames 103 to 111 are kept; a value of 0 or below
    // gives the shape [1, M, 0].
    const std::int64_t k = std::clamp<std::int64_t>(preEncodeCache, 0, frames);
    std::vector<float> cache(static_cast<std::size_t>(bands * k));
    copyFrames(coreml::readFloats(mel), frames, bands, frames - k, k, cache, k, 0);
    return floatArray({1, bands, k}, cache);
}

std::shared_ptr<MLMultiArray> extractEncoderStep(const MLMultiArray& encoded, std::int64_t timeIndex) {
    // Reads the whole output on every call; the span overload lets a caller read once and take
    // many steps.
    return extractEncoderStep(coreml::readFloats(encoded), dim(encoded, 1), dim(encoded, 2), timeIndex);
}

std::shared_ptr<MLMultiArray> extractEncoderStep(std::span<const float> encoded, std::int64_t dimension,
                                                 std::int64_t frames, std::int64_t timeIndex) {
    std::vector<float> step(static_cast<std::size_t>(dimension));
    // With T = 14 and timeIndex 3 this reads elements 3, 17, 31 and so on.
    for (std::int64_t d = 0; d < dimension; ++d) step[d] = encoded[d * frames + timeIndex];
    return floatArray({1, dimension, 1}, step);
}

std::shared_ptr<MLMultiArray> sliceDecoderOutput(const MLMultiArray& decoderOut) {
    const std::int64_t hidden = dim(decoderOut, 1);
    const std::int64_t steps = dim(decoderOut, 2);
    const std::vector<float> values = coreml::readFloats(decoderOut);
    std::vector<float> slice(static_cast<std::size_t>(hidden), 0.0f); // an output without steps gives zeros
    if (steps > 0) {
        // Element h * U is step 0 of row h; with U = 2 that is elements 0, 2, 4 and so on.
        for (std::int64_t h = 0; h < hidden; ++h) slice[h] = values[h * steps];
    }
    return floatArray({1, hidden, 1}, slice);
}

std::int64_t argmax(const MLMultiArray& logits) {
    // The first of the largest: read in place when the values lie in order as floats (a joint's scores at
    // every step), else from a copy.
    const auto firstLargest = [](const float* values, std::size_t n) -> std::int64_t {
        if (n == 0) return -1;
        std::size_t best = 0;
        for (std::size_t i = 1; i < n; ++i) {
            // Strict greater-than keeps the earlier index on ties.
            if (values[i] > values[best]) best = i;
        }
        return static_cast<std::int64_t>(best);
    };
    if (logits.dataType() == coreml::MLMultiArrayDataType::float32 && logits.isContiguous())
        return firstLargest(static_cast<const float*>(logits.dataPointer()),
                            static_cast<std::size_t>(logits.count()));
    const std::vector<float> values = coreml::readFloats(logits);
    return firstLargest(values.data(), values.size());
}

} // namespace solvane::NemotronArrays
