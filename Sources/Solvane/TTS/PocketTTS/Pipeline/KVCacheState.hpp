// The flow-LM key-value cache of every transformer layer, and the operations that make it (empty, from a
// shipped voice's snapshot, as an independent copy) and move it in and out of a model call. The models keep
// no state: each call takes the caches and positions and returns new ones, which replace the entries here.
// A tensor that a model returned or received is never written into; copies of a state share tensors.
#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace solvane::PocketTtsSynthesizer {

using Tensor = std::shared_ptr<coreml::MLMultiArray>;

// Cache geometry: 512 rows of 16 heads x 64 values.
inline constexpr std::int64_t kCacheRows = 512;
inline constexpr std::int64_t kCacheRowFloats = 16 * 64;

struct KVCacheState {
    std::vector<Tensor> caches; // unsplit: [2, 1, 512, 16, 64]; split: key cache [1, 512, 16, 64]
    std::optional<std::vector<Tensor>> vCaches; // split models only: value cache [1, 512, 16, 64]
    std::vector<Tensor> positions;              // [1]
};

// Zeroed float32 caches and positions 0.0 for `layers` layers.
KVCacheState emptyKVCacheState(int layers, bool splitKV);
// The snapshot's T rows in the first rows of each cache, the rest zero; positions are the stored offsets.
// Throws PocketTTSError.processingFailed for a layer count other than `layers`, T above 512 or a layer of
// the wrong size.
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV);
// Independent copies of every tensor, each of its own shape and element type.
KVCacheState cloneKVCacheState(const KVCacheState& state);

// A new float32 [1, 1, dim] tensor of values[offset ..< offset + dim]; throws processingFailed when the
// values end before that.
Tensor createConditioningToken(std::span<const float> values, std::size_t offset, int dim);
// Adds "cache<i>" (or "k_cache<i>" and "v_cache<i>") and "position<i>" for layers 0 ..< layers.
void addCacheInputs(std::map<std::string, coreml::MLFeatureValue>& inputs, const KVCacheState& state,
                    int layers);
// Replaces each layer's entries with the model's outputs named by the keys. A missing output throws
// processingFailed naming `modelLabel`; the layers before it are already replaced.
void extractCacheOutputs(const coreml::MLFeatureProvider& outputs, KVCacheState& state,
                         const PocketTtsLayerKeys& layerKeys, std::string_view modelLabel);

// A new array of the shape and type whose storage is not cleared: for callers that fill every element.
Tensor uninitializedArray(const std::vector<std::int64_t>& shape, coreml::MLMultiArrayDataType type);

} // namespace solvane::PocketTtsSynthesizer
