// PLDA projection: the tone rho model through the runtime, batching and failure handling with a recording
// model, and the cosine score.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Solvane/Shared/CancellationError.hpp"
#include "Support/LogCapture.hpp"
#include "Support/OfflineDiarizerToneModels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

namespace solvane {
namespace {

// Answers "rho" row i = the first 128 values of input row i, and records every input's shape and values.
class RecordingRhoModel final : public OfflineModel {
  public:
    // One entry per prediction call, in call order, so its size counts the calls, the warm-up
    // included.
    mutable std::vector<std::vector<std::int64_t>> shapes;
    // Flattened input values of each call, kept parallel to shapes; row i of a call starts at
    // offset i * 256.
    mutable std::vector<std::vector<float>> inputs;
    // Runs with the zero-based call index after the input is recorded, so a call that throws still
    // appears in shapes and inputs.
    std::function<void(std::size_t call)> beforeAnswer; // may throw

    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& input,
                                                          const coreml::MLPredictionOptions&) const override {
        const auto array = coreml::multiArrayFeature(input, "embeddings");
        shapes.push_back(array->shape());
        inputs.push_back(coreml::readFloats(*array));
        if (beforeAnswer) beforeAnswer(shapes.size() - 1);
        // The answer has n rows, and each takes the first half of its 256-value input row; for
        // example, row 1 of a batch answers with input values 256 to 383.
        const std::int64_t n = array->shape()[0];
        std::vector<float> rho;
        for (std::int64_t i = 0; i < n; ++i)
            rho.insert(rho.end(), inputs.back().begin() + i * 256, inputs.back().begin() + i * 256 + 128);
        return std::make_shared<coreml::MLDictionaryFeatureProvider>(
            std::map<std::string, coreml::MLFeatureValue>{
                {"rho", coreml::MLFeatureValue::withMultiArray(
                            coreml::makeArray({n, 128}, coreml::MLMultiArrayDataType::float32, rho))}});
    }
};

std::vector<std::vector<float>> numbered(std::size_t count) {
    // Value j of row i is i * 1000 + j, so every value names its row and column; rows[2][5] is
    // 2005, and these small integers are exact in float.
    std::vector<std::vector<float>> rows(count, std::vector<float>(256));
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t j = 0; j < 256; ++j)
            rows[i][j] = static_cast<float>(i * 1000 + j);
    return rows;
}

TEST(PLDATransform, ToneRhoModelMatchesTheReferenceForEachToneDirection) {
    foundation::ScopedTemporaryDirectory dir;
    const auto model = std::make_shared<CoreMLOfflineModel>(
        coreml::MLModel::load(ondrel::test::writeOfflineTonePldaRhoModel(dir.path() / "PldaRho.mlmodelc")));
    // The test only checks that the phi parameters come back unchanged.
    const PLDATransform plda(model, {1.0, 2.0});
    EXPECT_EQ(plda.phiParameters(), (std::vector<double>{1.0, 2.0}));
    std::vector<std::vector<float>> embeddings;
    for (int tone = 0; tone < 3; ++tone) {
        const auto d = ondrel::test::offlineToneDirection(tone);
        embeddings.emplace_back(d.begin(), d.end());
    }
    const auto rows = plda.transform(embeddings);
    ASSERT_EQ(rows.size(), 3u);
    for (int tone = 0; tone < 3; ++tone) {
        const auto expected = ondrel::test::offlineToneRho(embeddings[tone]);
        ASSERT_EQ(rows[tone].size(), 128u);
        for (std::size_t i = 0; i < 128; ++i)
            EXPECT_NEAR(rows[tone][i], expected[i], 1e-5) << tone << " " << i;
    }
    // The single-row path must give exactly the batched row, not just a row within tolerance.
    EXPECT_EQ(plda.transformOne(embeddings[1]), rows[1]);
    // Distinct tones stay apart in rho space; a row is its own best match.
    EXPECT_NEAR(PLDATransform::score(rows[0], rows[0]), 1.0, 1e-9);
    EXPECT_LT(PLDATransform::score(rows[0], rows[1]), 0.9);
}

TEST(PLDATransform, BatchesOfAtMost32InInputOrderAfterAWarmUp) {
    // With 33 rows the calls are the warm-up, one full batch of 32 and a batch of 1; with 64 they
    // are the warm-up and two full batches, with no partial batch.
    for (const std::size_t count : {std::size_t{33}, std::size_t{64}}) {
        const auto model = std::make_shared<RecordingRhoModel>();
        const PLDATransform plda(model, {});
        const auto embeddings = numbered(count);
        const auto rows = plda.transform(embeddings);
        ASSERT_EQ(rows.size(), count);
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ(rows[i], std::vector<double>(embeddings[i].begin(), embeddings[i].begin() + 128)) << i;
        const std::vector<std::vector<std::int64_t>> expected =
            count == 33 ? std::vector<std::vector<std::int64_t>>{{1, 256}, {32, 256}, {1, 256}}
                        : std::vector<std::vector<std::int64_t>>{{1, 256}, {32, 256}, {32, 256}};
        EXPECT_EQ(model->shapes, expected) << count;
        EXPECT_EQ(model->inputs[0], std::vector<float>(256, 0.0f)); // the warm-up input is zeros
    }
}

TEST(PLDATransform, RefusalsWarmUpFailureEmptyInputAndCancellation) {
    {
        // One embedding of 255 values rejects the whole call before any prediction.
        const auto model = std::make_shared<RecordingRhoModel>();
        auto embeddings = numbered(3);
        // Makes row 1 only 255 values long, while rows 0 and 2 stay valid.
        embeddings[1].pop_back();
        try {
            PLDATransform(model, {}).transform(embeddings);
            ADD_FAILURE() << "accepted";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::invalidConfiguration);
            EXPECT_EQ(e.message(), "Expected 256-dim embeddings, got 255");
        }
        try {
            PLDATransform(model, {}).transformOne(embeddings[1]);
            ADD_FAILURE() << "accepted";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.message(), "Expected 256-dim embedding, got 255");
        }
        // No call at all, not even the warm-up, so the size check runs before any prediction.
        EXPECT_TRUE(model->shapes.empty());
    }
    {
        // A failing warm-up is logged and the projection goes on.
        const auto model = std::make_shared<RecordingRhoModel>();
        // Only call 0, the warm-up, throws, so the two rows still go through in one later batch.
        model->beforeAnswer = [](std::size_t call) {
            if (call == 0) throw std::runtime_error("warm-up refused");
        };
        ondrel::test::LogCapture cap;
        EXPECT_EQ(PLDATransform(model, {}).transform(numbered(2)).size(), 2u);
        EXPECT_TRUE(
            cap.contains(AppLogger::Level::debug, "PLDA warmup skipped due to error: warm-up refused"));
    }
    {
        // An empty list never reaches the model, even one that always fails.
        const auto model = std::make_shared<RecordingRhoModel>();
        // Any prediction would throw, so the test can only pass if an empty list returns before
        // the warm-up.
        model->beforeAnswer = [](std::size_t) { throw std::runtime_error("never called"); };
        EXPECT_TRUE(PLDATransform(model, {}).transform({}).empty());
        EXPECT_TRUE(model->shapes.empty());
    }
    {
        // Cancelled during the first batch: stops before the second, with no rows.
        std::stop_source stop;
        const auto model = std::make_shared<RecordingRhoModel>();
        // Call 1 is the first batch. Stop is requested while it runs, so the check before the
        // second batch of 8 of the 40 rows throws, and no rows are returned.
        model->beforeAnswer = [&](std::size_t call) {
            if (call == 1) stop.request_stop();
        };
        EXPECT_THROW(PLDATransform(model, {}).transform(numbered(40), stop.get_token()), CancellationError);
        EXPECT_EQ(model->shapes.size(), 2u); // warm-up and the first batch
    }
}

TEST(PLDATransform, ScoreIsTheCosineOf128ValueVectors) {
    std::vector<double> a(128), negated(128), zero(128, 0.0);
    for (std::size_t i = 0; i < 128; ++i) {
        // The 0.5 offset keeps every component nonzero and the vector non-constant.
        a[i] = std::sin(static_cast<double>(i) + 0.5);
        negated[i] = -a[i];
    }
    const std::vector<double> short127(a.begin(), a.end() - 1);
    EXPECT_NEAR(PLDATransform::score(a, a), 1.0, 1e-12);
    EXPECT_NEAR(PLDATransform::score(a, negated), -1.0, 1e-12);
    // A zero vector scores 0 rather than dividing by a zero norm.
    EXPECT_EQ(PLDATransform::score(zero, a), 0.0);
    EXPECT_EQ(PLDATransform::score(a, zero), 0.0);
    // Vectors that are not 128 long score 0 even when identical, where the cosine would be 1.
    EXPECT_EQ(PLDATransform::score(short127, short127), 0.0);
    EXPECT_EQ(PLDATransform::score(a, short127), 0.0);
}

} // namespace
} // namespace solvane
