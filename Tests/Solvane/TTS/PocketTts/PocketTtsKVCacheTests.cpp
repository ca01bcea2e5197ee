/*
 * Exercises the PocketTTS KV-cache pipeline: batch prefill of conditioning rows, state built from
 * a voice snapshot, cloning, the full voice-prompt prefill and single flow-LM steps. Most tests
 * drive a ScriptedPocketTtsModel with the advancing responder. It returns fresh arrays and moves
 * each layer position on by valid_len. The recorded calls therefore show which windows and inputs
 * each function sent, and the final positions show how many rows it fed. The Real tests load
 * generated Core ML models instead and check the cache values those graphs write back.
 * runFlowLMStep puts new tensors into the state after a step, and copies taken before the step
 * keep the old ones.
 */
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "ScriptedPocketTtsModel.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/FlowDecoding.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/FlowLMStep.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Support/LogCapture.hpp"
#include "Support/PocketTtsModels.hpp"

#include <gtest/gtest.h>

#include <numeric>

using namespace solvane;
using namespace solvane::PocketTtsSynthesizer;
using namespace ondrel::test;
using coreml::MLMultiArrayDataType;
using Kind = PocketTtsLayerKeys::ModelKind;

namespace {

// The width of one conditioning row; the cache shape's trailing 16 × 64 dimensions also hold 1024
// values per row.
constexpr int kRow = 1024;

// Names the keys c<i> and p<i> for an unsplit model; step also adds the transformer output t and
// the EOS logit e, which runFlowLMStep requires.
PocketTtsLayerKeys unsplitKeys(int layers, bool step = false) {
    PocketTtsLayerKeys keys;
    for (int i = 0; i < layers; ++i) {
        keys.cacheKeys.push_back("c" + std::to_string(i));
        keys.positionKeys.push_back("p" + std::to_string(i));
    }
    if (step) {
        keys.transformerOut = "t";
        keys.eosLogit = "e";
    }
    return keys;
}

// Answers every key with a fresh [1] array; positions advance by "valid_len" (1 without it).
ScriptedPocketTtsModel::Respond advancing(const PocketTtsLayerKeys& keys) {
    // The keys are captured by value, so the responder does not depend on the caller's copy
    // staying alive.
    return [keys](const Arrays& in) {
        Arrays out;
        const auto valid = in.contains("valid_len") ? in.at("valid_len")->floatValue(0) : 1.0f;
        for (std::size_t i = 0; i < keys.cacheKeys.size(); ++i) {
            out[keys.cacheKeys[i]] = floatArray({1}, {0});
            if (keys.vCacheKeys) out[(*keys.vCacheKeys)[i]] = floatArray({1}, {0});
            const auto position = in.at("position" + std::to_string(i));
            // Each call must pass an input position<i> for every layer. The new position is the
            // old one plus valid_len, so the state's final position is the number of rows fed.
            out[keys.positionKeys[i]] = floatArray({1}, {position->floatValue(0) + valid});
        }
        if (keys.transformerOut)
            out[*keys.transformerOut] = floatArray({1, 1, 1024}, std::vector<float>(1024));
        if (keys.eosLogit) out[*keys.eosLogit] = floatArray({1, 1, 1}, {-9});
        return out;
    };
}

// Rows whose values are row + 1, so every window's content is known.
std::vector<float> numberedRows(int rows) {
    // Row r (counting from 0) holds r + 1, for example flat[1024] is 2, so a window's first
    // element names the row where the window starts.
    std::vector<float> flat(static_cast<std::size_t>(rows) * kRow);
    for (std::size_t i = 0; i < flat.size(); ++i)
        flat[i] = static_cast<float>(i / kRow + 1);
    return flat;
}

// Each layer's flat cache holds seqLen key rows followed by seqLen value rows, numbered from l *
// 10 so that layers differ; offset seqLen + l becomes that layer's position.
PocketTtsVoiceCacheSnapshot snapshot(int layers, int seqLen) {
    PocketTtsVoiceCacheSnapshot s;
    s.cacheSeqLen = seqLen;
    for (int l = 0; l < layers; ++l) {
        PocketTtsVoiceCacheSnapshot::LayerCache layer;
        // The size is 2 × seqLen × kRow floats: seqLen 2 gives 4096, the count that the
        // short-layer error names.
        layer.cache.resize(static_cast<std::size_t>(seqLen) * 2 * kRow);
        std::iota(layer.cache.begin(), layer.cache.end(), static_cast<float>(l * 10));
        layer.offset = seqLen + l;
        s.layers.push_back(std::move(layer));
    }
    return s;
}

} // namespace

TEST(PocketTtsKVCache, BatchPrefillCutsRowsIntoZeroPaddedWindowsOf256) {
    const auto keys = unsplitKeys(1);
    // Each case maps a row count to the valid_len of each window: 600 rows split as 256 + 256 +
    // 88, and 0 rows give no call at all.
    const std::vector<std::pair<int, std::vector<float>>> cases{
        {0, {}}, {256, {256}}, {257, {256, 1}}, {600, {256, 256, 88}}};
    for (const auto& [rows, windows] : cases) {
        SCOPED_TRACE(rows);
        ScriptedPocketTtsModel model(describeModel({}), advancing(keys));
        auto state = emptyKVCacheState(1, false);
        const auto flat = numberedRows(rows);
        runCondPrefill(flat, rows, state, model, keys);
        ASSERT_EQ(model.calls.size(), windows.size());
        for (std::size_t w = 0; w < windows.size(); ++w) {
            const auto& conditioning = *model.calls[w].at("conditioning");
            EXPECT_EQ(conditioning.shape(), (Shape{1, 256, 1024}));
            EXPECT_EQ(model.calls[w].at("valid_len")->floatValue(0), windows[w]);
            EXPECT_EQ(conditioning.floatValue(0), static_cast<float>(w * 256 + 1)); // the window's first row
            const auto n = static_cast<std::int64_t>(windows[w]);
            // The last valid element of window w belongs to row w * 256 + n; the third window of
            // 600 rows ends at index 88 * 1024 − 1 with the value 600.
            EXPECT_EQ(conditioning.floatValue(n * kRow - 1), static_cast<float>(w * 256 + n));
            if (n < 256) {
                EXPECT_EQ(conditioning.floatValue(n * kRow), 0.0f); // padding
            }
        }
        // The responder adds each valid_len, so the position equals the row count, and stays 0
        // when nothing was sent.
        EXPECT_EQ(state.positions[0]->floatValue(0), static_cast<float>(rows));
    }
}

TEST(PocketTtsKVCache, RealBatchModelTakesEveryWindowIntoTheRightLayers) {
    foundation::ScopedTemporaryDirectory dir;
    const auto model =
        CoreMLPocketTtsModel::load(writePocketTtsCondModel(dir.path() / "cond_prefill.mlmodelc"));
    // The keys come from discovery on the generated model rather than fixed names, so the test
    // also checks that the windows reach the layers in the order discovery gave.
    const auto keys = PocketTtsLayerKeys::discover(*model, Kind::conditioning, 6, "cond_prefill");
    auto state = emptyKVCacheState(6, false);
    const auto flat = numberedRows(300);
    runCondPrefill(flat, 300, state, *model, keys);
    const double rowSum = 300.0 * 301.0 / 2.0 * kRow; // every row once, padding adds nothing
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(state.positions[i]->floatValue(0), 300.0f);
        // Layer i holds (i + 1) times the row sum in its first element, so a dropped window or a
        // wrong layer would change the sum or the factor.
        EXPECT_DOUBLE_EQ(state.caches[i]->floatValue(0), rowSum * (i + 1));
        // The whole cache came back: its value half too.
        EXPECT_EQ(state.caches[i]->shape(), (Shape{2, 1, 512, 16, 64}));
        // The value half starts at count / 2, and its first element must equal the key half's
        // first element.
        EXPECT_EQ(state.caches[i]->floatValue(state.caches[i]->count() / 2), state.caches[i]->floatValue(0));
    }
}

TEST(PocketTtsKVCache, SnapshotFillsItsRowsAndRefusesWhatDoesNotFit) {
    // 512 rows fill the whole capacity; the iota values show that the snapshot is copied flat, in
    // order, from the first element to the last.
    const auto full = kvCacheStateFromSnapshot(snapshot(1, 512), 1, false);
    const auto& cache = *full.caches[0];
    EXPECT_EQ(cache.shape(), (Shape{2, 1, 512, 16, 64}));
    EXPECT_EQ(cache.floatValue(0), 0.0f);
    EXPECT_EQ(cache.floatValue(cache.count() - 1), static_cast<float>(cache.count() - 1));
    EXPECT_EQ(full.positions[0]->floatValue(0), 512.0f);

    // Split layout with T = 3: each layer's first 3 × 1024 floats go to the key tensor and the
    // next 3 × 1024 to the value tensor, and each tensor is sized for 512 rows.
    const auto split = kvCacheStateFromSnapshot(snapshot(2, 3), 2, true);
    ASSERT_TRUE(split.vCaches);
    EXPECT_EQ((*split.vCaches)[1]->shape(), (Shape{1, 512, 16, 64}));
    EXPECT_EQ(split.caches[1]->floatValue(3 * kRow - 1), 10.0f + 3 * kRow - 1); // last key row of layer 1
    EXPECT_EQ(split.caches[1]->floatValue(3 * kRow), 0.0f);                     // rows after T stay zero
    EXPECT_EQ((*split.vCaches)[1]->floatValue(0), 10.0f + 3 * kRow);            // value rows follow the keys
    // The position is the layer's offset, 3 + 1.
    EXPECT_EQ(split.positions[1]->floatValue(0), 4.0f);

    auto short1 = snapshot(2, 2);
    // Layer 1 loses one float: 2 rows × 2 × 1024 = 4096 expected, 4095 present.
    short1.layers[1].cache.pop_back();
    EXPECT_EQ(processingFailure([&] { kvCacheStateFromSnapshot(snapshot(1, 513), 1, false); }),
              "voice snapshot seqLen 513 exceeds model capacity 512");
    EXPECT_EQ(processingFailure([&] { kvCacheStateFromSnapshot(short1, 2, false); }),
              "voice snapshot layer 1 has 4095 floats, expected 4096");
    EXPECT_EQ(processingFailure([&] { kvCacheStateFromSnapshot(snapshot(2, 2), 6, false); }),
              "voice snapshot layer count 2 != model layer count 6");
}

TEST(PocketTtsKVCache, CloneCopiesEveryTensorByItsOwnElementSize) {
    KVCacheState state;
    // Mixed element types check that each tensor is copied with its own element size: float16
    // elements are 2 bytes and float64 elements 8.
    state.caches.push_back(
        coreml::makeArray({2, 3}, MLMultiArrayDataType::float16, std::vector<float>{1, 2, 3, 4, 5, 6}));
    state.vCaches = std::vector<Tensor>{
        coreml::makeArray({3}, MLMultiArrayDataType::float64, std::vector<float>{7, 8, 9})};
    state.positions.push_back(floatArray({1}, {5}));
    const auto copy = cloneKVCacheState(state);
    ASSERT_TRUE(copy.vCaches);
    // The copy has a different handle, not a shared one.
    EXPECT_NE(copy.caches[0], state.caches[0]);
    EXPECT_EQ(copy.caches[0]->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(coreml::readFloats(*copy.caches[0]), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(coreml::readFloats(*(*copy.vCaches)[0]), (std::vector<float>{7, 8, 9}));
    EXPECT_EQ(copy.positions[0]->floatValue(0), 5.0f);
    // Changing the original after cloning must not reach the copy.
    state.positions[0]->setValue(0, 6);
    EXPECT_EQ(copy.positions[0]->floatValue(0), 5.0f);
    // An unsplit state has no value caches, and its clone keeps that.
    EXPECT_FALSE(cloneKVCacheState(emptyKVCacheState(1, false)).vCaches);
}

TEST(PocketTtsKVCache, VoicePromptGoesAfterBosBeforeVoiceRowByRowOrInOneWindow) {
    const auto keys = unsplitKeys(2);
    PocketTtsVoiceData voice;
    // Two prompt frames with rows valued 1 and 2, one text row of 7 and a bos row of −1.
    voice.promptLength = 2;
    voice.audioPrompt = numberedRows(2);
    const std::vector<std::vector<float>> text{std::vector<float>(kRow, 7.0f)};
    const std::vector<float> bos(kRow, -1.0f);

    // Fast prefill asked for but no prefill keys: every row goes through the step model.
    ScriptedPocketTtsModel step(describeModel({}), advancing(keys));
    ScriptedPocketTtsModel batch(describeModel({}), advancing(keys));
    LogCapture log;
    // The last three arguments are the batch model, its optional keys and the fast-prefill flag;
    // here the keys are absent.
    auto state = prefillKVCache(voice, text, bos, step, keys, batch, std::nullopt, true);
    EXPECT_TRUE(batch.calls.empty());
    ASSERT_EQ(step.calls.size(), 4u);
    // Row-by-row order is bos (−1), the prompt rows (1, 2), then the text (7), as four single-row
    // calls.
    const std::vector<float> firstValues{-1, 1, 2, 7};
    for (std::size_t c = 0; c < 4; ++c) {
        EXPECT_EQ(step.calls[c].at("conditioning")->shape(), (Shape{1, 1, 1024}));
        EXPECT_EQ(step.calls[c].at("conditioning")->floatValue(0), firstValues[c]);
        // Every call carries every layer's cache and position, shown here for layer 1.
        EXPECT_TRUE(step.calls[c].contains("cache1") && step.calls[c].contains("position1"));
    }
    EXPECT_EQ(state.positions[1]->floatValue(0), 4.0f);
    // The final position, 4, is logged at info level.
    EXPECT_TRUE(log.contains(AppLogger::Level::info, "KV cache prefilled to position 4"));

    // With prefill keys: one window for the voice (bos + 2 frames), one for the text.
    ScriptedPocketTtsModel unused(describeModel({}), advancing(keys));
    ScriptedPocketTtsModel fast(describeModel({}), advancing(keys));
    state = prefillKVCache(voice, text, bos, unused, keys, fast, keys, true);
    EXPECT_TRUE(unused.calls.empty());
    ASSERT_EQ(fast.calls.size(), 2u);
    // The voice window holds bos plus 2 frames, so valid_len is 3, and its second row, at index
    // kRow, is the first prompt frame (1).
    EXPECT_EQ(fast.calls[0].at("valid_len")->floatValue(0), 3.0f);
    EXPECT_EQ(fast.calls[0].at("conditioning")->floatValue(kRow), 1.0f);
    // The text goes in its own window after the voice window, so the positions add up to 3 + 1 =
    // 4.
    EXPECT_EQ(fast.calls[1].at("valid_len")->floatValue(0), 1.0f);
    EXPECT_EQ(state.positions[0]->floatValue(0), 4.0f);
}

TEST(PocketTtsKVCache, PrefillErrorsAndTheVoicesThatNeedNoPrompt) {
    const auto keys = unsplitKeys(1);
    ScriptedPocketTtsModel model(describeModel({}), advancing(keys));
    PocketTtsVoiceData cloned;
    cloned.promptLength = 1;
    cloned.audioPrompt = numberedRows(1);
    // A voice with a prompt but no bos_before_voice is refused with the re-download message.
    EXPECT_EQ(
        processingFailure([&] { prefillKVCache(cloned, {}, std::nullopt, model, keys, model, keys, true); }),
        "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack "
        "to get constants_bin/bos_before_voice.bin.");
    EXPECT_EQ(processingFailure([&] {
                  prefillKVCache(cloned, {}, std::vector<float>(1023), model, keys, model, keys, true);
              }),
              "bos_before_voice has 1023 floats, expected 1024");
    cloned.promptLength = 2; // more frames than the prompt holds: refused, never read past its end
    EXPECT_EQ(processingFailure([&] {
                  prefillKVCache(cloned, {}, std::vector<float>(kRow), model, keys, model, keys, false);
              }),
              "voice prompt has 1024 floats, expected 2048");
    // None of the refusals made a model call.
    EXPECT_TRUE(model.calls.empty());

    // No prompt: the text alone from position 0, no bos_before_voice needed.
    const auto state = prefillKVCache(PocketTtsVoiceData{}, {std::vector<float>(kRow)}, std::nullopt, model,
                                      keys, model, keys, false);
    // One text row gives one call and position 1.
    EXPECT_EQ(model.calls.size(), 1u);
    EXPECT_EQ(state.positions[0]->floatValue(0), 1.0f);

    // A snapshot ignores the prompt and bos_before_voice; no text means no call at all.
    PocketTtsVoiceData shipped = cloned;
    // A 5-row snapshot at offset 5 replaces the prompt path. With no text, no call follows, so the
    // call count stays at the earlier 1.
    shipped.cacheSnapshot = snapshot(1, 5);
    LogCapture log;
    const auto fromSnapshot = prefillKVCache(shipped, {}, std::nullopt, model, keys, model, keys, true);
    EXPECT_EQ(model.calls.size(), 1u);
    EXPECT_EQ(fromSnapshot.positions[0]->floatValue(0), 5.0f);
    EXPECT_TRUE(log.contains("KV cache prefilled to position 5"));
}

TEST(PocketTtsKVCache, StepFeedsBosOnlyToUnsplitModelsAndLeavesTheStateAloneWhenItFails) {
    const auto seq = createNaNSequence();
    const auto bos = createBosEmbedding(std::vector<float>(32, 1.0f));
    // aneKeys gives split key and value names; split models receive no bos_emb input.
    const auto split = PocketTtsLayerKeys::aneKeys(2, Kind::flowlmStep);
    ScriptedPocketTtsModel splitModel(describeModel({}), advancing(split));
    auto splitState = emptyKVCacheState(2, true);
    runFlowLMStep(seq, bos, splitState, splitModel, split);
    EXPECT_FALSE(splitModel.calls[0].contains("bos_emb"));
    // Split cache inputs are named k_cache<i> and v_cache<i> instead of cache<i>.
    EXPECT_TRUE(splitModel.calls[0].contains("k_cache1") && splitModel.calls[0].contains("v_cache1"));
    EXPECT_EQ(splitState.positions[1]->floatValue(0), 1.0f);

    const auto keys = unsplitKeys(1, true);
    ScriptedPocketTtsModel unsplit(describeModel({}), advancing(keys));
    auto state = emptyKVCacheState(1, false);
    runFlowLMStep(seq, bos, state, unsplit, keys);
    // Unsplit models receive the same bos tensor handle as bos_emb.
    EXPECT_EQ(unsplit.calls[0].at("bos_emb"), bos);

    // Failures before the cache outputs are read leave every tensor in place.
    const auto before = state;
    for (const auto& missing : {std::string("t"), std::string("e")}) {
        ScriptedPocketTtsModel broken(describeModel({}), [&](const Arrays& in) {
            auto out = advancing(keys)(in);
            out.erase(missing);
            return out;
        });
        const auto text = processingFailure([&] { runFlowLMStep(seq, bos, state, broken, keys); });
        EXPECT_EQ(text, missing == "t" ? "Missing flowlm_step transformer output"
                                       : "Missing flowlm_step EOS logit");
        EXPECT_EQ(state.caches[0], before.caches[0]);
        EXPECT_EQ(state.positions[0], before.positions[0]);
    }
    ScriptedPocketTtsModel never(describeModel({}), advancing(keys));
    // Keys that name no transformer or EOS output are refused before the model is called, as the
    // empty call list shows.
    EXPECT_EQ(processingFailure([&] { runFlowLMStep(seq, bos, state, never, unsplitKeys(1)); }),
              "flowlm_step layer keys missing transformer/eos outputs");
    EXPECT_TRUE(never.calls.empty());

    ScriptedPocketTtsModel noCache(describeModel({}), [&](const Arrays& in) {
        auto out = advancing(keys)(in);
        // Dropping layer 0's position output gives an error that names the missing key.
        out.erase("p0");
        return out;
    });
    EXPECT_EQ(processingFailure([&] { runFlowLMStep(seq, bos, state, noCache, keys); }),
              "Missing flowlm_step position output: p0");
}

TEST(PocketTtsKVCache, EosLogitIsElementZeroWhateverTheShape) {
    const auto keys = unsplitKeys(1, true);
    for (const auto& shape : {Shape{1}, Shape{1, 1, 1}, Shape{2, 3}}) {
        ScriptedPocketTtsModel model(describeModel({}), [&](const Arrays& in) {
            auto out = advancing(keys)(in);
            // shape[0] × shape.back() is the element count for these three shapes: 1, 1 and 6.
            std::vector<float> values(static_cast<std::size_t>(shape[0] * shape.back()), -7.0f);
            values[0] = 2.5f;
            out["e"] = floatArray(shape, values);
            return out;
        });
        auto state = emptyKVCacheState(1, false);
        // Element 0, 2.5, is read whatever the shape is and whatever the other elements hold.
        EXPECT_EQ(runFlowLMStep(createNaNSequence(), createNaNSequence(), state, model, keys).eosLogit, 2.5f);
    }
}

TEST(PocketTtsKVCache, RealStepModelTakesItsCacheBackAndEndsSpeechWhereItsRuleSays) {
    foundation::ScopedTemporaryDirectory dir;
    for (const std::string dtype : {"fp32", "fp16"}) {
        SCOPED_TRACE(dtype);
        PocketTtsFlowLMModelOptions options;
        options.cacheDtype = dtype;
        // The generated model's EOS logit is the position minus this offset, for example −10 at
        // position 0.
        options.eosOffset = 10;
        const auto model = CoreMLPocketTtsModel::load(
            writePocketTtsFlowLMModel(dir.path() / (dtype + ".mlmodelc"), options));
        const auto keys = PocketTtsLayerKeys::discover(*model, Kind::flowlmStep, 6, "flowlm_step");
        std::vector<float> bosValues(32);
        std::iota(bosValues.begin(), bosValues.end(), 100.0f);
        const auto bos = createBosEmbedding(bosValues);

        auto state = emptyKVCacheState(6, false);
        // The handles are copied before the step, to show afterwards that the step put new tensors
        // into the state.
        const auto first = state;
        const auto result = runFlowLMStep(createNaNSequence(), bos, state, *model, keys);
        // The NaN sequence became bos_emb inside the graph; the cache corner (0) was added.
        EXPECT_EQ(result.transformerOut->floatValue(0), 100.0f);
        // Element 1023 reads 131, the last of the bos values 100..131.
        EXPECT_EQ(result.transformerOut->floatValue(1023), 131.0f);
        EXPECT_EQ(result.eosLogit, -10.0f);
        // The copy taken before the step still holds the old tensors, unchanged.
        EXPECT_NE(state.caches[3], first.caches[3]);
        EXPECT_EQ(first.caches[3]->floatValue(0), 0.0f);
        EXPECT_EQ(state.caches[3]->floatValue(0), 4.0f);
        // The cache keeps the element type the model returns, float16 or float32.
        EXPECT_EQ(state.caches[3]->dataType(),
                  dtype == "fp16" ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32);

        // Fed back in the element type the model returned; EOS comes at the step the rule gives.
        std::vector<float> latent(32, 0.5f);
        int steps = 1;
        float eos = result.eosLogit;
        // Steps run until the EOS logit passes the threshold, with a cap of 20 so that a broken
        // rule cannot loop without end.
        while (eos <= PocketTtsConstants::eosThreshold && steps < 20) {
            const auto next = runFlowLMStep(createSequenceFromLatent(latent), bos, state, *model, keys);
            eos = next.eosLogit;
            // Element 5 is the latent value 0.5 plus the number of steps taken before this one.
            EXPECT_EQ(next.transformerOut->floatValue(5), 0.5f + static_cast<float>(steps));
            ++steps;
        }
        EXPECT_EQ(steps, 8); // positions 0 .. 6 give -10 .. -4; the eighth step's EOS, -3, is above -4
        // 48 after 8 steps matches 6 per step for layer 5, in the same way that layer 3 reached 4
        // after one step.
        EXPECT_EQ(state.caches[5]->floatValue(0), 48.0f);
        const auto clone = cloneKVCacheState(state);
        EXPECT_EQ(clone.caches[5]->dataType(), state.caches[5]->dataType());
        // The clone's value half at count / 2 matches as well, and the whole contents compare
        // equal.
        EXPECT_EQ(clone.caches[5]->floatValue(clone.caches[5]->count() / 2), 48.0f);
        EXPECT_EQ(coreml::readFloats(*clone.caches[5]), coreml::readFloats(*state.caches[5]));
    }
}

TEST(PocketTtsKVCache, RealConditioningModelsRowByRowAndTheNeuralEnginePair) {
    foundation::ScopedTemporaryDirectory dir;
    PocketTtsVoiceData voice;
    voice.promptLength = 2;
    voice.audioPrompt = numberedRows(2);
    const std::vector<std::vector<float>> text{std::vector<float>(kRow, 0.5f)};
    const std::vector<float> bos(kRow, -0.25f);
    // The sum covers every element of the four rows: bos −0.25, prompt rows 1 and 2, and text 0.5,
    // each over 1024 values.
    const double rowSum = (-0.25 + 1 + 2 + 0.5) * kRow;

    PocketTtsCondModelOptions stepRole;
    stepRole.layers = 2;
    stepRole.stepRole = true;
    const auto step =
        CoreMLPocketTtsModel::load(writePocketTtsCondModel(dir.path() / "cond_step.mlmodelc", stepRole));
    const auto stepKeys = PocketTtsLayerKeys::discover(*step, Kind::conditioning, 2, "cond_step");
    // With no batch keys, every row goes through the step-role model, one call each.
    const auto rowByRow = prefillKVCache(voice, text, bos, *step, stepKeys, *step, std::nullopt, false);
    EXPECT_EQ(rowByRow.positions[1]->floatValue(0), 4.0f);
    // Layer 1 holds twice the row sum.
    EXPECT_DOUBLE_EQ(rowByRow.caches[1]->floatValue(0), rowSum * 2);

    PocketTtsCondModelOptions aneCond;
    aneCond.layers = 2;
    aneCond.split = true;
    PocketTtsFlowLMModelOptions aneStep;
    aneStep.layers = 2;
    aneStep.split = true;
    aneStep.eosOffset = 2;
    const auto cond = CoreMLPocketTtsModel::load(
        writePocketTtsCondModel(dir.path() / "cond_prefill_ane.mlmodelc", aneCond));
    const auto flow = CoreMLPocketTtsModel::load(
        writePocketTtsFlowLMModel(dir.path() / "flowlm_step_ane.mlmodelc", aneStep));
    const auto condKeys = PocketTtsLayerKeys::aneKeys(2, Kind::conditioning);
    // The split conditioning model serves as both the step model and the batch model, with its
    // fixed ANE keys.
    auto state = prefillKVCache(voice, text, bos, *cond, condKeys, *cond, condKeys, true);
    ASSERT_TRUE(state.vCaches);
    EXPECT_EQ(state.positions[0]->floatValue(0), 4.0f);
    EXPECT_DOUBLE_EQ(state.caches[1]->floatValue(0), rowSum * 2);
    // The split graph writes the negated sum into the value cache.
    EXPECT_DOUBLE_EQ((*state.vCaches)[1]->floatValue(0), -rowSum * 2);

    // A null bos is passed because split step models take no bos_emb input.
    const auto result = runFlowLMStep(createSequenceFromLatent(std::vector<float>(32, 1.0f)), nullptr, state,
                                      *flow, PocketTtsLayerKeys::aneKeys(2, Kind::flowlmStep));
    EXPECT_FLOAT_EQ(result.transformerOut->floatValue(7), static_cast<float>(1 + rowSum));
    EXPECT_EQ(result.eosLogit, 2.0f); // position 4 - 2
    // One step moves the position from 4 to 5.
    EXPECT_EQ(state.positions[1]->floatValue(0), 5.0f);
    EXPECT_DOUBLE_EQ((*state.vCaches)[1]->floatValue(0), -rowSum * 2 + 2);
}
