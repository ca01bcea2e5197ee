/*
 * Builds the flow decoder's inputs for one frame and reads its output. drawFlowNoise takes two
 * bounded draws from the seeded generator for each value and turns every pair into one Gaussian
 * value by the Box-Muller cosine form, scaled by sqrt(temperature). flowDecode feeds that noise
 * and the flattened transformer output to the decoder model and returns the first 32 floats of its
 * latent. The remaining helpers copy a checked number of floats into fresh float32 arrays of the
 * shapes the frame loop's models take.
 */
#include "Solvane/TTS/PocketTTS/Pipeline/FlowDecoding.hpp"

#include "Platform/CoreML/Float16.hpp"
#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace solvane::PocketTtsSynthesizer {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr int kLatent = PocketTtsConstants::latentDim;
// Each draw is bounded by this value, so a draw lies in 0 ... 2^24 inclusive.
constexpr std::uint32_t kDrawBound = (1u << 24) + 1;
// Dividing by 2^24 maps a draw into [0, 1]; a draw of 2^24 gives exactly 1.
constexpr float kDrawScale = 16777216.0f;
// 0x40C90FDA: one unit below the float nearest to 2 pi.
const float kTwoPi = std::bit_cast<float>(0x40C90FDAu);

Tensor floatArray(std::vector<std::int64_t> shape, std::span<const float> values, std::size_t count,
                  std::string_view what) {
    // The source must hold at least `count` values; values past `count` are ignored.
    if (values.size() < count)
        throw PocketTTSError::processingFailed(std::string(what) + " has " + std::to_string(values.size()) +
                                               " values, expected " + std::to_string(count));
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    // count must equal the shape's element count for the copy to fill the array; every caller here
    // passes 32 or dim to match.
    std::memcpy(array->dataPointer(), values.data(), count * sizeof(float));
    return array;
}

} // namespace

std::vector<float> readLeadingFloats(const MLMultiArray& array, std::size_t count, std::string_view what) {
    const auto type = array.dataType();
    const bool floatType = type == MLMultiArrayDataType::float16 || type == MLMultiArrayDataType::float32;
    // Both the element type and the length are checked before any read, and the message reports
    // the actual type and count.
    if (!floatType || static_cast<std::size_t>(array.count()) < count)
        throw PocketTTSError::processingFailed(std::string(what) + " holds " + std::to_string(array.count()) +
                                               " " + std::string(coreml::toString(type)) +
                                               " values, expected at least " + std::to_string(count) +
                                               " Float16 or Float32 values");
    std::vector<float> values(count);
    // Contiguous float32 is copied bytewise and contiguous float16 is widened in bulk; any other
    // layout goes element by element through floatValue, which follows the strides.
    if (array.isContiguous() && type == MLMultiArrayDataType::float32) {
        std::memcpy(values.data(), array.dataPointer(), count * sizeof(float));
    } else if (array.isContiguous()) {
        coreml::halfToFloat(static_cast<const std::uint16_t*>(array.dataPointer()), values.data(), count);
    } else {
        for (std::size_t i = 0; i < count; ++i)
            values[i] = array.floatValue(static_cast<std::int64_t>(i));
    }
    return values;
}

float flowNoiseValue(std::uint32_t d1, std::uint32_t d2, float temperature) {
    // denorm_min keeps u1 above zero, so log(u1) stays finite when d1 is 0; d1 = 2^24 gives u1 =
    // 1, log 0 and a value of 0.
    const float u1 = static_cast<float>(d1) / kDrawScale + std::numeric_limits<float>::denorm_min();
    const float u2 = static_cast<float>(d2) / kDrawScale;
    // Example: d1 = 2^23 gives u1 = 0.5 and sqrt(-2 ln 0.5) ≈ 1.177; with d2 = 0 the cosine is 1,
    // so temperature 1 yields about 1.177.
    return std::sqrt(temperature) * (std::sqrt(-2.0f * std::log(u1)) * std::cos(kTwoPi * u2));
}

std::array<float, 32> drawFlowNoise(float temperature, SeededRNG& rng) {
    std::array<float, 32> noise{};
    for (auto& value : noise) {
        // d1 is drawn before d2 for each value, so for a given seed the draw order fixes which
        // draw feeds the logarithm; swapping the order changes the noise.
        const auto d1 = rng.next(kDrawBound);
        const auto d2 = rng.next(kDrawBound);
        value = flowNoiseValue(d1, d2, temperature);
    }
    return noise;
}

std::vector<float> flowDecode(const MLMultiArray& transformerOut, float temperature,
                              const PocketTtsModel& model, SeededRNG& rng) {
    const auto noise = drawFlowNoise(temperature, rng);
    std::map<std::string, coreml::MLFeatureValue> inputs;
    // The decoder takes a flat [1, 1024] input whatever the transformer output's shape or element
    // type.
    inputs["transformer_out"] = reshapeToFlat(transformerOut, PocketTtsConstants::transformerDim);
    // The frame's 32 noise values are the decoder's starting latent.
    inputs["latent_init"] = floatArray({1, kLatent}, noise, kLatent, "noise");
    const auto outputs = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));

    const auto& names = model.modelDescription().outputNames;
    std::string name = "latent_final";
    // Falls back to the first declared output when none is called latent_final; with no declared
    // outputs the name stays latent_final.
    if (std::find(names.begin(), names.end(), name) == names.end() && !names.empty()) name = names.front();
    const auto latent = coreml::multiArrayFeature(*outputs, name);
    if (!latent) throw PocketTTSError::processingFailed("Missing fused flow decoder latent_final output");
    // Only the first 32 values are taken; a float16 output is widened to float.
    return readLeadingFloats(*latent, kLatent, "flow decoder output " + name);
}

Tensor createBosEmbedding(std::span<const float> values) {
    return floatArray({1, kLatent}, values, kLatent, "BOS embedding");
}

Tensor createSequenceFromLatent(std::span<const float> latent) {
    return floatArray({1, 1, kLatent}, latent, kLatent, "latent");
}

Tensor createNaNSequence() {
    auto array = MLMultiArray::make({1, 1, kLatent}, MLMultiArrayDataType::float32);
    const float nan = std::bit_cast<float>(0x7FC00000u);
    auto* data = static_cast<float*>(array->dataPointer());
    for (int i = 0; i < kLatent; ++i)
        data[i] = nan;
    return array;
}

Tensor reshapeToFlat(const MLMultiArray& array, int dim) {
    // The values are copied into a new contiguous float32 array; the input array is left
    // unchanged.
    const auto values = readLeadingFloats(array, static_cast<std::size_t>(dim), "transformer output");
    return floatArray({1, dim}, values, static_cast<std::size_t>(dim), "transformer output");
}

} // namespace solvane::PocketTtsSynthesizer
