/*
 * Creates, copies and rewrites the flow-LM key-value cache that the conditioning and step models
 * read and return. An unsplit cache is one [2, 1, kCacheRows, 16, 64] tensor per layer, holding
 * the key plane and then the value plane. A split cache keeps key tensors in caches and value
 * tensors in vCaches, each [1, kCacheRows, 16, 64]. Every layer also has a one-element position
 * tensor. addCacheInputs names these tensors as model inputs and extractCacheOutputs swaps in the
 * tensors a model returns, while cloneKVCacheState deep-copies every tensor so that two states
 * share no storage.
 */
#include "Solvane/TTS/PocketTTS/Pipeline/KVCacheState.hpp"

#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace solvane::PocketTtsSynthesizer {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

const std::vector<std::int64_t> kUnsplitShape{2, 1, kCacheRows, 16, 64};
const std::vector<std::int64_t> kSplitShape{1, kCacheRows, 16, 64};
// Floats in one key or value plane, and the start of the value plane in an unsplit tensor.
constexpr std::int64_t kPlaneFloats = kCacheRows * kCacheRowFloats;

// The position is held as a one-element float32 tensor, the form the models take and return.
Tensor positionTensor(double value) {
    auto position = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
    position->setValue(0, value);
    return position;
}

float* floats(const Tensor& tensor) {
    return static_cast<float*>(tensor->dataPointer());
}

// The first `rows` rows of a zeroed cache plane come from `source`; the rest stay zero.
void fillPlane(float* plane, const float* source, std::int64_t rows) {
    // Copies rows * kCacheRowFloats floats; the caller has already checked rows against kCacheRows
    // and against the source's length.
    std::memcpy(plane, source, static_cast<std::size_t>(rows * kCacheRowFloats) * sizeof(float));
}

Tensor copyTensor(const Tensor& source) {
    // A strided source is copied element by element through double into a new contiguous array of
    // the same type; a contiguous source takes a single memcpy.
    if (!source->isContiguous()) {
        auto copy = MLMultiArray::make(source->shape(), source->dataType());
        for (std::int64_t i = 0; i < source->count(); ++i)
            copy->setValue(i, source->doubleValue(i));
        return copy;
    }
    auto copy = uninitializedArray(source->shape(), source->dataType());
    const auto bytes = static_cast<std::size_t>(source->count()) * coreml::elementSize(source->dataType());
    // An empty tensor skips the copy.
    if (bytes > 0) std::memcpy(copy->dataPointer(), source->dataPointer(), bytes);
    return copy;
}

std::vector<Tensor> copyAll(const std::vector<Tensor>& tensors) {
    std::vector<Tensor> copies;
    copies.reserve(tensors.size());
    for (const auto& tensor : tensors)
        copies.push_back(copyTensor(tensor));
    return copies;
}

void requireLayers(const KVCacheState& state, std::size_t layers) {
    // vCaches is checked only when the state is split; an unsplit state has none.
    const bool vMissing = state.vCaches && state.vCaches->size() < layers;
    // A state with fewer layers throws; a state with more layers than asked passes.
    if (state.caches.size() < layers || state.positions.size() < layers || vMissing)
        throw PocketTTSError::processingFailed("KV cache state has " + std::to_string(state.caches.size()) +
                                               " layers, the model has " + std::to_string(layers));
}

} // namespace

Tensor uninitializedArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType type) {
    std::int64_t count = 1;
    for (const auto d : shape) {
        // A negative dimension is passed to make so that its own error reports the shape.
        if (d < 0) return MLMultiArray::make(shape, type); // reports the bad shape
        count *= d;
    }
    // An empty shape takes make's path, so no zero-byte allocation happens.
    if (count == 0) return MLMultiArray::make(shape, type);
    constexpr std::size_t alignment = 64;
    auto bytes = static_cast<std::size_t>(count) * coreml::elementSize(type);
    // aligned_alloc needs a size that is a multiple of the alignment, e.g. 100 bytes round up to
    // 128.
    bytes = (bytes + alignment - 1) / alignment * alignment;
    void* storage = std::aligned_alloc(alignment, bytes);
    if (!storage) throw std::bad_alloc();
    // The array owns the buffer and frees it through the deleter. The contents are not set, so the
    // caller must write every element, as copyTensor does.
    return MLMultiArray::make(storage, shape, type, coreml::contiguousStrides(shape),
                              [](void* p) { std::free(p); });
}

KVCacheState emptyKVCacheState(int layers, bool splitKV) {
    KVCacheState state;
    // vCaches is present exactly when the cache is split, and addCacheInputs picks the input names
    // from that.
    if (splitKV) state.vCaches.emplace();
    for (int i = 0; i < layers; ++i) {
        if (splitKV) {
            state.caches.push_back(MLMultiArray::make(kSplitShape, MLMultiArrayDataType::float32));
            state.vCaches->push_back(MLMultiArray::make(kSplitShape, MLMultiArrayDataType::float32));
        } else {
            state.caches.push_back(MLMultiArray::make(kUnsplitShape, MLMultiArrayDataType::float32));
        }
        // Every layer starts at position 0.
        state.positions.push_back(positionTensor(0.0));
    }
    return state;
}

KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV) {
    if (snapshot.layers.size() != static_cast<std::size_t>(layers))
        throw PocketTTSError::processingFailed("voice snapshot layer count " +
                                               std::to_string(snapshot.layers.size()) +
                                               " != model layer count " + std::to_string(layers));
    const std::int64_t seqLen = snapshot.cacheSeqLen;
    // A shorter snapshot is allowed; the rows after seqLen stay zero.
    if (seqLen > kCacheRows)
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) +
                                               " exceeds model capacity " + std::to_string(kCacheRows));
    // Each layer holds seqLen key rows followed by seqLen value rows, e.g. seqLen 100 needs 200 *
    // kCacheRowFloats floats. A negative cacheSeqLen gives a negative count and fails the size
    // check below.
    const std::int64_t expected = seqLen * 2 * kCacheRowFloats;
    KVCacheState state;
    if (splitKV) state.vCaches.emplace();
    for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
        const auto& layer = snapshot.layers[i];
        if (static_cast<std::int64_t>(layer.cache.size()) != expected)
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(layer.cache.size()) + " floats, expected " +
                                                   std::to_string(expected));
        const float* keys = layer.cache.data();
        // The value rows start right after the seqLen key rows.
        const float* values = keys + seqLen * kCacheRowFloats;
        if (splitKV) {
            auto keyCache = MLMultiArray::make(kSplitShape, MLMultiArrayDataType::float32);
            auto valueCache = MLMultiArray::make(kSplitShape, MLMultiArrayDataType::float32);
            fillPlane(floats(keyCache), keys, seqLen);
            fillPlane(floats(valueCache), values, seqLen);
            state.caches.push_back(std::move(keyCache));
            state.vCaches->push_back(std::move(valueCache));
        } else {
            auto cache = MLMultiArray::make(kUnsplitShape, MLMultiArrayDataType::float32);
            fillPlane(floats(cache), keys, seqLen);
            // In an unsplit tensor the value plane starts kPlaneFloats floats in, after the key
            // plane.
            fillPlane(floats(cache) + kPlaneFloats, values, seqLen);
            state.caches.push_back(std::move(cache));
        }
        // The offset is narrowed to float before it is stored, matching what the float32 position
        // tensor holds.
        state.positions.push_back(positionTensor(static_cast<double>(static_cast<float>(layer.offset))));
    }
    return state;
}

KVCacheState cloneKVCacheState(const KVCacheState& state) {
    KVCacheState copy;
    copy.caches = copyAll(state.caches);
    // vCaches is copied only when present, so a clone keeps the split or unsplit form.
    if (state.vCaches) copy.vCaches = copyAll(*state.vCaches);
    copy.positions = copyAll(state.positions);
    return copy;
}

Tensor createConditioningToken(std::span<const float> values, std::size_t offset, int dim) {
    const auto width = static_cast<std::size_t>(dim);
    // The offset is tested first, so values.size() - offset cannot wrap. Example: 2048 floats with
    // dim 1024 pass at offset 1024 and throw at offset 1536.
    if (offset > values.size() || values.size() - offset < width)
        throw PocketTTSError::processingFailed("conditioning row at float " + std::to_string(offset) +
                                               " needs " + std::to_string(width) + " floats, " +
                                               std::to_string(values.size()) + " given");
    auto token = MLMultiArray::make({1, 1, static_cast<std::int64_t>(dim)}, MLMultiArrayDataType::float32);
    // dim 0 gives a [1, 1, 0] token and copies nothing.
    if (width > 0) std::memcpy(token->dataPointer(), values.data() + offset, width * sizeof(float));
    return token;
}

void addCacheInputs(std::map<std::string, coreml::MLFeatureValue>& inputs, const KVCacheState& state,
                    int layers) {
    // Throws when the state has fewer layers than asked, before any input is set.
    requireLayers(state, static_cast<std::size_t>(layers));
    for (int i = 0; i < layers; ++i) {
        const auto n = std::to_string(i);
        const auto layer = static_cast<std::size_t>(i);
        // The state's split form, not the model's keys, chooses between the cache<i> and the
        // k_cache<i>/v_cache<i> names.
        if (state.vCaches) {
            inputs["k_cache" + n] = state.caches[layer];
            inputs["v_cache" + n] = (*state.vCaches)[layer];
        } else {
            inputs["cache" + n] = state.caches[layer];
        }
        inputs["position" + n] = state.positions[layer];
    }
}

void extractCacheOutputs(const coreml::MLFeatureProvider& outputs, KVCacheState& state,
                         const PocketTtsLayerKeys& layerKeys, std::string_view modelLabel) {
    const std::string label(modelLabel);
    // Here the layer count comes from the model's cache output names.
    requireLayers(state, layerKeys.cacheKeys.size());
    for (std::size_t i = 0; i < layerKeys.cacheKeys.size(); ++i) {
        const auto& cacheName = layerKeys.cacheKeys[i];
        auto cache = coreml::multiArrayFeature(outputs, cacheName);
        if (!cache)
            throw PocketTTSError::processingFailed("Missing " + label + " cache output: " + cacheName);
        const std::string positionName = i < layerKeys.positionKeys.size() ? layerKeys.positionKeys[i] : "";
        auto position = coreml::multiArrayFeature(outputs, positionName);
        if (!position)
            throw PocketTTSError::processingFailed("Missing " + label + " position output: " + positionName);
        // Layers are replaced one at a time, so a missing output in a later layer throws after
        // earlier layers were already updated.
        state.caches[i] = std::move(cache);
        state.positions[i] = std::move(position);
        // V-cache outputs are required whenever the model names them, but they are stored only in
        // a split state; otherwise they are checked and dropped.
        if (layerKeys.vCacheKeys) {
            const std::string vName = i < layerKeys.vCacheKeys->size() ? (*layerKeys.vCacheKeys)[i] : "";
            auto vCache = coreml::multiArrayFeature(outputs, vName);
            if (!vCache)
                throw PocketTTSError::processingFailed("Missing " + label + " v-cache output: " + vName);
            if (state.vCaches) (*state.vCaches)[i] = std::move(vCache);
        }
    }
}

} // namespace solvane::PocketTtsSynthesizer
