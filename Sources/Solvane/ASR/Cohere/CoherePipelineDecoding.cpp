// The cache-external decoding loop of CoherePipeline and its score rules.
#include "Solvane/ASR/Cohere/CohereAsrError.hpp"
#include "Solvane/ASR/Cohere/CoherePipeline.hpp"

#include "Platform/Accelerate/Vector.hpp"
#include "Platform/CoreML/Float16.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>

namespace solvane {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Additive mask value for blocked positions; it fits in float16 (largest finite value 65504), so
// masks built in a float16 cache type keep it finite.
constexpr float kMasked = -10000.0f;
// Score forced onto banned tokens; it is written only into the float32 score copy, never into a
// model input.
constexpr float kBanned = -1e9f;
// The prompt fills steps 0 to 9; the prediction made at step 9, the last prompt step, is the first
// generated token.
constexpr int kPromptLength = 10;
constexpr int kLastPromptStep = kPromptLength - 1;

// Elements [from, count) of a contiguous new array set to -10000 in its own type.
void maskFrom(MLMultiArray& array, std::int64_t from) {
    // A negative start masks the whole array; a start at or past the end masks nothing.
    from = std::max<std::int64_t>(from, 0);
    const std::int64_t count = array.count();
    if (from >= count) return;
    switch (array.dataType()) {
    // The fast paths write straight into storage, so they rely on the array being contiguous; the
    // half value is converted once and reused for every element.
    case MLMultiArrayDataType::float16: {
        auto* data = static_cast<std::uint16_t*>(array.dataPointer());
        std::fill(data + from, data + count, coreml::floatToHalf(kMasked));
        break;
    }
    case MLMultiArrayDataType::float32: {
        auto* data = static_cast<float*>(array.dataPointer());
        std::fill(data + from, data + count, kMasked);
        break;
    }
    // Any other type goes through setValue one element at a time.
    default:
        for (std::int64_t i = from; i < count; ++i)
            array.setValue(i, kMasked);
    }
}

// A fresh 1x1 int32 array holding one value, used for the token id and the position fed to each
// decoder step.
std::shared_ptr<MLMultiArray> scalarInt32(int value) {
    auto array = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    *static_cast<std::int32_t*>(array->dataPointer()) = value;
    return array;
}

// A cache's input feature name and the name under which the decoder returns its updated copy.
struct CacheNames {
    std::string in, out;
};

// "k_cache_<layer>" and "v_cache_<layer>" in layer order, key before value.
const std::array<CacheNames, 2 * CohereAsrConfig::numDecoderLayers>& cacheNames() {
    // Built once, on the first call. Index 2 x layer is the key cache and 2 x layer + 1 the value
    // cache, so layer 3 gives index 6 (k_cache_3, k_cache_3_out) and index 7 (v_cache_3,
    // v_cache_3_out).
    static const auto names = [] {
        std::array<CacheNames, 2 * CohereAsrConfig::numDecoderLayers> made;
        for (int layer = 0; layer < CohereAsrConfig::numDecoderLayers; ++layer) {
            const std::string k = "k_cache_" + std::to_string(layer);
            const std::string v = "v_cache_" + std::to_string(layer);
            made[static_cast<std::size_t>(2 * layer)] = {k, k + "_out"};
            made[static_cast<std::size_t>(2 * layer + 1)] = {v, v + "_out"};
        }
        return made;
    }();
    return names;
}

} // namespace

// The declared element type of the decoder's k_cache_0 input, which all caches and both masks then
// use; float16 when that input is absent, is not a multi-array or has no constraint.
MLMultiArrayDataType CoherePipeline::cacheDataType(const CohereModel& decoder) {
    const auto& inputs = decoder.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find("k_cache_0");
    if (found != inputs.end() && found->second.type == coreml::MLFeatureType::multiArray &&
        found->second.multiArrayConstraint) {
        return found->second.multiArrayConstraint->dataType;
    }
    return MLMultiArrayDataType::float16;
}

// Zeros over the first encoderValid frames and -10000 after them: with 376 frames of which 300 are
// valid, elements 300 to 375 are masked.
std::shared_ptr<MLMultiArray> CoherePipeline::buildCrossAttentionMask(int encoderSeqLen, int encoderValid,
                                                                      MLMultiArrayDataType dtype) {
    auto mask = MLMultiArray::make({1, 1, 1, encoderSeqLen}, dtype);
    zeroFill(*mask);
    maskFrom(*mask, encoderValid);
    return mask;
}

// Without the static mask the array is step + 1 long and all visible; the static mask is always
// maxSeqLen long with every position after step masked, so step 4 leaves 0 to 4 at zero and masks
// 5 onward.
std::shared_ptr<MLMultiArray> CoherePipeline::buildSelfAttentionMask(int step, bool useStatic,
                                                                     MLMultiArrayDataType dtype) {
    if (!useStatic) {
        auto mask = MLMultiArray::make({1, 1, 1, step + 1}, dtype);
        zeroFill(*mask);
        return mask;
    }
    auto mask = MLMultiArray::make({1, 1, 1, CohereAsrConfig::maxSeqLen}, dtype);
    zeroFill(*mask);
    maskFrom(*mask, step + 1);
    return mask;
}

// Contiguous float16, float32 and int32 arrays are cleared with memset, because all-zero bytes are
// zero in each of those types; other types and non-contiguous layouts are set element by element.
void CoherePipeline::zeroFill(MLMultiArray& array) {
    const auto count = static_cast<std::size_t>(array.count());
    if (array.isContiguous()) {
        switch (array.dataType()) {
        case MLMultiArrayDataType::float16:
            std::memset(array.dataPointer(), 0, count * 2);
            return;
        case MLMultiArrayDataType::float32:
        case MLMultiArrayDataType::int32:
            std::memset(array.dataPointer(), 0, count * 4);
            return;
        default:
            break;
        }
    }
    for (std::int64_t i = 0; i < array.count(); ++i)
        array.setValue(i, 0.0);
}

// A fresh float vector, so the penalty and ban below edit it without touching the decoder's
// output.
std::vector<float> CoherePipeline::copyLogitsFloat32(const MLMultiArray& logits) {
    return coreml::readFloats(logits);
}

// Each distinct in-range id is penalised once, however often it appears, and ids outside the score
// range are skipped. Positive scores are divided and negative ones multiplied, so a penalty above
// 1 lowers both: with 1.2, 3.0 becomes 2.5 and -2.0 becomes -2.4.
void CoherePipeline::applyRepetitionPenalty(std::span<float> scores, std::span<const int> history,
                                            float penalty) {
    if (penalty == 1.0f || history.empty()) return;
    std::vector<int> seen;
    for (const int id : history) {
        if (id < 0 || static_cast<std::size_t>(id) >= scores.size()) continue;
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(id);
        float& score = scores[static_cast<std::size_t>(id)];
        score = score >= 0.0f ? score / penalty : score * penalty;
    }
}

// An n below 1 turns the ban off, and with fewer than n - 1 tokens of history there is no context
// to match.
void CoherePipeline::applyNoRepeatNgram(std::span<float> scores, std::span<const int> history, int n) {
    if (n < 1 || history.size() < static_cast<std::size_t>(n - 1)) return;
    const auto ban = [&](int id) {
        if (id >= 0 && static_cast<std::size_t>(id) < scores.size())
            scores[static_cast<std::size_t>(id)] = kBanned;
    };
    // With n = 1, every token already in the history is banned.
    if (n == 1) {
        for (const int id : history)
            ban(id);
        return;
    }
    const std::size_t width = static_cast<std::size_t>(n - 1);
    // The last n - 1 tokens are the context; every earlier place where that run appears bans the
    // token that followed it. For n = 3 and history 5 7 9 5 7, the context 5 7 matches at index 0,
    // so 9 is banned.
    const std::span<const int> context = history.last(width);
    for (std::size_t i = 0; i + width < history.size(); ++i) {
        if (std::equal(context.begin(), context.end(), history.begin() + static_cast<std::ptrdiff_t>(i))) {
            ban(history[i + width]);
        }
    }
}

// Index of the highest score; the decoding loop throws before calling this on empty scores.
std::size_t CoherePipeline::argMax(std::span<const float> scores) {
    return vdsp::maxvi(scores.data(), scores.size()).index;
}

std::vector<int> CoherePipeline::decodeCacheExternal(const std::shared_ptr<MLMultiArray>& encoderHidden,
                                                     int encoderValidFrames,
                                                     CohereAsrConfig::Language language, int maxNewTokens,
                                                     float repetitionPenalty, int noRepeatNgram,
                                                     const CohereModel& decoder, bool useStaticSelfMask) {
    // Below -10 the step limit would be negative: the loop would never meet it and its positions would run
    // past the caches' last slot.
    if (maxNewTokens < -kPromptLength) {
        throw CohereAsrError::invalidInput("maxNewTokens must be at least -10, not " +
                                           std::to_string(maxNewTokens));
    }
    // Dimension 1 of the encoder output is read below as its frame count.
    if (!encoderHidden || encoderHidden->shape().size() < 2) {
        throw CohereAsrError::decodingFailed("Encoder hidden states have no frame dimension");
    }

    const MLMultiArrayDataType cacheType = cacheDataType(decoder);
    std::map<std::string, coreml::MLFeatureValue> inputs;
    const std::vector<std::int64_t> cacheShape{1, CohereAsrConfig::numDecoderHeads,
                                               CohereAsrConfig::maxSeqLen, CohereAsrConfig::headDim};
    // make() hands out zero-filled storage: the sixteen caches (3.5 MB in fp16) are not cleared twice.
    for (const CacheNames& names : cacheNames())
        inputs[names.in] = MLMultiArray::make(cacheShape, cacheType);
    const auto encoderSeqLen = static_cast<int>(encoderHidden->shape()[1]);
    inputs["encoder_hidden_states"] = encoderHidden;
    inputs["cross_attention_mask"] = buildCrossAttentionMask(encoderSeqLen, encoderValidFrames, cacheType);

    const std::vector<int> prompt = CohereAsrConfig::promptSequence(language);
    // Steps run from 0 to maxSteps - 1 and never beyond the caches' maxSeqLen slots; a
    // maxNewTokens of 5 gives 15 steps, and steps 9 to 14 may each add a token.
    const int maxSteps = std::min(kPromptLength + maxNewTokens, CohereAsrConfig::maxSeqLen);
    std::vector<int> history, generated;
    // A maxNewTokens of -10 runs no step at all; values from -9 to -1 run only prompt steps and
    // return nothing.
    if (maxSteps == 0) return generated;

    int token = prompt[0];
    // step is both the position id and the cache slot the decoder writes.
    for (int step = 0;; ++step) {
        inputs["input_id"] = scalarInt32(token);
        inputs["position_id"] = scalarInt32(step);
        inputs["attention_mask"] = buildSelfAttentionMask(step, useStaticSelfMask, cacheType);
        const auto outputs = decoder.prediction(coreml::MLDictionaryFeatureProvider(inputs));

        const auto logits = coreml::multiArrayFeature(*outputs, "logits");
        if (!logits) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
        std::vector<float> scores = copyLogitsFloat32(*logits);
        if (scores.empty()) throw CohereAsrError::decodingFailed("Decoder output 'logits' is empty");
        // The penalty runs before the ban, so a banned token ends at -1e9 whatever the penalty
        // did. The history holds the prompt tokens too, so they count for both rules.
        applyRepetitionPenalty(scores, history, repetitionPenalty);
        applyNoRepeatNgram(scores, history, noRepeatNgram);
        const auto best = static_cast<int>(argMax(scores));
        // The fed token joins the history only now: a step's penalty and ban never count it.
        history.push_back(token);

        // Predictions at steps 0 to 8 are ignored; those steps only fill the caches with the
        // prompt.
        if (step >= kLastPromptStep) {
            // End of sequence returns at once, without adding that token and without reading the
            // updated caches.
            if (best == CohereAsrConfig::SpecialTokens::eosToken) return generated;
            generated.push_back(best);
        }

        // Every updated cache replaces its input before the next step; a missing one aborts the
        // whole decode.
        for (int layer = 0; layer < CohereAsrConfig::numDecoderLayers; ++layer) {
            for (int kv = 0; kv < 2; ++kv) {
                const CacheNames& names = cacheNames()[static_cast<std::size_t>(2 * layer + kv)];
                auto updated = coreml::multiArrayFeature(*outputs, names.out);
                if (!updated) {
                    throw CohereAsrError::decodingFailed("Missing updated cache for layer " +
                                                         std::to_string(layer));
                }
                // The returned array itself becomes next step's cache: no copy.
                inputs[names.in] = std::move(updated);
            }
        }

        if (step + 1 == maxSteps) return generated;
        // The prompt is fed in order through step 9; from then on each step feeds back its own
        // best token, so decoding is greedy.
        token = step + 1 < kPromptLength ? prompt[static_cast<std::size_t>(step + 1)] : best;
    }
}

} // namespace solvane
