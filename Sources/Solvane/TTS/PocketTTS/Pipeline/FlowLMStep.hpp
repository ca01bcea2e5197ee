// Writing a voice and a text chunk into the flow-LM key-value cache through the conditioning models (row by
// row, or up to 256 rows per call), and one autoregressive flow-LM step. The state passed in is updated with
// the tensors each call returns.
#pragma once

#include "Solvane/TTS/PocketTTS/Pipeline/KVCacheState.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsModel.hpp"

#include <optional>
#include <span>
#include <vector>

namespace solvane::PocketTtsSynthesizer {

// Rows 0 ..< tokenCount of `flatConditioning` (1024 floats a row) through the batch conditioning model, 256
// rows a call; the last window is padded with zero rows and "valid_len" tells the real count.
void runCondPrefill(std::span<const float> flatConditioning, int tokenCount, KVCacheState& state,
                    const PocketTtsModel& model, const PocketTtsLayerKeys& layerKeys);

// The cache of one text chunk: the voice (its snapshot, or its prompt frames after `bosBeforeVoice`), then
// the text-embedding rows. The batch model takes the rows when `useFastPrefill` is set and `prefillLayerKeys`
// is present; otherwise `model` takes them one by one. Throws PocketTTSError.processingFailed.
KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData,
                            const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice,
                            const PocketTtsModel& model, const PocketTtsLayerKeys& layerKeys,
                            const PocketTtsModel& prefillModel,
                            const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill);

// The text part of prefillKVCache: the rows into an existing cache (no rows: no call).
void prefillTextRows(const std::vector<std::vector<float>>& textEmbeddings, KVCacheState& state,
                     const PocketTtsModel& model, const PocketTtsLayerKeys& layerKeys,
                     const PocketTtsModel& prefillModel,
                     const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill);

struct FlowLMStepResult {
    Tensor transformerOut; // the model's output as returned
    float eosLogit = 0;    // element 0 of the EOS output
};

// One step from `sequence` ([1, 1, 32]); `bosEmb` goes in only for unsplit models. A failure before the cache
// outputs are read leaves the state as it was.
FlowLMStepResult runFlowLMStep(const Tensor& sequence, const Tensor& bosEmb, KVCacheState& state,
                               const PocketTtsModel& model, const PocketTtsLayerKeys& layerKeys);

} // namespace solvane::PocketTtsSynthesizer
