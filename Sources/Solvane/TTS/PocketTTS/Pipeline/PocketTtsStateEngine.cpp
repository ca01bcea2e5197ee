/*
 * Runs the stateful flow-LM through one Core ML state and tracks the cache position alongside it.
 * prefill and generateFrame build float32 inputs, pass the shared state to the prefill or generate
 * function, and advance position_. Both refuse to go past kRows. The cache buffers are read and
 * written as raw float16 bit patterns: directly when contiguous, element by element through the
 * strides otherwise. Snapshots are captured, restored and zeroed this way. fp16Snapshot converts a
 * voice's float cache into the same form. Buffer and output problems raise StateError, and
 * everything else raises PocketTTSError.
 */
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"

#include "Platform/Accelerate/Vector.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/FlowDecoding.hpp"
#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <algorithm>
#include <cstring>
#include <map>

namespace solvane {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr int kRow = PocketTtsConstants::embeddingDim;
constexpr int kWindow = PocketTtsConstants::condPrefillMaxTokens;
constexpr int kLatent = PocketTtsConstants::latentDim;
// kRows is a float so it compares directly with position_, which the model reports as a float.
constexpr float kRows = static_cast<float>(PocketTtsConstants::kvCacheMaxLen);

std::string kName(int layer) {
    return "k_cache" + std::to_string(layer);
}

std::string vName(int layer) {
    return "v_cache" + std::to_string(layer);
}

// Formats a position as a whole number for messages by truncating any fraction, so 37.9 prints as
// 37.
std::string whole(float value) {
    return std::to_string(static_cast<long long>(value));
}

// Makes a zeroed float32 array of `shape` and copies min(values.size(), count) leading values. For
// example, with count 3·kRow and only 2·kRow values, 2·kRow floats are copied and the rest stay
// zero.
std::shared_ptr<MLMultiArray> floats(std::vector<std::int64_t> shape, std::span<const float> values,
                                     std::size_t count) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    // The whole array is cleared first, so padding past `count` is zero however the array was
    // allocated.
    std::memset(array->dataPointer(), 0, static_cast<std::size_t>(array->count()) * sizeof(float));
    const auto taken = std::min(values.size(), count);
    if (taken > 0) std::memcpy(array->dataPointer(), values.data(), taken * sizeof(float));
    return array;
}

std::shared_ptr<MLMultiArray> scalar(float value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
    array->setValue(0, value);
    return array;
}

// The buffer must hold float16 values, `expected` of them.
void validateBuffer(const MLMultiArray& buffer, const std::string& name, std::int64_t expected) {
    if (buffer.dataType() != MLMultiArrayDataType::float16)
        throw PocketTtsStateEngine::StateError::unsupportedStateLayout(name);
    if (buffer.count() != expected)
        throw PocketTtsStateEngine::StateError::stateBufferMismatch(name, expected, buffer.count());
    // A contiguous buffer of any rank passes. A strided buffer passes only at rank 4, because
    // forEachStrided indexes exactly four dimensions.
    if (!buffer.isContiguous() && buffer.shape().size() != 4)
        throw PocketTtsStateEngine::StateError::unsupportedStateLayout(name);
}

// Calls `visit(logical index, element offset)` for every element of a rank-4 strided buffer, in row-major
// order of its logical shape.
template <typename Visit> void forEachStrided(const MLMultiArray& buffer, Visit visit) {
    // Each logical index is combined with its stride, so the k-th visit matches the k-th element
    // of a contiguous copy. For example, shape [1,2,1,2] with strides [8,4,2,1] visits offsets 0,
    // 1, 4 and 5 as k runs from 0 to 3.
    const auto& shape = buffer.shape();
    const auto& strides = buffer.strides();
    std::size_t k = 0;
    for (std::int64_t i0 = 0; i0 < shape[0]; ++i0)
        for (std::int64_t i1 = 0; i1 < shape[1]; ++i1)
            for (std::int64_t i2 = 0; i2 < shape[2]; ++i2)
                for (std::int64_t i3 = 0; i3 < shape[3]; ++i3)
                    visit(k++, i0 * strides[0] + i1 * strides[1] + i2 * strides[2] + i3 * strides[3]);
}

std::string stateErrorText(PocketTtsStateEngine::StateError::Kind kind, const std::string& name,
                           std::int64_t expected, std::int64_t actual) {
    using Kind = PocketTtsStateEngine::StateError::Kind;
    switch (kind) {
    case Kind::stateBufferMismatch:
        return "State buffer " + name + " holds " + std::to_string(actual) + " values, expected " +
               std::to_string(expected);
    case Kind::unsupportedStateLayout:
        return "State buffer " + name + " is not a float16 buffer the engine can copy";
    case Kind::missingOutput:
        return "Stateful generate output " + name + " is missing";
    }
    return {};
}

} // namespace

PocketTtsStateEngine::StateError::StateError(Kind kind, std::string name, std::int64_t expected,
                                             std::int64_t actual, const std::string& message)
    : SolvaneError(message), kind_(kind), name_(std::move(name)), expected_(expected), actual_(actual) {}

PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::stateBufferMismatch(std::string name,
                                                                                       std::int64_t expected,
                                                                                       std::int64_t actual) {
    // The message is formatted from `name` before `name` is moved into the error's field.
    const auto text = stateErrorText(Kind::stateBufferMismatch, name, expected, actual);
    return {Kind::stateBufferMismatch, std::move(name), expected, actual, text};
}

PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::unsupportedStateLayout(std::string name) {
    const auto text = stateErrorText(Kind::unsupportedStateLayout, name, 0, 0);
    return {Kind::unsupportedStateLayout, std::move(name), 0, 0, text};
}

PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::missingOutput(std::string name) {
    const auto text = stateErrorText(Kind::missingOutput, name, 0, 0);
    return {Kind::missingOutput, std::move(name), 0, 0, text};
}

PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, int layers)
    : models_(std::move(models)), state_(models_.generate->makeState()), layers_(layers) {}

void PocketTtsStateEngine::prefill(std::span<const float> flatConditioning, int tokenCount) {
    // The rows go in windows of at most kWindow, each at the position the previous call returned.
    // For example, 600 rows with a window of 256 make calls of 256, 256 and 88 rows. A tokenCount
    // of zero or less makes no call.
    for (int offset = 0; offset < tokenCount;) {
        const int n = std::min(tokenCount - offset, kWindow);
        // The cache has 512 rows; a window past them would be lost or wrap, so it is refused.
        if (position_ + static_cast<float>(n) > kRows)
            throw PocketTTSError::processingFailed("stateful flow-LM cache holds 512 rows; a prefill of " +
                                                   std::to_string(n) + " rows at position " +
                                                   whole(position_) + " would pass them");
        // `from` is clamped to the list's size. A list shorter than tokenCount rows then yields an
        // empty or partial subspan, and floats pads it with zeros.
        const auto from = std::min(flatConditioning.size(), static_cast<std::size_t>(offset) * kRow);
        std::map<std::string, coreml::MLFeatureValue> inputs;
        inputs["conditioning"] =
            floats({1, kWindow, kRow}, flatConditioning.subspan(from), static_cast<std::size_t>(n) * kRow);
        inputs["valid_len"] = scalar(static_cast<float>(n));
        inputs["position"] = scalar(position_);
        const auto outputs = models_.prefill->statefulPrediction(
            coreml::MLDictionaryFeatureProvider(std::move(inputs)), *state_);
        const auto newPosition = coreml::multiArrayFeature(*outputs, "new_position");
        // The position the model reports is preferred. If it reports none, the position advances
        // by the rows sent.
        position_ = newPosition && newPosition->count() > 0 ? newPosition->floatValue(0)
                                                            : position_ + static_cast<float>(n);
        offset += n;
    }
}

PocketTtsStateEngine::Frame PocketTtsStateEngine::generateFrame(std::span<const float> sequence,
                                                                std::span<const float> noise) {
    // Each step writes one cache row at position_, so no step is allowed once every row is used.
    if (position_ >= kRows)
        throw PocketTTSError::processingFailed("stateful flow-LM cache holds 512 rows; no step at position " +
                                               whole(position_));
    std::map<std::string, coreml::MLFeatureValue> inputs;
    inputs["sequence"] = floats({1, 1, kLatent}, sequence, kLatent);
    inputs["latent_init"] = floats({1, kLatent}, noise, kLatent);
    inputs["position"] = scalar(position_);
    const auto outputs =
        models_.generate->statefulPrediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)), *state_);
    const auto latent = coreml::multiArrayFeature(*outputs, "latent_final");
    // Both outputs are checked before position_ moves, so a failed step leaves the position
    // unchanged.
    if (!latent) throw StateError::missingOutput("latent_final");
    const auto eos = coreml::multiArrayFeature(*outputs, "is_eos");
    if (!eos) throw StateError::missingOutput("is_eos");
    if (eos->count() < 1) throw PocketTTSError::processingFailed("Stateful generate output is_eos is empty");
    Frame frame;
    const auto values = PocketTtsSynthesizer::readLeadingFloats(*latent, kLatent, "latent_final");
    std::copy(values.begin(), values.end(), frame.latent.begin());
    frame.eosLogit = eos->floatValue(0);
    // Each generated frame occupies one cache row.
    position_ += 1;
    return frame;
}

void PocketTtsStateEngine::writeStateBuffer(std::span<const std::uint16_t> values, const std::string& name) {
    state_->withMultiArray(name, [&](MLMultiArray& buffer) {
        // Validation compares against the length of the given values, so a wrongly sized buffer is
        // refused before anything is written to it.
        validateBuffer(buffer, name, static_cast<std::int64_t>(values.size()));
        auto* data = static_cast<std::uint16_t*>(buffer.dataPointer());
        if (buffer.isContiguous()) {
            std::memcpy(data, values.data(), values.size() * sizeof(std::uint16_t));
            return;
        }
        // For a strided rank-4 buffer, the k-th value is written at the offset forEachStrided
        // computes for it.
        forEachStrided(buffer, [&](std::size_t k, std::int64_t at) { data[at] = values[k]; });
    });
}

std::vector<std::uint16_t> PocketTtsStateEngine::readStateBuffer(const std::string& name) const {
    std::vector<std::uint16_t> values;
    state_->withMultiArray(name, [&](MLMultiArray& buffer) {
        // Reading takes the buffer's own count as expected, so only the element type and layout
        // can fail here.
        validateBuffer(buffer, name, buffer.count());
        values.resize(static_cast<std::size_t>(buffer.count()));
        const auto* data = static_cast<const std::uint16_t*>(buffer.dataPointer());
        if (buffer.isContiguous()) {
            std::memcpy(values.data(), data, values.size() * sizeof(std::uint16_t));
            return;
        }
        forEachStrided(buffer, [&](std::size_t k, std::int64_t at) { values[k] = data[at]; });
    });
    return values;
}

void PocketTtsStateEngine::resetToZero() {
    // One zero buffer is reused for every K and V buffer. Each state buffer must hold exactly
    // bufferCount values, or validation throws.
    const std::vector<std::uint16_t> zeros(static_cast<std::size_t>(bufferCount), 0);
    for (int i = 0; i < layers_; ++i) {
        writeStateBuffer(zeros, kName(i));
        writeStateBuffer(zeros, vName(i));
    }
    position_ = 0;
}

void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
    // Snapshot layers beyond layers_ are ignored, and too few layers throw before any buffer is
    // written.
    if (snapshot.kBuffers.size() < static_cast<std::size_t>(layers_) ||
        snapshot.vBuffers.size() < static_cast<std::size_t>(layers_))
        throw PocketTTSError::processingFailed("state snapshot has " +
                                               std::to_string(snapshot.kBuffers.size()) +
                                               " layers, the model has " + std::to_string(layers_));
    // If a buffer fails validation partway through, the earlier layers stay written and position_
    // keeps its old value.
    for (int i = 0; i < layers_; ++i) {
        writeStateBuffer(snapshot.kBuffers[static_cast<std::size_t>(i)], kName(i));
        writeStateBuffer(snapshot.vBuffers[static_cast<std::size_t>(i)], vName(i));
    }
    position_ = snapshot.position;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() const {
    Fp16Snapshot snapshot;
    for (int i = 0; i < layers_; ++i) {
        // Reading goes layer by layer, K then V, in the same order reset writes them back.
        snapshot.kBuffers.push_back(readStateBuffer(kName(i)));
        snapshot.vBuffers.push_back(readStateBuffer(vName(i)));
    }
    snapshot.position = position_;
    return snapshot;
}

PocketTtsStateEngine::Fp16Snapshot
PocketTtsStateEngine::fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers) {
    const auto count = snapshot.layers.size();
    if (count != static_cast<std::size_t>(layers))
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(count) +
                                               " != model layer count " + std::to_string(layers));
    const int rows = snapshot.cacheSeqLen;
    // More rows than the cache holds cannot fit into a bufferCount-sized buffer, so such a
    // snapshot is refused.
    if (rows > PocketTtsConstants::kvCacheMaxLen)
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(rows) +
                                               " exceeds capacity " +
                                               std::to_string(PocketTtsConstants::kvCacheMaxLen));
    // Each layer's cache holds K, then V, each of rows·kRow floats, so a layer must hold twice
    // that amount. The rows past `rows` in each bufferCount buffer stay zero.
    const auto half = static_cast<std::size_t>(std::max(rows, 0)) * kRow;
    Fp16Snapshot result;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& cache = snapshot.layers[i].cache;
        if (cache.size() != 2 * half)
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(cache.size()) + " floats, expected " +
                                                   std::to_string(2 * half));
        auto& k = result.kBuffers.emplace_back(static_cast<std::size_t>(bufferCount), 0);
        auto& v = result.vBuffers.emplace_back(static_cast<std::size_t>(bufferCount), 0);
        // K is converted from the first half and V from the second, into the leading rows of the
        // zeroed buffers. The uint16 storage is reinterpreted as _Float16 to receive the converted
        // bits.
        vdsp::convertFloatToHalf(cache.data(), reinterpret_cast<_Float16*>(k.data()), half);
        vdsp::convertFloatToHalf(cache.data() + half, reinterpret_cast<_Float16*>(v.data()), half);
    }
    // A snapshot with no layers, which passes only when `layers` is 0, starts at position 0.
    result.position = count ? static_cast<float>(snapshot.layers[0].offset) : 0.0f;
    return result;
}

} // namespace solvane
