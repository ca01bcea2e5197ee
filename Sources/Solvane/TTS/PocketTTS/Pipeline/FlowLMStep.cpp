/*
 * Fills the flow-LM key-value cache for one text chunk and runs single autoregressive steps over
 * it. Every model call takes the current cache tensors as inputs through addCacheInputs and
 * replaces them with the model's outputs through extractCacheOutputs. The KVCacheState passed by
 * reference is therefore the only state carried between calls, and the calls must run in sequence
 * order. Conditioning goes through a step model one 1024-float row per call, or through a batch
 * model in windows of condPrefillMaxTokens rows. prefillKVCache sets up the voice part of the
 * cache, then hands the text rows to prefillTextRows; runFlowLMStep gives the frame loop its
 * transformer output and EOS logit.
 */
#include "Solvane/TTS/PocketTTS/Pipeline/FlowLMStep.hpp"

#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <algorithm>
#include <cstring>

namespace solvane::PocketTtsSynthesizer {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr int kRow = PocketTtsConstants::embeddingDim;
constexpr int kWindow = PocketTtsConstants::condPrefillMaxTokens;

// One logger shared by every call, built on first use.
const AppLogger& logger() {
    static const AppLogger log("PocketTtsSynthesizer");
    return log;
}

// The number of cache output names sets how many layers of cache inputs go in and come out.
int layerCount(const PocketTtsLayerKeys& keys) {
    return static_cast<int>(keys.cacheKeys.size());
}

// One conditioning row through the step model.
void condStep(std::span<const float> values, std::size_t offset, KVCacheState& state,
              const PocketTtsModel& model, const PocketTtsLayerKeys& keys) {
    std::map<std::string, coreml::MLFeatureValue> inputs;
    // Copies the 1024 floats at `offset`; createConditioningToken throws if fewer remain.
    inputs["conditioning"] = createConditioningToken(values, offset, kRow);
    addCacheInputs(inputs, state, layerCount(keys));
    const auto outputs = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    // The step's outputs replace the cache and positions, so the next row is conditioned on this
    // one.
    extractCacheOutputs(*outputs, state, keys, "cond_step");
}

} // namespace

void runCondPrefill(std::span<const float> flatConditioning, int tokenCount, KVCacheState& state,
                    const PocketTtsModel& model, const PocketTtsLayerKeys& layerKeys) {
    // A zero or negative count makes no model call and leaves the state as it was.
    if (tokenCount < 1) return;
    const int layers = layerCount(layerKeys);
    for (int start = 0; start < tokenCount;) {
        // With a 256-row window, 300 rows run as a call of 256 rows, then one of 44.
        const int n = std::min(tokenCount - start, kWindow);
        auto conditioning = MLMultiArray::make({1, kWindow, kRow}, MLMultiArrayDataType::float32);
        const auto from = static_cast<std::size_t>(start) * kRow;
        // Copies at most n rows and never past the end of the span, so a short span leaves the
        // rest of the window unwritten instead of reading beyond it.
        if (flatConditioning.size() > from) {
            const auto floats = std::min(flatConditioning.size() - from, static_cast<std::size_t>(n) * kRow);
            std::memcpy(conditioning->dataPointer(), flatConditioning.data() + from, floats * sizeof(float));
        }
        auto validLen = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
        // valid_len goes in as a float32 value.
        validLen->setValue(0, n);
        std::map<std::string, coreml::MLFeatureValue> inputs;
        inputs["conditioning"] = conditioning;
        inputs["valid_len"] = validLen;
        addCacheInputs(inputs, state, layers);
        const auto outputs = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
        // Each window's outputs become the next window's cache inputs.
        extractCacheOutputs(*outputs, state, layerKeys, "cond_prefill");
        start += n;
    }
}

KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData,
                            const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice,
                            const PocketTtsModel& model, const PocketTtsLayerKeys& layerKeys,
                            const PocketTtsModel& prefillModel,
                            const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill) {
    const int layers = layerCount(layerKeys);
    const bool split = layerKeys.isSplit();
    // The batch path needs both the flag and the batch model's keys; otherwise the step model
    // takes the rows.
    const bool fast = useFastPrefill && prefillLayerKeys.has_value();
    KVCacheState state;
    // A shipped voice's snapshot is copied into fresh cache tensors, and its prompt fields are not
    // used.
    if (voiceData.cacheSnapshot) {
        state = kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers, split);
    } else {
        state = emptyKVCacheState(layers, split);
        // A cloned voice with no prompt frames starts from an empty cache and needs no BOS row.
        if (voiceData.promptLength >= 1) {
            if (!bosBeforeVoice)
                throw PocketTTSError::processingFailed(
                    "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the "
                    "language pack to get constants_bin/bos_before_voice.bin.");
            if (bosBeforeVoice->size() != static_cast<std::size_t>(kRow))
                throw PocketTTSError::processingFailed("bos_before_voice has " +
                                                       std::to_string(bosBeforeVoice->size()) +
                                                       " floats, expected " + std::to_string(kRow));
            const auto promptFloats = static_cast<std::size_t>(voiceData.promptLength) * kRow;
            // Only the first promptLength * 1024 floats are used; e.g. promptLength 50 needs
            // 51,200, and any extra floats are ignored.
            if (voiceData.audioPrompt.size() < promptFloats)
                throw PocketTTSError::processingFailed("voice prompt has " +
                                                       std::to_string(voiceData.audioPrompt.size()) +
                                                       " floats, expected " + std::to_string(promptFloats));
            const std::span<const float> prompt(voiceData.audioPrompt.data(), promptFloats);
            // The batch path sends the BOS row and the prompt as one sequence of promptLength + 1
            // rows; the step path sends the same rows in the same order one at a time.
            if (fast) {
                std::vector<float> flat;
                flat.reserve(kRow + promptFloats);
                flat.insert(flat.end(), bosBeforeVoice->begin(), bosBeforeVoice->end());
                flat.insert(flat.end(), prompt.begin(), prompt.end());
                runCondPrefill(flat, voiceData.promptLength + 1, state, prefillModel, *prefillLayerKeys);
            } else {
                condStep(*bosBeforeVoice, 0, state, model, layerKeys);
                for (int j = 0; j < voiceData.promptLength; ++j)
                    condStep(prompt, static_cast<std::size_t>(j) * kRow, state, model, layerKeys);
            }
        }
    }
    // The text rows always come after the voice, so their cache positions follow it.
    prefillTextRows(textEmbeddings, state, model, layerKeys, prefillModel, prefillLayerKeys, useFastPrefill);
    // Logs layer 0's position after the prefill; a state with no layers logs 0.
    const auto position = state.positions.empty() ? 0.0f : state.positions[0]->floatValue(0);
    logger().info("KV cache prefilled to position " + std::to_string(static_cast<long long>(position)));
    return state;
}

void prefillTextRows(const std::vector<std::vector<float>>& textEmbeddings, KVCacheState& state,
                     const PocketTtsModel& model, const PocketTtsLayerKeys& layerKeys,
                     const PocketTtsModel& prefillModel,
                     const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill) {
    // On the batch path, row widths are checked before any model call, so a bad row throws with
    // the cache untouched; on the step path, createConditioningToken checks each row, after
    // earlier rows were already written.
    if (useFastPrefill && prefillLayerKeys && !textEmbeddings.empty()) {
        std::vector<float> flat;
        flat.reserve(textEmbeddings.size() * kRow);
        for (const auto& row : textEmbeddings) {
            if (row.size() != static_cast<std::size_t>(kRow))
                throw PocketTTSError::processingFailed("text embedding row has " +
                                                       std::to_string(row.size()) + " floats, expected " +
                                                       std::to_string(kRow));
            flat.insert(flat.end(), row.begin(), row.end());
        }
        runCondPrefill(flat, static_cast<int>(textEmbeddings.size()), state, prefillModel, *prefillLayerKeys);
    } else {
        for (const auto& row : textEmbeddings)
            condStep(row, 0, state, model, layerKeys);
    }
}

FlowLMStepResult runFlowLMStep(const Tensor& sequence, const Tensor& bosEmb, KVCacheState& state,
                               const PocketTtsModel& model, const PocketTtsLayerKeys& layerKeys) {
    // Both output names are required, and their absence throws before any model call.
    if (!layerKeys.transformerOut || !layerKeys.eosLogit)
        throw PocketTTSError::processingFailed("flowlm_step layer keys missing transformer/eos outputs");
    std::map<std::string, coreml::MLFeatureValue> inputs;
    inputs["sequence"] = sequence;
    // Split-cache models take no bos_emb input.
    if (!layerKeys.isSplit()) inputs["bos_emb"] = bosEmb;
    addCacheInputs(inputs, state, layerCount(layerKeys));
    const auto outputs = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    auto transformer = coreml::multiArrayFeature(*outputs, *layerKeys.transformerOut);
    if (!transformer) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
    const auto eos = coreml::multiArrayFeature(*outputs, *layerKeys.eosLogit);
    if (!eos) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
    if (eos->count() < 1) throw PocketTTSError::processingFailed("flowlm_step EOS logit output is empty");
    const float eosLogit = eos->floatValue(0);
    extractCacheOutputs(*outputs, state, layerKeys, "flowlm_step");
    // The transformer output is handed back without copying or reshaping; flowDecode flattens it.
    return {std::move(transformer), eosLogit};
}

} // namespace solvane::PocketTtsSynthesizer
