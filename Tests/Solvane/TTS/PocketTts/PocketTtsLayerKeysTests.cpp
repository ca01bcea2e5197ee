/*
 * Checks how PocketTtsLayerKeys maps a model's outputs to per-layer cache and position names.
 * discover sorts outputs into caches and positions by shape and orders them by the numbers in
 * their names. It checks the counts against the layer count, and for flow-LM step models only it
 * also picks the transformer and EOS outputs. Problems are reported as DiscoveryError. A table of
 * DiscoveryCase entries covers the ordering and error rules, and the last test runs discover on
 * generated Core ML models that list their outputs out of layer order.
 */
#include "Platform/Foundation/TemporaryFile.hpp"
#include "ScriptedPocketTtsModel.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Support/PocketTtsModels.hpp"

#include <gtest/gtest.h>

using namespace solvane;
using namespace ondrel::test;
using Kind = PocketTtsLayerKeys::ModelKind;

namespace {

// Shapes that discovery uses to tell outputs apart: a full 512-row cache, a one-element position,
// the transformer output and the EOS logit.
const Shape kCache{2, 1, 512, 16, 64};
const Shape kPosition{1};
const Shape kTransformer{1, 1, 1024};
const Shape kEos{1, 1, 1};

// Position outputs named pos_0 through pos_<count − 1>, in order.
Features positions(int count) {
    Features f;
    for (int i = 0; i < count; ++i)
        f.push_back({"pos_" + std::to_string(i), kPosition});
    return f;
}

Features concat(Features a, const Features& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One row of the discovery table; an empty error means discover must succeed with the expected
// keys.
struct DiscoveryCase {
    std::string label;
    Features outputs;
    Kind kind;
    int layers;
    std::vector<std::string> cacheKeys; // expected, when no error
    std::vector<std::string> positionKeys;
    std::string error; // expected description, when failing
};

} // namespace

TEST(PocketTtsLayerKeys, DiscoveryOrdersOutputsByTheNumbersInTheirNamesAndChecksTheCounts) {
    const Features sixCaches{{"new_cache_1_a", kCache}, {"new_cache_3_a", kCache},
                             {"new_cache_5_a", kCache}, {"new_cache_7_a", kCache},
                             {"new_cache_9_a", kCache}, {"new_cache_11_a", kCache}};
    // Five good caches plus a sixth with only 256 rows, which discovery does not count as a cache.
    Features fiveAndShort(sixCaches.begin(), sixCaches.end() - 1);
    fiveAndShort.push_back({"new_cache_11_a", {2, 1, 256, 16, 64}});
    // new_cache_7 counts as unindexed, so it sorts by name after cache_b. Positions 9 and 10 sort
    // numerically, and var_x comes before the non-ASCII name in byte order.
    const std::vector<DiscoveryCase> cases{
        {"1/3/5 by layer index",
         concat({{"new_cache_3_x", kCache}, {"new_cache_1_y", kCache}, {"new_cache_5_z", kCache}},
                positions(3)),
         Kind::conditioning,
         3,
         {"new_cache_1_y", "new_cache_3_x", "new_cache_5_z"},
         {"pos_0", "pos_1", "pos_2"},
         ""},
        {"equal indices by name",
         concat({{"new_cache_2_a", kCache}, {"new_cache_1_b", kCache}}, positions(2)),
         Kind::conditioning,
         2,
         {"new_cache_1_b", "new_cache_2_a"},
         {"pos_0", "pos_1"},
         ""},
        {"unindexed names last, by name",
         concat({{"new_cache_7", kCache}, {"cache_b", kCache}, {"new_cache_1_a", kCache}}, positions(3)),
         Kind::conditioning,
         3,
         {"new_cache_1_a", "cache_b", "new_cache_7"},
         {"pos_0", "pos_1", "pos_2"},
         ""},
        {"positions 9 before 10, unnumbered and other numerals last",
         {{"new_cache_1_a", kCache},
          {"new_cache_3_a", kCache},
          {"new_cache_5_a", kCache},
          {"new_cache_7_a", kCache},
          {"var_10", kPosition},
          {"var_\xD9\xA3", kPosition},
          {"var_9", kPosition},
          {"var_x", kPosition}},
         Kind::conditioning,
         4,
         {"new_cache_1_a", "new_cache_3_a", "new_cache_5_a", "new_cache_7_a"},
         {"var_9", "var_10", "var_x", "var_\xD9\xA3"},
         ""},
        {"5 of 6 caches; a 256-row cache is not one",
         concat(fiveAndShort, positions(6)),
         Kind::conditioning,
         6,
         {},
         {},
         "PocketTTS layer-key discovery on cond_prefill: expected 6 cache outputs, found 5"},
        {"6 caches, 5 positions",
         concat(sixCaches, positions(5)),
         Kind::conditioning,
         6,
         {},
         {},
         "PocketTTS layer-key discovery on cond_prefill: 6 cache outputs but 5 position outputs"},
        {"6 caches, 7 positions",
         concat(sixCaches, positions(7)),
         Kind::conditioning,
         6,
         {},
         {},
         "PocketTTS layer-key discovery on cond_prefill: 6 cache outputs but 7 position outputs"},
        {"flow-LM without EOS",
         concat(concat(sixCaches, positions(6)), {{"t", kTransformer}}),
         Kind::flowlmStep,
         6,
         {},
         {},
         "PocketTTS cond_prefill missing flowlm outputs (transformer=true, eos=false)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A case that expects an error but succeeds fails the empty-error check; a case that
        // expects success but throws fails the message comparison.
        try {
            const auto keys =
                PocketTtsLayerKeys::discover(describeModel(c.outputs), c.kind, c.layers, "cond_prefill");
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(keys.cacheKeys, c.cacheKeys);
            EXPECT_EQ(keys.positionKeys, c.positionKeys);
            // Discovered keys are never split, so they have no value-cache names.
            EXPECT_FALSE(keys.isSplit());
        } catch (const PocketTtsLayerKeys::DiscoveryError& error) {
            EXPECT_EQ(error.errorDescription(), c.error);
        }
    }
}

TEST(PocketTtsLayerKeys, OnlyFlowLMStepModelsNameTheirTransformerAndEosOutputs) {
    // The same outputs are read twice: the transformer and EOS names are filled in only for
    // Kind::flowlmStep.
    const auto outputs = describeModel(
        {{"new_cache_1_a", kCache}, {"var_8", kPosition}, {"var_5", kTransformer}, {"var_6", kEos}});
    const auto conditioning = PocketTtsLayerKeys::discover(outputs, Kind::conditioning, 1, "cond_prefill");
    EXPECT_FALSE(conditioning.transformerOut);
    EXPECT_FALSE(conditioning.eosLogit);
    const auto step = PocketTtsLayerKeys::discover(outputs, Kind::flowlmStep, 1, "flowlm_step");
    EXPECT_EQ(step.transformerOut, "var_5");
    EXPECT_EQ(step.eosLogit, "var_6");
}

TEST(PocketTtsLayerKeys, TrailingNumberReadsOnlyAsciiDigits) {
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("var_12"), 12);
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("7"), 7);
    // A name with no trailing digits has no number.
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("conv_prev"), std::nullopt);
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("var_\xD9\xA3"), std::nullopt); // ARABIC-INDIC DIGIT THREE
    // Twenty digits do not fit the result type, so the result is nullopt rather than an overflowed
    // value.
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("var_99999999999999999999"), std::nullopt);
}

TEST(PocketTtsLayerKeys, NeuralEngineKeysAreFixedAndSplit) {
    const auto two = PocketTtsLayerKeys::aneKeys(2, Kind::flowlmStep);
    EXPECT_EQ(two.cacheKeys, (std::vector<std::string>{"new_k_cache0", "new_k_cache1"}));
    EXPECT_EQ(two.vCacheKeys, (std::vector<std::string>{"new_v_cache0", "new_v_cache1"}));
    EXPECT_EQ(two.positionKeys, (std::vector<std::string>{"new_position0", "new_position1"}));
    EXPECT_EQ(two.transformerOut, "transformer_out");
    EXPECT_EQ(two.eosLogit, "is_eos");
    // Zero layers still count as split: vCacheKeys exists but is empty, and conditioning keys have
    // no transformer output.
    const auto none = PocketTtsLayerKeys::aneKeys(0, Kind::conditioning);
    EXPECT_TRUE(none.isSplit());
    EXPECT_TRUE(none.vCacheKeys->empty());
    EXPECT_TRUE(none.cacheKeys.empty());
    EXPECT_FALSE(none.transformerOut);
}

TEST(PocketTtsLayerKeys, RealModelsGiveLayerOrderWhateverOrderTheyListTheirOutputs) {
    foundation::ScopedTemporaryDirectory dir;
    const auto cond =
        CoreMLPocketTtsModel::load(writePocketTtsCondModel(dir.path() / "cond_prefill.mlmodelc"));
    const auto step =
        CoreMLPocketTtsModel::load(writePocketTtsFlowLMModel(dir.path() / "flowlm_step.mlmodelc"));
    // Guards the test's premise: the first listed output is not layer 0's position, so correctly
    // ordered results prove that discovery sorted them.
    ASSERT_NE(cond->modelDescription().outputNames.front(), "var_8"); // listed out of layer order

    const std::vector<std::string> caches{"new_cache_1_add", "new_cache_3_add", "new_cache_5_add",
                                          "new_cache_7_add", "new_cache_9_add", "new_cache_11_add"};
    // var_8 through var_13 sort by number, so var_10 follows var_9 although it comes first in
    // string order.
    const std::vector<std::string> positionNames{"var_8", "var_9", "var_10", "var_11", "var_12", "var_13"};
    const auto condKeys = PocketTtsLayerKeys::discover(*cond, Kind::conditioning, 6, "cond_prefill");
    EXPECT_EQ(condKeys.cacheKeys, caches);
    EXPECT_EQ(condKeys.positionKeys, positionNames);
    // The step model gives the same cache and position names and adds its transformer and EOS
    // outputs.
    const auto stepKeys = PocketTtsLayerKeys::discover(*step, Kind::flowlmStep, 6, "flowlm_step");
    EXPECT_EQ(stepKeys.cacheKeys, caches);
    EXPECT_EQ(stepKeys.positionKeys, positionNames);
    EXPECT_EQ(stepKeys.transformerOut, "var_77");
    EXPECT_EQ(stepKeys.eosLogit, "var_78");
}
