// Segment reconstruction and the zero-vote repair: small hand-made segmentations whose segments are known.
#include "Solvane/Diarizer/Offline/Core/OfflineReconstruction.hpp"
#include "Solvane/Diarizer/Offline/Core/ZeroVoteReembedder.hpp"
#include "Support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

namespace solvane {
namespace {

using Level = AppLogger::Level;

// (slot, first frame, end frame): the slot is fully active over [first, end).
using Span = std::tuple<int, int, int>;

// One segmentation window: its start in seconds, the slots active in it and the cluster of each
// slot; -2 in labels marks a slot with no cluster.
struct Window {
    double offset = 0.0;
    std::vector<Span> spans;
    std::vector<std::int64_t> labels{0, 1, 2}; // the cluster of each slot
};

// Builds a three-slot segmentation output: each window's table is frames × 3 values, frame after
// frame, 1 where a span makes a slot active and 0 elsewhere, and the tables are joined in window
// order with their offsets.
SegmentationOutput segmentation(const std::vector<Window>& windows, int frames, double frameDuration) {
    SegmentationOutput out;
    out.numChunks = static_cast<std::int64_t>(windows.size());
    out.numFrames = frames;
    out.numSpeakers = 3;
    out.frameDuration = frameDuration;
    for (const auto& window : windows) {
        std::vector<float> weights(static_cast<std::size_t>(frames) * 3, 0.0f);
        for (const auto& [slot, first, end] : window.spans)
            for (int f = first; f < end; ++f)
                weights[static_cast<std::size_t>(f * 3 + slot)] = 1.0f;
        out.speakerWeights.insert(out.speakerWeights.end(), weights.begin(), weights.end());
        out.chunkOffsets.push_back(window.offset);
    }
    return out;
}

// Collects each window's slot clusters, in window order, in the form buildSegments takes.
std::vector<std::vector<std::int64_t>> labels(const std::vector<Window>& windows) {
    std::vector<std::vector<std::int64_t>> out;
    for (const auto& window : windows)
        out.push_back(window.labels);
    return out;
}

// Returns count one-hot centroids of length count, so cluster k's centroid is the k-th axis and
// each segment embedding has count values.
std::vector<std::vector<double>> unitCentroids(int count) {
    std::vector<std::vector<double>> centroids(static_cast<std::size_t>(count),
                                               std::vector<double>(static_cast<std::size_t>(count), 0.0));
    for (int k = 0; k < count; ++k)
        centroids[static_cast<std::size_t>(k)][static_cast<std::size_t>(k)] = 1.0;
    return centroids;
}

struct Expected {
    std::string speaker;
    double start;
    double end;
    double quality;
};

// Compares segments in order, naming the case and index on failure; the size check stops the test
// first, so the loop never reads past either list.
void expectSegments(const std::vector<TimedSpeakerSegment>& actual, const std::vector<Expected>& expected,
                    const std::string& name) {
    ASSERT_EQ(actual.size(), expected.size()) << name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].speakerId, expected[i].speaker) << name << " #" << i;
        EXPECT_NEAR(actual[i].startTimeSeconds, expected[i].start, 1e-4) << name << " #" << i;
        EXPECT_NEAR(actual[i].endTimeSeconds, expected[i].end, 1e-4) << name << " #" << i;
        EXPECT_NEAR(actual[i].qualityScore, expected[i].quality, 1e-4) << name << " #" << i;
    }
}

// Hand-made cases for empty input, the shared frame grid, unclustered slots, merging over short
// gaps, the minimum duration and exclusive segments.
TEST(OfflineReconstruction, BuildsMergesFiltersAndSeparatesSegments) {
    struct Case {
        std::string name;
        std::vector<Window> windows;
        int frames;
        double frameDuration;
        int centroids;
        double minSegment;
        bool exclusive;
        std::vector<Expected> expected;
    };
    // In the gap cases at 0.05 s per frame, spans 10–20 and 21–41 become one segment from 0.5 s to
    // 2.05 s, while S2's one-frame gap at frame 100 (5.0–5.05 s), with S1 active over it, leaves
    // S2 in two segments; segments are listed by start time.
    const std::vector<Case> cases = {
        {"no windows", {}, 100, 0.02, 2, 0.0, false, {}},
        {"no frames", {{0.0, {{0, 0, 0}}}}, 0, 0.02, 2, 0.0, false, {}},
        {"no frame duration", {{0.0, {{0, 0, 10}}}}, 10, 0.0, 2, 0.0, false, {}},
        // Window 1 starts 2 s in: its local frame f is global frame 125 + f.
        {"windows share one grid",
         {{0.0, {}}, {2.0, {{0, 10, 80}}}},
         100,
         0.016,
         2,
         0.0,
         false,
         {{"S1", 135 * 0.016, 205 * 0.016, 1.0}}},
        {"an unclustered slot falls to cluster 0 with quality 0",
         {{0.0, {{0, 0, 100}}, {-2, -2, -2}}},
         100,
         0.02,
         2,
         0.0,
         false,
         {{"S1", 0.0, 2.0, 0.0}}},
        {"a one-frame gap shorter than the minimum gap merges",
         {{0.0, {{0, 10, 20}, {0, 21, 41}}}},
         50,
         0.05,
         2,
         0.0,
         false,
         {{"S1", 0.5, 2.05, 1.0}}},
        {"another speaker starting in the gap keeps both apart",
         {{0.0, {{1, 0, 100}, {1, 101, 160}, {0, 20, 160}}}},
         160,
         0.05,
         2,
         0.0,
         false,
         {{"S2", 0.0, 5.0, 1.0}, {"S1", 1.0, 8.0, 1.0}, {"S2", 5.05, 8.0, 1.0}}},
        {"0.8 s is below the default minimum", {{0.0, {{0, 0, 40}}}}, 100, 0.02, 2, 1.0, false, {}},
        {"overlap removed, quality scaled by what remains",
         {{0.0, {{0, 0, 100}, {1, 80, 120}}}},
         130,
         0.1,
         2,
         1.0,
         true,
         {{"S1", 0.0, 10.0, 1.0}, {"S2", 10.0, 12.0, 0.5}}},
        {"an overlap leaving too little is dropped",
         {{0.0, {{0, 0, 100}, {1, 80, 105}}}},
         130,
         0.1,
         2,
         1.0,
         true,
         {{"S1", 0.0, 10.0, 1.0}}},
    };
    for (const auto& c : cases) {
        OfflineDiarizerConfig config;
        // Each case sets its own minimum duration; 0 keeps every segment however short.
        config.embedding.minSegmentDurationSeconds = c.minSegment;
        // In the exclusive cases S1 holds 0–10 s, so S2's 8–12 s keeps 10–12 s, half its length,
        // with quality 0.5; S2's 8–10.5 s keeps only 0.5 s, below the 1 s minimum, and is dropped.
        config.postProcessing.exclusiveSegments = c.exclusive;
        // Cluster k is reported as speaker S(k+1): slot 0 labelled 0 gives S1.
        const auto segments =
            OfflineReconstruction(config).buildSegments(segmentation(c.windows, c.frames, c.frameDuration),
                                                        labels(c.windows), unitCentroids(c.centroids));
        expectSegments(segments, c.expected, c.name);
        // Each segment carries an embedding with one value per centroid.
        for (const auto& segment : segments)
            EXPECT_EQ(segment.embedding.size(), static_cast<std::size_t>(c.centroids)) << c.name;
    }
}

// Speakers per frame are the mean number of active slots over the windows covering it, ties to even.
TEST(OfflineReconstruction, SpeakerCountRoundsTheCoverageMeanHalfToEven) {
    // Each case lists the active slots of each window; every window sits at offset 0 with one
    // frame, so that frame's count is the mean: 8/5 = 1.6 rounds to 2, 2.5 and 1.5 both go to the
    // even 2, and 0.4 goes to 0.
    const std::vector<std::pair<std::vector<int>, std::string>> cases = {
        {{1, 1, 2, 2, 2}, "2:1"}, // 8 / 5
        {{2, 3}, "2:1"},          // 2.5
        {{1, 2}, "2:1"},          // 1.5
        {{2, 0, 0, 0, 0}, "0:1"}, // 0.4
    };
    for (const auto& [active, histogram] : cases) {
        std::vector<Window> windows;
        // Window n has slots 0..n-1 active over frame 0.
        for (const int n : active) {
            Window window;
            for (int slot = 0; slot < n; ++slot)
                window.spans.emplace_back(slot, 0, 1);
            windows.push_back(window);
        }
        ondrel::test::LogCapture log;
        OfflineDiarizerConfig config;
        // No minimum duration and no exclusivity, so only the speaker count decides how many
        // segments survive.
        config.embedding.minSegmentDurationSeconds = 0.0;
        config.postProcessing.exclusiveSegments = false;
        const auto segments = OfflineReconstruction(config).buildSegments(segmentation(windows, 1, 0.5),
                                                                          labels(windows), unitCentroids(3));
        EXPECT_TRUE(log.contains(Level::debug, "Speaker-count histogram " + histogram)) << histogram;
        // A count of 2 keeps two segments for the frame and a count of 0 keeps none.
        EXPECT_EQ(segments.size(), histogram == "2:1" ? 2u : 0u) << histogram;
    }
}

// S1's embeddings {1,0} and {0,1} average to {0.5,0.5}, each counted once although the second
// segment lasts 7 s and the first 1 s.
TEST(OfflineReconstruction, SpeakerDatabaseAveragesEverySegmentOnce) {
    const std::vector<TimedSpeakerSegment> segments = {
        {"S1", {1.0f, 0.0f}, 0.0f, 1.0f, 1.0f},
        {"S1", {0.0f, 1.0f}, 2.0f, 9.0f, 1.0f},
        {"S2", {3.0f, 3.0f}, 1.0f, 2.0f, 1.0f},
    };
    const auto database = OfflineReconstruction::buildSpeakerDatabase(segments);
    ASSERT_EQ(database.size(), 2u);
    EXPECT_EQ(database.at("S1"), (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(database.at("S2"), (std::vector<float>{3.0f, 3.0f}));
}

// Runs are half-open [start, end) frame ranges of one speaker and no cluster votes, whose frames ×
// frame duration reach the minimum duration.
TEST(ZeroVoteReembedder, RunsAreLongZeroVoteStretchesOfOneSpeaker) {
    const auto counts = [](std::size_t n, std::int64_t value) { return std::vector<std::int64_t>(n, value); };
    const auto silentSums = [](std::size_t n) { return std::vector<std::vector<double>>(n, {0.0, 0.0}); };
    using Runs = std::vector<ZeroVoteReembedder::Run>;

    // 24 frames × 0.0169 s = 0.4056 s reaches the 0.4 s minimum; 23 frames give 0.3887 s and no
    // run; a zero frame duration gives no run at all.
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts(24, 1), silentSums(24), 0.0169, 0.4), (Runs{{0, 24}}));
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts(23, 1), silentSums(23), 0.0169, 0.4), Runs{});
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts(24, 1), silentSums(24), 0.0, 0.4), Runs{});

    // Frames 100-139 and 141-170 are zero-vote; 140 has a vote, 171 two speakers, 172 none.
    auto speakers = counts(175, 0);
    auto sums = silentSums(175);
    // Only frames 100–171 get one speaker; frames before 100 and from 172 on have none and cannot
    // join a run.
    for (int g = 100; g <= 171; ++g)
        speakers[static_cast<std::size_t>(g)] = 1;
    // A vote of 0.5 for cluster 1 breaks the run at frame 140.
    sums[140] = {0.0, 0.5};
    speakers[171] = 2;
    // Both parts qualify: 40 frames × 0.01 = 0.4 s and 30 × 0.01 = 0.3 s, so a run exactly at the
    // minimum is kept.
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(speakers, sums, 0.01, 0.3), (Runs{{100, 140}, {141, 171}}));
    // The same sums held frame after frame in one array.
    std::vector<double> flat;
    for (const auto& row : sums)
        flat.insert(flat.end(), row.begin(), row.end());
    // The flat form takes the number of clusters per frame, 2, and must find the same runs as the
    // nested one.
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(speakers, flat, 2, 0.01, 0.3), (Runs{{100, 140}, {141, 171}}));
    // A run reaching the end of the shorter list ends there.
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts(30, 1), silentSums(26), 0.02, 0.4), (Runs{{0, 26}}));
}

// Similarities are cosines between the embedding and each centroid.
TEST(ZeroVoteReembedder, AssignmentPicksTheFirstMostSimilarCentroid) {
    const std::vector<std::vector<double>> axes = {{1.0, 0.0}, {0.0, 1.0}};
    // {1,1} is √0.5 from both axes; the tie goes to the lower index, 0.
    const auto tied = ZeroVoteReembedder::assignment({1.0, 1.0}, axes);
    ASSERT_TRUE(tied);
    EXPECT_EQ(tied->cluster, 0);
    ASSERT_EQ(tied->similarities.size(), 2u);
    EXPECT_NEAR(tied->similarities[0], std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(tied->similarities[1], std::sqrt(0.5), 1e-12);
    // {0.2,0.9} lies nearer the second axis.
    EXPECT_EQ(ZeroVoteReembedder::assignment({0.2, 0.9}, axes)->cluster, 1);

    // Each input below yields no assignment rather than a cluster.
    const double nan = std::nan("");
    for (const auto& [embedding, centroids] : std::vector<std::pair<std::vector<double>, decltype(axes)>>{
             {{0.0, 0.0}, axes},              // zero vector: the cosine is not a number
             {{}, axes},                      // empty
             {{1.0, nan}, axes},              // not finite
             {{1.0, 1.0}, {}},                // no centroids
             {{1.0, 1.0}, {{1.0, 0.0, 0.0}}}, // another length
         })
        EXPECT_FALSE(ZeroVoteReembedder::assignment(embedding, centroids));
}

// Frames 100-129 at 0.02 s hold one speaker that no cluster voted for.
TEST(ZeroVoteReembedder, ReconstructionGivesARunToTheCentroidOfItsFreshEmbedding) {
    // Slot 0 is active over frames 100–129, 2.0 s to 2.6 s at 0.02 s, with every label -2, so no
    // cluster votes there and the tie-break alone gives it S1.
    const std::vector<Window> windows = {{0.0, {{0, 100, 130}}, {-2, -2, -2}}};
    OfflineDiarizerConfig config;
    config.embedding.minSegmentDurationSeconds = 0.0;
    config.zeroVoteReembed.enabled = true;

    std::vector<std::pair<double, double>> asked;
    // Makes an embedder that records each interval it is asked for and always returns answer;
    // answer is captured by value, the record by reference.
    const auto embedder = [&](std::optional<std::vector<float>> answer) {
        return [&asked, answer](double start, double end) {
            asked.emplace_back(start, end);
            return answer;
        };
    };
    {
        ondrel::test::LogCapture log;
        const auto segments = OfflineReconstruction(config).buildSegments(
            segmentation(windows, 150, 0.02), labels(windows), unitCentroids(3),
            embedder(std::vector<float>{0.0f, 0.1f, 0.9f}));
        // The fresh embedding {0,0.1,0.9} has norm √0.82 ≈ 0.906, so its cosines with the unit
        // centroids are 0, 0.110 and 0.994 and the run goes to cluster 2, S3; its quality stays 0.
        expectSegments(segments, {{"S3", 2.0, 2.6, 0.0}}, "assigned");
        EXPECT_EQ(log.lines(Level::info),
                  std::vector<std::string>{
                      "Zero-vote re-embed [2.00s\u20132.60s]: assigned S3 (cosines [0.000, 0.110, 0.994])"});
        // The embedder is asked once, for exactly the run's span.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_NEAR(asked[0].first, 2.0, 1e-9);
        EXPECT_NEAR(asked[0].second, 2.6, 1e-9);
    }
    // No embedding and an all-zero one both count as failures: the run keeps S1 and a warning
    // names its span.
    for (const auto& answer :
         {std::optional<std::vector<float>>{}, std::optional(std::vector<float>(3, 0.0f))}) {
        ondrel::test::LogCapture log;
        const auto segments = OfflineReconstruction(config).buildSegments(
            segmentation(windows, 150, 0.02), labels(windows), unitCentroids(3), embedder(answer));
        expectSegments(segments, {{"S1", 2.0, 2.6, 0.0}}, "kept");
        EXPECT_EQ(
            log.lines(Level::warning),
            std::vector<std::string>{
                "Zero-vote re-embed [2.00s\u20132.60s]: embedding failed; keeping tie-break assignment"});
    }
    // Disabled: the embedder is never asked.
    asked.clear();
    // With the repair off the embedder must not be called, although the run is still there.
    config.zeroVoteReembed.enabled = false;
    OfflineReconstruction(config).buildSegments(segmentation(windows, 150, 0.02), labels(windows),
                                                unitCentroids(3), embedder(std::vector<float>{0, 0, 1}));
    EXPECT_TRUE(asked.empty());
}

} // namespace
} // namespace solvane
