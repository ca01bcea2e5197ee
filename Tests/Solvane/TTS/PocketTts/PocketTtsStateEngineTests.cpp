// The stateful flow-LM engine on the tiny two-function model through the real runtime: prefill windows and
// positions, generate steps, zero reset, snapshots (captured, restored, converted from a voice), the checks
// on state buffers (element type, count, strided layouts) and the 512-row bound.
#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "ScriptedPocketTtsModel.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "Support/PocketTtsModels.hpp"

#include <gtest/gtest.h>

#include <numeric>

using namespace solvane;
using namespace ondrel::test;
using StateError = PocketTtsStateEngine::StateError;
using Snapshot = PocketTtsStateEngine::Fp16Snapshot;

namespace {

// A real function that keeps the inputs of every stateful call.
class RecordingModel final : public PocketTtsModel {
  public:
    // Wraps one loaded function: prediction, modelDescription and makeState pass straight through,
    // while statefulPrediction records every input array by feature name before forwarding the
    // call, so tests can see exactly what the engine fed the model.
    explicit RecordingModel(std::shared_ptr<PocketTtsModel> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& in) const override {
        return inner_->prediction(in);
    }
    const coreml::MLModelDescription& modelDescription() const override { return inner_->modelDescription(); }
    std::shared_ptr<coreml::MLState> makeState() const override { return inner_->makeState(); }
    std::shared_ptr<coreml::MLFeatureProvider> statefulPrediction(const coreml::MLFeatureProvider& in,
                                                                  coreml::MLState& state) const override {
        Arrays arrays;
        for (const auto& name : in.featureNames())
            arrays[name] = coreml::multiArrayFeature(in, name);
        // Calls are kept in order, so calls[0] is the first prefill window or the first generate
        // step.
        calls.push_back(arrays);
        return inner_->statefulPrediction(in, state);
    }
    // Mutable because statefulPrediction is const.
    mutable std::vector<Arrays> calls;

  private:
    std::shared_ptr<PocketTtsModel> inner_;
};

// Writes the tiny state model into a temporary folder and loads its "prefill" and "generate"
// functions from that one folder, each wrapped so its inputs are recorded; dir is declared first,
// so it already exists when the constructor body writes into it.
struct StateModel {
    foundation::ScopedTemporaryDirectory dir;
    std::shared_ptr<RecordingModel> prefill, generate;

    explicit StateModel(const PocketTtsStateModelOptions& options = {}) {
        // The options pick the model's outputs and dtypes that later tests vary: newPosition,
        // isEos, latentDtype and stateDtype.
        const auto folder = writePocketTtsStateModel(dir.path() / "pocket_state.mlmodelc", options);
        const auto function = [&](const char* name) {
            coreml::MLModelConfiguration configuration;
            // functionName selects which function of the multifunction model this load returns.
            configuration.functionName = name;
            return std::make_shared<RecordingModel>(CoreMLPocketTtsModel::load(folder, configuration));
        };
        prefill = function("prefill");
        generate = function("generate");
    }
    // Six layers by default; the engine gets both recording functions, so every call it makes is
    // logged.
    PocketTtsStateEngine engine(int layers = 6) const {
        return PocketTtsStateEngine({prefill, generate}, layers);
    }
};

// Reads one named state buffer back as floats, e.g. "k_cache0" for layer 0.
std::vector<float> stateValues(const PocketTtsStateEngine& engine, const std::string& name) {
    return coreml::readFloats(*engine.state().multiArray(name));
}

// Rows of 1,024 floats whose first value is the row number + 1.
std::vector<float> numberedRows(int rows) {
    // Zero-filled, with only the first float of each row set: numberedRows(3) gives rows that
    // start 1, 2 and 3.
    std::vector<float> flat(static_cast<std::size_t>(rows) * 1024, 0.0f);
    for (int r = 0; r < rows; ++r)
        flat[static_cast<std::size_t>(r) * 1024] = static_cast<float>(r + 1);
    return flat;
}

} // namespace

// 300 rows are fed as a window of 256 and one of 44, each padded with zeros and given its start
// position; since the model reports no new position here, the engine advances by the rows it fed.
TEST(PocketTtsStateEngine, PrefillFeedsWindowsOf256RowsFromThePosition) {
    PocketTtsStateModelOptions options;
    options.newPosition = false; // the engine advances by the rows fed
    StateModel model(options);
    auto engine = model.engine();

    // An empty prefill makes no model call and leaves the position at 0.
    engine.prefill({}, 0);
    EXPECT_TRUE(model.prefill->calls.empty());
    EXPECT_EQ(engine.position(), 0.0f);

    engine.prefill(numberedRows(300), 300);
    ASSERT_EQ(model.prefill->calls.size(), 2u);
    const auto first = [](const coreml::MLMultiArray& a) { return a.floatValue(0); };
    EXPECT_EQ(first(*model.prefill->calls[0].at("valid_len")), 256.0f);
    EXPECT_EQ(first(*model.prefill->calls[0].at("position")), 0.0f);
    EXPECT_EQ(first(*model.prefill->calls[1].at("valid_len")), 44.0f);
    EXPECT_EQ(first(*model.prefill->calls[1].at("position")), 256.0f);
    // Row 43 of the second window is row 299 overall, which starts with 300; row 44 is past
    // valid_len and holds padding.
    EXPECT_EQ(model.prefill->calls[1].at("conditioning")->floatValue(43 * 1024), 300.0f);
    EXPECT_EQ(model.prefill->calls[1].at("conditioning")->floatValue(44 * 1024), 0.0f); // zero padding
    EXPECT_EQ(engine.position(), 300.0f);
    // The toy model writes the conditioning into k_cache0 and twice that into v_cache0, so row 255
    // holds 256 and 512, and row 300, never fed, holds 0 in both.
    const auto k = stateValues(engine, "k_cache0"), v = stateValues(engine, "v_cache0");
    for (const int row : {0, 255, 256, 299, 300}) {
        const float expected = row < 300 ? static_cast<float>(row + 1) : 0.0f;
        EXPECT_EQ(k[static_cast<std::size_t>(row) * 1024], expected) << row;
        EXPECT_EQ(v[static_cast<std::size_t>(row) * 1024], 2 * expected) << row;
    }

    // Fewer floats than rows: the missing rows are zeros. The model's "new_position" wins when it has one.
    StateModel reporting;
    auto short_ = reporting.engine();
    // Two rows of floats for four rows: row 1 starts with 2 and rows 2 and 3 are zeros, while the
    // position still reaches 4.
    short_.prefill(numberedRows(2), 4);
    EXPECT_EQ(short_.position(), 4.0f);
    const auto conditioning = reporting.prefill->calls.at(0).at("conditioning");
    EXPECT_EQ(conditioning->floatValue(1024), 2.0f);
    EXPECT_EQ(conditioning->floatValue(2 * 1024), 0.0f);
    EXPECT_EQ(conditioning->floatValue(3 * 1024), 0.0f);
}

TEST(PocketTtsStateEngine, GenerateReadsTheStateThePrefillWroteAndAdvancesByOne) {
    StateModel model;
    auto engine = model.engine();
    // Row 0 of k_cache0 now starts with 1, and the position is 1.
    engine.prefill(numberedRows(1), 1); // row 0 starts with 1
    std::vector<float> sequence(32), noise(32, 0.5f);
    // The sequence runs 10, 11, … 41 across its 32 values.
    std::iota(sequence.begin(), sequence.end(), 10.0f);
    const auto frame = engine.generateFrame(sequence, noise);
    EXPECT_EQ(engine.position(), 2.0f);
    // The toy latent is sequence + noise + the matching value of k_cache0 row 0: 10 + 0.5 + 1 =
    // 11.5; at index 31 that row holds 0, so 41 + 0.5.
    EXPECT_EQ(frame.latent[0], 10.0f + 0.5f + 1.0f); // row 0 of k_cache0 from the prefill
    EXPECT_EQ(frame.latent[31], 41.0f + 0.5f);
    EXPECT_EQ(frame.eosLogit, 1.0f - 1e6f);
    // The generate step runs at position 1, where the prefill ended, and leaves the engine at 2.
    EXPECT_EQ(model.generate->calls.at(0).at("position")->floatValue(0), 1.0f);
    // The sequence went into row 1.
    const auto k = stateValues(engine, "k_cache0");
    // Only columns 0 to 31 of row 1 take the sequence; column 32 stays 0.
    EXPECT_EQ(k[1024], 10.0f);
    EXPECT_EQ(k[1024 + 31], 41.0f);
    EXPECT_EQ(k[1024 + 32], 0.0f);

    // Short lists are padded with zeros; a float16 latent is widened.
    PocketTtsStateModelOptions narrow;
    narrow.latentDtype = "fp16";
    StateModel halfModel(narrow);
    auto half = halfModel.engine();
    // One value and no noise: the rest is zero padding, and 1.5 is exact in float16, so the
    // widened latent compares equal.
    const auto step = half.generateFrame(std::vector<float>{1.5f}, {});
    EXPECT_EQ(step.latent[0], 1.5f);
    EXPECT_EQ(step.latent[1], 0.0f);
    EXPECT_EQ(half.position(), 1.0f);
}

// A missing is_eos output throws missingOutput naming it, and the position is not advanced; a
// float32 state is refused by both resetToZero and captureSnapshot, which name k_cache0.
TEST(PocketTtsStateEngine, MissingOutputsAndFloat32StatesAreRefused) {
    PocketTtsStateModelOptions noEos;
    noEos.isEos = false;
    StateModel model(noEos);
    auto engine = model.engine();
    try {
        engine.generateFrame(std::vector<float>(32), std::vector<float>(32));
        ADD_FAILURE() << "no error";
    } catch (const StateError& error) {
        EXPECT_EQ(error.kind(), StateError::Kind::missingOutput);
        EXPECT_EQ(error.name(), "is_eos");
    }
    EXPECT_EQ(engine.position(), 0.0f);

    PocketTtsStateModelOptions wide;
    wide.stateDtype = "fp32";
    StateModel wideModel(wide);
    auto wideEngine = wideModel.engine();
    for (const auto& call : std::vector<std::function<void()>>{[&] { wideEngine.resetToZero(); },
                                                               [&] { wideEngine.captureSnapshot(); }}) {
        try {
            call();
            ADD_FAILURE() << "float32 state accepted";
        } catch (const StateError& error) {
            EXPECT_EQ(error.kind(), StateError::Kind::unsupportedStateLayout);
            EXPECT_EQ(error.name(), "k_cache0");
        }
    }
}

TEST(PocketTtsStateEngine, SnapshotsCaptureAndRestoreTheWholeCache) {
    StateModel model;
    auto engine = model.engine();
    engine.prefill(numberedRows(3), 3);
    // Zeroing after a prefill clears every buffer and resets the position to 0.
    engine.resetToZero();
    const auto zero = engine.captureSnapshot();
    EXPECT_EQ(zero.position, 0.0f);
    // One K and one V buffer for each of the six layers.
    ASSERT_EQ(zero.kBuffers.size(), 6u);
    ASSERT_EQ(zero.vBuffers.size(), 6u);
    for (const auto& buffer : zero.kBuffers)
        EXPECT_EQ(buffer, std::vector<std::uint16_t>(PocketTtsStateEngine::bufferCount, 0));

    engine.prefill(numberedRows(5), 5);
    const auto filled = engine.captureSnapshot();
    EXPECT_EQ(filled.position, 5.0f);
    // Row 4 is the fifth row fed, so it starts with 5 once read back from float16.
    EXPECT_EQ(coreml::halfToFloat(filled.kBuffers[0][4 * 1024]), 5.0f);
    // Going through the zero snapshot and back to the filled one reproduces the same bits and
    // position, so a restore replaces the whole cache.
    engine.reset(zero);
    EXPECT_EQ(engine.position(), 0.0f);
    engine.reset(filled);
    const auto again = engine.captureSnapshot();
    EXPECT_EQ(again.kBuffers, filled.kBuffers);
    EXPECT_EQ(again.vBuffers, filled.vBuffers);
    EXPECT_EQ(again.position, 5.0f);

    // A snapshot of the wrong size stops at the first buffer it does not fit.
    auto wrong = filled;
    // One element short in v_cache0 while k_cache0 still fits, so the error names v_cache0.
    wrong.vBuffers[0].pop_back();
    try {
        engine.reset(wrong);
        ADD_FAILURE() << "no error";
    } catch (const StateError& error) {
        EXPECT_EQ(error.kind(), StateError::Kind::stateBufferMismatch);
        EXPECT_EQ(error.name(), "v_cache0");
        EXPECT_EQ(error.expected(), PocketTtsStateEngine::bufferCount - 1);
        EXPECT_EQ(error.actual(), PocketTtsStateEngine::bufferCount);
    }
}

TEST(PocketTtsStateEngine, VoiceSnapshotsConvertToHalfPrecision) {
    PocketTtsVoiceCacheSnapshot voice;
    voice.cacheSeqLen = 100;
    for (int layer = 0; layer < 6; ++layer) {
        PocketTtsVoiceCacheSnapshot::LayerCache cache;
        // Each layer holds 2 × 100 × 1,024 = 204,800 floats: K's 100 rows (102,400 floats) first,
        // then V's.
        cache.cache.resize(2 * 100 * 1024);
        for (std::size_t i = 0; i < cache.cache.size(); ++i)
            cache.cache[i] = static_cast<float>(i % 1000) / 8.0f + static_cast<float>(layer);
        // Offsets differ per layer (97 to 102); the snapshot position equals layer 0's offset, 97.
        cache.offset = 97 + layer;
        voice.layers.push_back(cache);
    }
    voice.layers[0].cache[5] = 1.0f + 1.0f / 2048.0f; // halfway between two halves: rounds to even (1.0)
    const auto snapshot = PocketTtsStateEngine::fp16Snapshot(voice, 6);
    EXPECT_EQ(snapshot.position, 97.0f);
    for (std::size_t layer = 0; layer < 6; ++layer) {
        const auto& k = snapshot.kBuffers[layer];
        const auto& v = snapshot.vBuffers[layer];
        // 512 rows × 1,024 = 524,288 halves per buffer.
        ASSERT_EQ(k.size(), 524288u);
        // K takes the first 102,400 floats and V the next 102,400; rows 100 to 511 of both stay
        // zero.
        EXPECT_EQ(coreml::halfToFloat(k[102399]), voice.layers[layer].cache[102399]);
        EXPECT_EQ(coreml::halfToFloat(v[0]), voice.layers[layer].cache[102400]);
        EXPECT_EQ(coreml::halfToFloat(v[102399]), voice.layers[layer].cache[204799]);
        EXPECT_TRUE(std::all_of(k.begin() + 102400, k.end(), [](std::uint16_t h) { return h == 0; }));
        EXPECT_TRUE(std::all_of(v.begin() + 102400, v.end(), [](std::uint16_t h) { return h == 0; }));
    }
    EXPECT_EQ(coreml::halfToFloat(snapshot.kBuffers[0][5]), 1.0f);

    // Three malformed voices: 513 rows, above the 512-row capacity; only five layers; and layer 2
    // one float short (204,799).
    auto tooLong = voice;
    tooLong.cacheSeqLen = 513;
    auto fewerLayers = voice;
    fewerLayers.layers.pop_back();
    auto shortLayer = voice;
    shortLayer.layers[2].cache.pop_back();
    EXPECT_EQ(processingFailure([&] { PocketTtsStateEngine::fp16Snapshot(tooLong, 6); }),
              "voice snapshot seqLen 513 exceeds capacity 512");
    EXPECT_EQ(processingFailure([&] { PocketTtsStateEngine::fp16Snapshot(fewerLayers, 6); }),
              "voice snapshot layer count 5 != model layer count 6");
    EXPECT_EQ(processingFailure([&] { PocketTtsStateEngine::fp16Snapshot(shortLayer, 6); }),
              "voice snapshot layer 2 has 204799 floats, expected 204800");
}

// Shape [1, 512, 16, 64] with strides {512·16·64, 64, 512·64, 1}: a head step spans a whole 512 ×
// 64 block, so K is stored head by head, while V uses the default dense layout.
TEST(PocketTtsStateEngine, StridedBuffersAreScatteredAndGatheredInLogicalOrder) {
    // One layer whose K buffer is stored head-major ([1, 16, 512, 64] in memory) and whose V buffer is dense.
    const std::vector<std::int64_t> shape{1, 512, 16, 64};
    // The test owns this storage; the K array is made over its data, so the test can inspect raw
    // memory after a reset.
    auto storage = std::make_shared<std::vector<std::uint16_t>>(PocketTtsStateEngine::bufferCount, 0);
    auto k = coreml::MLMultiArray::make(storage->data(), shape, coreml::MLMultiArrayDataType::float16,
                                        {512 * 16 * 64, 64, 512 * 64, 1}, {});
    auto v = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float16);
    auto state = std::make_shared<coreml::MLState>(
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"k_cache0", k}, {"v_cache0", v}});
    auto description = describeModel({});
    // Supplies only a description and the hand-built state; prediction throws, so the test shows
    // that reset and capture touch nothing but the state.
    class StateOnly final : public PocketTtsModel {
      public:
        StateOnly(std::shared_ptr<coreml::MLState> s, coreml::MLModelDescription d)
            : s_(s), d_(std::move(d)) {}
        std::shared_ptr<coreml::MLFeatureProvider>
        prediction(const coreml::MLFeatureProvider&) const override {
            throw std::logic_error("no prediction expected");
        }
        const coreml::MLModelDescription& modelDescription() const override { return d_; }
        std::shared_ptr<coreml::MLState> makeState() const override { return s_; }

      private:
        std::shared_ptr<coreml::MLState> s_;
        coreml::MLModelDescription d_;
    };
    const auto functions = std::make_shared<StateOnly>(state, description);
    // One layer, with the same object standing in for both functions.
    PocketTtsStateEngine engine({functions, functions}, 1);

    Snapshot snapshot;
    snapshot.kBuffers.emplace_back(PocketTtsStateEngine::bufferCount);
    for (std::size_t i = 0; i < snapshot.kBuffers[0].size(); ++i)
        snapshot.kBuffers[0][i] = static_cast<std::uint16_t>(i % 65521);
    snapshot.vBuffers = snapshot.kBuffers;
    snapshot.position = 12;
    engine.reset(snapshot);
    // Logical element (row 3, head 5, value 7) sits at head 5, row 3, value 7 of the storage.
    const std::size_t logical = 3 * 1024 + 5 * 64 + 7;
    EXPECT_EQ((*storage)[5 * 512 * 64 + 3 * 64 + 7], snapshot.kBuffers[0][logical]);
    EXPECT_EQ(static_cast<const std::uint16_t*>(v->dataPointer())[logical], snapshot.vBuffers[0][logical]);
    const auto back = engine.captureSnapshot();
    EXPECT_EQ(back.kBuffers, snapshot.kBuffers);
    EXPECT_EQ(back.vBuffers, snapshot.vBuffers);
    EXPECT_EQ(back.position, 12.0f);
    // A name the state does not hold is an error, not a guess.
    EXPECT_ANY_THROW(PocketTtsStateEngine({functions, functions}, 2).resetToZero());
}

TEST(PocketTtsStateEngine, NothingIsWrittenAtRow512OrBeyond) {
    StateModel model;
    auto engine = model.engine();
    engine.resetToZero();
    auto full = engine.captureSnapshot();
    // A snapshot puts the position at 512, one past the last row; generateFrame then throws before
    // calling the model and leaves the position where it was.
    full.position = 512;
    engine.reset(full);
    const auto before = stateValues(engine, "k_cache0");
    EXPECT_EQ(processingFailure([&] { engine.generateFrame(std::vector<float>(32, 1), {}); }),
              "stateful flow-LM cache holds 512 rows; no step at position 512");
    EXPECT_TRUE(model.generate->calls.empty());
    EXPECT_EQ(engine.position(), 512.0f);

    auto late = full;
    // From position 500, 13 rows would need rows 500 to 512, so the prefill is refused with no
    // model call and no state change, while 12 rows end exactly at 511.
    late.position = 500;
    engine.reset(late);
    EXPECT_EQ(processingFailure([&] { engine.prefill(numberedRows(13), 13); }),
              "stateful flow-LM cache holds 512 rows; a prefill of 13 rows at position 500 would pass them");
    EXPECT_TRUE(model.prefill->calls.empty());
    EXPECT_EQ(stateValues(engine, "k_cache0"), before);
    engine.prefill(numberedRows(12), 12); // rows 500 to 511 fit
    EXPECT_EQ(engine.position(), 512.0f);
}
