// The filter-bank and embedding model runner: shapes and names read from real tiny models, the refusals,
// input preparation and the model runs.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Support/LogCapture.hpp"
#include "Support/MILModelBuilder.hpp"

#include <gtest/gtest.h>

namespace solvane {
namespace {

using coreml::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;
using ondrel::test::MILModelBuilder;

// Tiny models with the feature names and shapes of a case; every feature can be left out or renamed.
struct Features {
    // Shape of the filter-bank model's samples input; the cases replace it to see how the
    // extractor reads shapes from the model description.
    Shape audio{1, 1, 160000};
    std::vector<Shape> audioShapes; // enumerated shapes of "audio" (its -1 dims vary)
    // Shape of the embedding model's weights input; the tests expect the weight frame count to
    // follow its last dimension, 589 here.
    Shape weights{1, 589};
    // Feature names the extractor looks up; the refusal test renames them one at a time to see
    // which missing feature is reported first.
    std::string audioName = "audio", fbankOutput = "fbank_features", featureInput = "fbank_features",
                weightName = "weights", embeddingOutput = "embedding";
};

// Builds and loads a compiled filter-bank model whose graph sums the audio over its last axis; the
// extractor only reads the described input and output, never the values this graph computes.
std::shared_ptr<const OfflineModel> fbankModel(const std::filesystem::path& dir, const Features& f) {
    MILModelBuilder b;
    // A non-empty audioShapes list makes the input enumerated, so the description carries that
    // list and f.audio may hold -1 dimensions.
    const auto audio = f.audioShapes.empty() ? b.input(f.audioName, "fp32", f.audio)
                                             : b.enumeratedInput(f.audioName, "fp32", f.audio, f.audioShapes);
    // The output has one dimension of size 1 for each audio dimension; an empty audio shape still
    // gets a one-dimensional output, so the output shape is never empty.
    b.output(b.op("reduce_sum", f.fbankOutput,
                  {{"x", audio}, {"axes", b.ints({-1})}, {"keep_dims", b.b(true)}}, "fp32",
                  Shape(f.audio.size() > 0 ? f.audio.size() : 1, 1)));
    // The model is written under dir as FBank.mlmodelc, loaded at once and wrapped in the model
    // type the extractor takes.
    return std::make_shared<CoreMLOfflineModel>(coreml::MLModel::load(b.write(dir / "FBank.mlmodelc")));
}

// Builds an embedding model with a features input and a weights input; its one-value output is the
// sum of the weights, so only the weights reach the result.
std::shared_ptr<const OfflineModel> embeddingModel(const std::filesystem::path& dir, const Features& f) {
    MILModelBuilder b;
    // The features input only has to appear in the description under featureInput; no test here
    // reads its 1×1×1 shape.
    const auto features = b.input(f.featureInput, "fp32", {1, 1, 1});
    const auto weights = b.input(f.weightName, "fp32", f.weights);
    const auto total = b.op("reduce_sum", "weight_total",
                            {{"x", weights}, {"axes", b.ints({-1})}, {"keep_dims", b.b(false)}}, "fp32", {1});
    (void)features;
    b.output(b.op("identity", f.embeddingOutput, {{"x", total}}, "fp32", {1}));
    return std::make_shared<CoreMLOfflineModel>(coreml::MLModel::load(b.write(dir / "Embedding.mlmodelc")));
}

// A PLDA transform built from a null pointer and no parameters, passed wherever make needs one.
PLDATransform noPlda() {
    return PLDATransform(nullptr, {});
}

// Builds both tiny models from f in a fresh temporary directory and makes an extractor from them
// with the given configuration.
OfflineEmbeddingExtractor extractor(const Features& f, OfflineDiarizerConfig config = {}) {
    foundation::ScopedTemporaryDirectory dir;
    return OfflineEmbeddingExtractor::make(fbankModel(dir.path(), f), embeddingModel(dir.path(), f), noPlda(),
                                           config);
}

// Reads each case's shapes from the model descriptions and checks what the extractor derives from
// them: the audio shape and sample count, and the weight shape and frame count.
TEST(OfflineEmbeddingExtractor, ShapesAndCountsFromTheModelDescriptions) {
    // audio and weights are the shapes written into the models; the other four fields are what the
    // extractor is expected to report.
    struct Case {
        Shape audio, weights;
        Shape audioShape;
        std::int64_t audioCount;
        Shape weightShape;
        std::int64_t weightCount;
    } cases[] = {
        {{1, 1, 160000}, {1, 589}, {1, 1, 160000}, 160000, {1, 589}, 589},
        {{1, 1, 240000}, {1, 589}, {1, 1, 240000}, 160000, {1, 589}, 589}, // at most one window of samples
        {{1, 1, 160000}, {1, 1178}, {1, 1, 160000}, 160000, {1, 1178}, 1178},
        {{1, 1, 160000}, {1, 0}, {1, 1, 160000}, 160000, {1, 1}, 1},     // the dimension before the last
        {{1, 1, 160000}, {0, 0}, {1, 1, 160000}, 160000, {1, 589}, 589}, // both open: the fallback
    };
    // Each case builds its own pair of models, so no case sees another case's shapes.
    for (const auto& c : cases) {
        Features f;
        f.audio = c.audio;
        f.weights = c.weights;
        const auto e = extractor(f);
        EXPECT_EQ(e.fbankInputShape(), c.audioShape);
        EXPECT_EQ(e.audioSampleCount(), c.audioCount);
        EXPECT_EQ(e.weightInputShape(), c.weightShape);
        EXPECT_EQ(e.weightFrameCount(), c.weightCount);
    }

    // Enumerated shapes: the first one is the shape, and its last dimension bounds the samples.
    Features listed;
    // A -1 last dimension with two enumerated shapes: the first listed, 80000 samples, is taken
    // over the larger 160000.
    listed.audio = {1, 1, -1};
    listed.audioShapes = {{1, 1, 80000}, {1, 1, 160000}};
    const auto fromEnumerated = extractor(listed);
    EXPECT_EQ(fromEnumerated.fbankInputShape(), (Shape{1, 1, 80000}));
    EXPECT_EQ(fromEnumerated.audioSampleCount(), 80000);

    // Constraints the runtime does not produce from a compiled folder, through the helpers themselves.
    coreml::MLMultiArrayConstraint empty;
    // A default constraint holds nothing, so each helper must return the fallback passed in, or 0
    // for the hint.
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(empty, {1, 1, 160000}), (Shape{1, 1, 160000}));
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(empty, 160000), 160000);
    // With no constraint at all the count is the fallback itself.
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(std::nullopt, 7), 7);
    EXPECT_EQ(OfflineEmbeddingExtractor::dimensionHint(empty), 0);
    // Shape {1,1,1} with enumerated shapes of rank 2: the hint follows the enumerated shapes,
    // giving 2 rather than 3.
    coreml::MLMultiArrayConstraint enumerated;
    enumerated.shape = {1, 1, 1};
    enumerated.shapeConstraint.type = coreml::MLMultiArrayShapeConstraint::Type::enumerated;
    enumerated.shapeConstraint.enumeratedShapes = {{1, 80000}, {1, 160000}};
    EXPECT_EQ(OfflineEmbeddingExtractor::dimensionHint(enumerated), 2);
    // An enumerated constraint yields its first listed shape and ignores the fallback {1,5}.
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(enumerated, {1, 5}), (Shape{1, 80000}));
    coreml::MLMultiArrayConstraint ranges;
    ranges.shapeConstraint.type = coreml::MLMultiArrayShapeConstraint::Type::range;
    // Three dimension ranges give a hint of 3; the expected {1,9,9} takes its sizes from the
    // fallback {1,9}, not from the bounds, 9 lying outside 0 to 4, and the third dimension also
    // gets 9.
    ranges.shapeConstraint.sizeRangeForDimension = {{1, 1}, {0, 4}, {-1, -1}};
    EXPECT_EQ(OfflineEmbeddingExtractor::dimensionHint(ranges), 3);
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(ranges, {1, 9}), (Shape{1, 9, 9}));
    // Sizes of 0 or below are replaced by 1: {0,3,-1} becomes {1,3,1}.
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(Shape{0, 3, -1}, {}), (Shape{1, 3, 1}));
    // An empty shape takes the fallback, whose 0 is then raised to 1 as well.
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(Shape{}, {0, 4}), (Shape{1, 4}));

    // The configured batch size is kept within 1 to 32: 0 rises to 1, 64 falls to 32 and 7 is
    // kept.
    for (const auto& [batch, limit] : {std::pair<std::int64_t, std::int64_t>{0, 1}, {64, 32}, {7, 7}}) {
        OfflineDiarizerConfig config;
        config.embedding.batchSize = batch;
        EXPECT_EQ(extractor({}, config).modelBatchLimit(), limit) << batch;
    }
}

TEST(OfflineEmbeddingExtractor, MissingFeaturesAreRefusedInOrderAndTheConfigurationIsLogged) {
    // Builds an extractor from f and returns the message of the error it throws, or "constructed"
    // when it is accepted; each refusal must also log exactly one error line, its own message.
    const auto refusal = [](Features f) {
        ondrel::test::LogCapture cap;
        try {
            extractor(f);
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(cap.lines(AppLogger::Level::error), std::vector<std::string>{e.message()});
            return e.message();
        }
        return std::string("constructed");
    };
    // Every name is wrong at first and each step below fixes one, so the messages show the order
    // of the checks: filter-bank audio input, its output, the embedding features input, the
    // weights, then the embedding output.
    Features all;
    all.audioName = "samples";
    all.fbankOutput = "features";
    all.featureInput = "feats";
    all.weightName = "mask";
    all.embeddingOutput = "vector";
    EXPECT_EQ(refusal(all), "FBANK model is missing `audio` multiarray input; required for offline pipeline");
    all.audioName = "audio";
    EXPECT_EQ(refusal(all), "FBANK model missing `fbank_features` multiarray output");
    all.fbankOutput = "fbank_features";
    EXPECT_EQ(refusal(all), "Embedding model missing `fbank_features` multiarray input");
    all.featureInput = "fbank_features";
    EXPECT_EQ(refusal(all), "Embedding model missing `weights` multiarray input");
    all.weightName = "weights";
    EXPECT_EQ(refusal(all), "Embedding model missing `embedding` multiarray output");
    all.embeddingOutput = "embedding";

    // With every name right the extractor is built, and its debug line reports the audio shape,
    // both feature names, the 1×589 weights with 589 frames, a batch limit of 32 and the output
    // name.
    ondrel::test::LogCapture cap;
    extractor(all);
    EXPECT_TRUE(
        cap.contains(AppLogger::Level::debug,
                     "Offline embedding configured with FBANK input audio[1\u00d71\u00d7160000] \u2192 "
                     "fbank_features; embedding consumes fbank_features + weights[1\u00d7589] (frames=589), "
                     "maxBatch=32, output=embedding"));
}

// A model that keeps a real model's description but answers from a script, counting its calls.
class ScriptedRun final : public OfflineModel {
  public:
    // Keeps a real model only for its description, so the extractor's checks at make pass while
    // every answer comes from the scripts.
    explicit ScriptedRun(std::shared_ptr<const OfflineModel> described) : described_(std::move(described)) {}
    // Scripts for batch and single predictions; one left unset throws std::bad_function_call if it
    // is called.
    std::function<std::shared_ptr<coreml::MLBatchProvider>(const coreml::MLBatchProvider&)> batch;
    std::function<std::shared_ptr<coreml::MLFeatureProvider>(const coreml::MLFeatureProvider&)> single;
    // Mutable so the const prediction methods can count; each call of either kind adds one.
    mutable int calls = 0;

    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& input,
                                                          const coreml::MLPredictionOptions&) const override {
        ++calls;
        return single(input);
    }
    std::shared_ptr<coreml::MLBatchProvider> predictions(const coreml::MLBatchProvider& input,
                                                         const coreml::MLPredictionOptions&) const override {
        ++calls;
        return batch(input);
    }
    const coreml::MLModelDescription& modelDescription() const override {
        return described_->modelDescription();
    }

  private:
    std::shared_ptr<const OfflineModel> described_;
};

// Uses the real descriptions with scripted answers to check input preparation and the refusals of
// bad model output.
TEST(OfflineEmbeddingExtractor, InputsAndModelRuns) {
    foundation::ScopedTemporaryDirectory dir;
    const Features f;
    const auto fbank = std::make_shared<ScriptedRun>(fbankModel(dir.path(), f));
    const auto embedding = std::make_shared<ScriptedRun>(embeddingModel(dir.path(), f));
    const auto e = OfflineEmbeddingExtractor::make(fbank, embedding, noPlda(), {});

    // Weights: the first 589 of 600; 100 followed by zeros.
    std::vector<float> many(600), few(100);
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i] = static_cast<float>(i + 1);
    for (std::size_t i = 0; i < few.size(); ++i)
        few[i] = static_cast<float>(i + 1);
    // Weights longer than the 589 input frames are cut: the 600 values 1..600 keep only 1..589.
    const auto full = coreml::readFloats(*e.prepareWeightsInput(many));
    EXPECT_EQ(full, std::vector<float>(many.begin(), many.begin() + 589));
    auto expected = few;
    expected.resize(589, 0.0f);
    // Shorter weights are padded: the 100 values are followed by 489 zeros.
    EXPECT_EQ(coreml::readFloats(*e.prepareWeightsInput(few)), expected);
    const std::vector<float> samples(200000, 0.5f);
    // Only the 3 samples asked for are copied out of the 200000 given: the 160000-value audio
    // input holds 0.5 exactly three times.
    const auto audio = coreml::readFloats(*e.prepareFbankInput(samples.data(), 3));
    EXPECT_EQ(std::count(audio.begin(), audio.end(), 0.5f), 3);

    // An empty batch makes no call; a short answer is refused.
    EXPECT_TRUE(e.runFbankBatch({}).empty());
    // The batch script is still unset, so any call would have thrown; zero calls shows the empty
    // batch returned without running the model.
    EXPECT_EQ(fbank->calls, 0);
    // Answers one output fewer than the inputs it gets, each a one-value fbank_features array:
    // four inputs give three outputs.
    fbank->batch = [](const coreml::MLBatchProvider& input) {
        std::vector<std::shared_ptr<coreml::MLFeatureProvider>> out;
        for (std::size_t i = 0; i + 1 < input.count(); ++i) {
            out.push_back(std::make_shared<coreml::MLDictionaryFeatureProvider>(
                std::map<std::string, coreml::MLFeatureValue>{
                    {"fbank_features", coreml::MLFeatureValue::withMultiArray(coreml::makeArray(
                                           {1}, MLMultiArrayDataType::float32, std::vector<float>{1.0f}))}}));
        }
        return std::make_shared<coreml::MLArrayBatchProvider>(std::move(out));
    };
    // One prepared input passed four times; the extractor must compare the three outputs with the
    // four inputs and refuse the batch.
    const auto input = e.prepareFbankInput(samples.data(), 10);
    try {
        e.runFbankBatch({input, input, input, input});
        ADD_FAILURE() << "accepted";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.message(), "FBANK batch produced 3 outputs for 4 inputs");
    }

    // An answer with no embedding feature, only a double named other.
    embedding->single = [](const coreml::MLFeatureProvider&) {
        return std::make_shared<coreml::MLDictionaryFeatureProvider>(
            std::map<std::string, coreml::MLFeatureValue>{
                {"other", coreml::MLFeatureValue::withDouble(1.0)}});
    };
    try {
        // The audio and weights are well formed, so the refusal can only come from the missing
        // output.
        e.runEmbeddingModel(input, e.prepareWeightsInput(few));
        ADD_FAILURE() << "accepted";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.message(), "Embedding model missing embedding output");
    }
}

} // namespace
} // namespace solvane
