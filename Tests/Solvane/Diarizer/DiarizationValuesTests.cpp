// The values both diarizers hand to their callers: timings, chunk embeddings and their JSON.
#include "Solvane/Diarizer/Core/ChunkEmbedding.hpp"
#include "Solvane/Diarizer/Core/PipelineTimings.hpp"
#include "Solvane/Diarizer/Core/TimedSpeakerSegment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

using foundation::Json;
using solvane::ChunkEmbedding;
using solvane::PipelineTimings;
using solvane::TimedSpeakerSegment;

// The duration is the second timing minus the first, 2.0 − 3.5 = −1.5, and it is not clamped at
// zero. Each construction draws a fresh id, so two segments built from equal values differ. The
// id's text is the 36-character hyphenated UUID form.
TEST(TimedSpeakerSegment, FreshIdentityAndSignedDuration) {
    const TimedSpeakerSegment a("1", {0.6f, 0.8f}, 3.5f, 2.0f, 0.9f), b("1", {0.6f, 0.8f}, 3.5f, 2.0f, 0.9f);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.id.uuidString().size(), 36u);
    EXPECT_EQ(a.durationSeconds(), -1.5f);
    // Copying keeps the id, so identity follows the object and not its values.
    const TimedSpeakerSegment copy = a; // a copy is the same segment
    EXPECT_EQ(copy.id, a.id);
}

TEST(PipelineTimings, TotalsPercentagesAndBottleneck) {
    // With every stage at zero, the percentages come back empty rather than dividing by zero, and
    // the bottleneck falls to the first stage.
    const PipelineTimings zeros(0, 0, 0, 0, 0, 0);
    EXPECT_EQ(zeros.totalInferenceSeconds, 0.0);
    EXPECT_EQ(zeros.totalProcessingSeconds, 0.0);
    EXPECT_TRUE(zeros.stagePercentages().empty());
    EXPECT_EQ(zeros.bottleneckStage(), "Model Compilation");

    // The processing total is all six stages, 1 + 0.5 + 2 + 3 + 3 + 0.5 = 10. The inference total
    // is only segmentation, embedding and clustering, 2 + 3 + 3 = 8.
    const PipelineTimings t(1.0, 0.5, 2.0, 3.0, 3.0, 0.5);
    EXPECT_EQ(t.totalInferenceSeconds, 8.0);
    EXPECT_EQ(t.totalProcessingSeconds, 10.0);
    EXPECT_EQ(t.bottleneckStage(), "Embedding Extraction"); // tied with Speaker Clustering, which comes later
    const auto percentages = t.stagePercentages();
    ASSERT_EQ(percentages.size(), 6u);
    // Each percentage is taken against the processing total: 2 / 10 = 20 % and 0.5 / 10 = 5 %.
    EXPECT_DOUBLE_EQ(percentages.at("Segmentation"), 20.0);
    EXPECT_DOUBLE_EQ(percentages.at("Post Processing"), 5.0);
    EXPECT_NEAR(std::accumulate(percentages.begin(), percentages.end(), 0.0,
                                [](double sum, const auto& p) { return sum + p.second; }),
                100.0, 1e-9);

    // A lone nonzero last stage still wins over the zeros before it.
    EXPECT_EQ(PipelineTimings(0, 0, 0, 0, 0, 2.0).bottleneckStage(), "Post Processing");
    // A negative or NaN stage time also leaves the percentages empty.
    EXPECT_TRUE(PipelineTimings(-1, 0, 0, 0, 0, 0).stagePercentages().empty());
    EXPECT_TRUE(PipelineTimings(std::nan(""), 0, 0, 0, 0, 0).stagePercentages().empty());
}

TEST(PipelineTimings, JsonKeepsTheTotalsAsRead) {
    // These values are exact in binary, so the text round trip can be compared with ==.
    const PipelineTimings t(1.25, 0.5, 2.0, 3.0, 0.125, 0.0625);
    const auto json = t.toJson();
    std::vector<std::string> keys;
    for (const auto& item : json.items())
        keys.push_back(item.key());
    // The six stages are written first in pipeline order, then the two totals.
    EXPECT_EQ(keys, (std::vector<std::string>{"modelCompilationSeconds", "audioLoadingSeconds",
                                              "segmentationSeconds", "embeddingExtractionSeconds",
                                              "speakerClusteringSeconds", "postProcessingSeconds",
                                              "totalInferenceSeconds", "totalProcessingSeconds"}));
    EXPECT_EQ(PipelineTimings::fromJson(Json::parse(json.dump())), t);

    // fromJson takes both totals as stored, even when they disagree with the stages or are
    // negative, and it ignores keys it does not know.
    Json disagreeing = Json::parse(json.dump());
    disagreeing["totalProcessingSeconds"] = 99.0;
    disagreeing["totalInferenceSeconds"] = -1.0;
    disagreeing["notATiming"] = "ignored";
    const auto read = PipelineTimings::fromJson(disagreeing);
    EXPECT_EQ(read.totalProcessingSeconds, 99.0);
    EXPECT_EQ(read.totalInferenceSeconds, -1.0);
    EXPECT_EQ(read.segmentationSeconds, 2.0);

    // One stage key and one total key are checked. A missing key, or a string, bool, null or array
    // in place of a number, throws.
    for (const char* key : {"modelCompilationSeconds", "totalProcessingSeconds"}) {
        Json missing = Json::parse(json.dump());
        missing.erase(key);
        EXPECT_THROW(PipelineTimings::fromJson(missing), Json::exception) << key;
        for (const Json& wrong : {Json("1.0"), Json(true), Json(nullptr), Json::array({1.0})}) {
            Json bad = Json::parse(json.dump());
            bad[key] = wrong;
            EXPECT_THROW(PipelineTimings::fromJson(bad), Json::exception) << key << " = " << wrong.dump();
        }
    }
    // The top level must be an object.
    EXPECT_THROW(PipelineTimings::fromJson(Json::array()), Json::exception);

    // nlohmann would write NaN as null; the record refuses it and names the field.
    PipelineTimings notFinite = t;
    notFinite.audioLoadingSeconds = std::nan("");
    try {
        (void)notFinite.toJson();
        FAIL() << "NaN was written";
    } catch (const Json::exception& e) {
        EXPECT_NE(std::string(e.what()).find("audioLoadingSeconds"), std::string::npos) << e.what();
    }
    // Infinity is refused in the same way as NaN.
    EXPECT_THROW((void)PipelineTimings(0, std::numeric_limits<double>::infinity(), 0, 0, 0, 0).toJson(),
                 Json::exception);
}

TEST(ChunkEmbedding, JsonRoundTripAndStrictReading) {
    // Only floats that survive float formatting unchanged give equality after dump and parse.
    // 3e-39f is subnormal, and rho128 holds doubles such as 1/3.
    const ChunkEmbedding e{"S2", 7, 1, 12.5, 14.0, {0.1f, -0.84000003f, 3e-39f}, {1.0 / 3.0, -2.0}};
    const auto json = e.toJson();
    std::vector<std::string> keys;
    for (const auto& item : json.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"speakerId", "chunkIndex", "speakerIndex", "startTimeSeconds",
                                              "endTimeSeconds", "embedding256", "rho128"}));
    // The keys follow field declaration order.
    EXPECT_EQ(ChunkEmbedding::fromJson(Json::parse(json.dump())), e);

    Json extra = Json::parse(json.dump());
    extra["comment"] = {{"nested", 1}};
    // Unknown keys, even nested objects, are ignored.
    EXPECT_EQ(ChunkEmbedding::fromJson(extra), e);

    // Each entry is a wrong type or a value out of range. 1e300 does not fit a float, and the
    // largest unsigned 64-bit value does not fit the index.
    const std::pair<const char*, Json> wrongTypes[] = {
        {"speakerId", 2},
        {"chunkIndex", 1.5},
        {"chunkIndex", "7"},
        {"speakerIndex", true},
        {"startTimeSeconds", "12.5"},
        {"embedding256", 0.1},
        {"embedding256", {0.1, "x"}},
        {"embedding256", {1e300}},
        {"rho128", {nullptr}},
        {"chunkIndex", 18446744073709551615ull},
    };
    for (const auto& [key, value] : wrongTypes) {
        Json bad = Json::parse(json.dump());
        bad[key] = value;
        EXPECT_THROW(ChunkEmbedding::fromJson(bad), Json::exception) << key << " = " << value.dump();
        // The same key, once removed, must also throw: every field is required.
        bad.erase(key);
        EXPECT_THROW(ChunkEmbedding::fromJson(bad), Json::exception) << "without " << key;
    }

    // A NaN in rho128 or an infinity in embedding256 makes toJson throw instead of writing it.
    ChunkEmbedding nan = e;
    nan.rho128[1] = std::nan("");
    EXPECT_THROW((void)nan.toJson(), Json::exception);
    nan = e;
    nan.embedding256[0] = -std::numeric_limits<float>::infinity();
    EXPECT_THROW((void)nan.toJson(), Json::exception);
}
