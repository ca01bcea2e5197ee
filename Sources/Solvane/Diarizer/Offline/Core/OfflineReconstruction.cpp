/*
 * Turns segmentation's per-window speaker weights and the per-window cluster labels into timed
 * speaker segments. buildSegments projects every window frame onto one global frame grid and sums
 * each cluster's activation there. It derives a speaker count per grid frame, keeps that many
 * strongest clusters, and may let applyZeroVoteReembed overwrite runs of frames. It then opens and
 * closes one segment per cluster as clusters appear and vanish, and passes the result through
 * mergeSegments and sanitize, which calls excludeOverlaps when exclusive segments are configured.
 * buildSpeakerDatabase is static and averages segment embeddings per speaker id.
 */
#include "Solvane/Diarizer/Offline/Core/OfflineReconstruction.hpp"

#include "Solvane/Diarizer/Offline/Core/ZeroVoteReembedder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace solvane {
namespace {

// The running span and score of a segment that is still open; quality is scoreSum over frameCount,
// and frameCount starts at 1 when a segment opens, so emit never divides by zero.
struct Accumulator {
    double start = 0.0;
    double end = 0.0;
    double scoreSum = 0.0;
    std::int64_t frameCount = 0;
};

// Cluster indices are zero-based and ids one-based: cluster 0 becomes "S1".
std::string speakerId(std::int64_t cluster) {
    return std::string("S").append(std::to_string(cluster + 1));
}

// Keeps every quality that leaves this file within 0 to 1.
float clampedQuality(double quality) {
    return static_cast<float>(std::clamp(quality, 0.0, 1.0));
}

// Used only for log text.
std::string twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Stable, so segments with equal starts keep the order in which they were emitted or merged.
void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
                         return a.startTimeSeconds < b.startTimeSeconds;
                     });
}

} // namespace

OfflineReconstruction::OfflineReconstruction(OfflineDiarizerConfig config) : config_(std::move(config)) {}

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const {
    const std::int64_t chunks = segmentation.numChunks;
    const std::int64_t frames = segmentation.numFrames;
    const double d = segmentation.frameDuration;
    // Nothing to place without chunks, frames or a positive frame duration; the negated test also
    // rejects a NaN duration.
    if (chunks < 1 || frames < 1 || !(d > 0.0)) return {};

    // Same-speaker segments separated by no more than the larger of the two settings are joined in
    // mergeSegments.
    const double gapThreshold =
        std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
    // At least one column, so the tables exist even with no centroids; segments then get an empty
    // embedding from embeddingOf.
    const std::size_t K = std::max<std::size_t>(1, centroids.size());
    const auto slots = static_cast<std::int64_t>(std::max<std::int64_t>(0, segmentation.numSpeakers));

    // Start of window c: its recorded offset when segmentation gave one, else c window durations.
    const auto chunkStart = [&](std::int64_t c) {
        return static_cast<std::size_t>(c) < segmentation.chunkOffsets.size()
                   ? segmentation.chunkOffsets[static_cast<std::size_t>(c)]
                   : static_cast<double>(c) * config_.segmentation.windowDurationSeconds;
    };
    double timelineEnd = 0.0;
    for (std::int64_t c = 0; c < chunks; ++c)
        timelineEnd = std::max(timelineEnd, chunkStart(c) + static_cast<double>(frames) * d);
    // Grid length covers the latest window end: a last window at 10 s with 589 frames of 0.017 s
    // ends at 20.013 s, and ceil(20.013 / 0.017) gives 1178 frames.
    const double frameSpan = std::ceil(timelineEnd / d);
    // A timeline that does not fit the grid (offsets far outside any recording) has nothing to place.
    if (!std::isfinite(frameSpan) || frameSpan > 1e12) return {};
    const auto N = static_cast<std::size_t>(std::max(1.0, frameSpan));

    // Projection onto the global grid; tables are row-major [frame][cluster]. Per frame and cluster, the sum
    // of the cluster's activations and the number of windows in which it was active; per frame, the sum of
    // all slots' weights and the number of windows covering it. The mean activation is that sum over that
    // count.
    std::vector<double> A(N * K, 0.0);
    std::vector<std::uint32_t> Ac(N * K, 0);
    std::vector<double> speakerSum(N, 0.0);
    std::vector<std::uint32_t> coverage(N, 0);
    std::vector<double> activation(K, 0.0);
    // Windows without a label row use -2 for every slot; the k < 0 test skips them, so they add to
    // coverage and speakerSum but to no cluster.
    const std::vector<std::int64_t> unlabelled(static_cast<std::size_t>(slots), -2);
    const auto width = static_cast<std::size_t>(slots);
    for (std::int64_t c = 0; c < chunks; ++c) {
        const std::span<const float> table = segmentation.window(c);
        if (table.empty()) continue;
        const auto& labels = static_cast<std::size_t>(c) < hardClusters.size()
                                 ? hardClusters[static_cast<std::size_t>(c)]
                                 : unlabelled;
        const double start = chunkStart(c);
        for (std::size_t f = 0; f < static_cast<std::size_t>(frames); ++f) {
            // The window table is row-major [frame][slot], width slots per frame.
            const std::span<const float> w = table.subspan(f * width, width);
            // Nearest grid frame to this frame's absolute time, clamped to the grid: a window at
            // 2.5 s, d 0.017 and f 3 gives 2.551 / 0.017 = 150.06, so frame 150.
            const double position = std::round((start + d * static_cast<double>(f)) / d);
            const auto g = static_cast<std::size_t>(std::clamp(position, 0.0, static_cast<double>(N - 1)));
            std::fill(activation.begin(), activation.end(), 0.0);
            // Slots past the label row are unlabelled; a cluster labelled on several slots takes
            // their largest weight, not their sum.
            const std::size_t labelled = std::min(labels.size(), w.size());
            for (std::size_t l = 0; l < labelled; ++l) {
                const std::int64_t k = labels[l];
                if (k < 0 || static_cast<std::size_t>(k) >= K) continue;
                activation[static_cast<std::size_t>(k)] =
                    std::max(activation[static_cast<std::size_t>(k)], static_cast<double>(w[l]));
            }
            // Every slot's weight counts toward the speaker count, labelled or not.
            for (const float weight : w)
                speakerSum[g] += weight;
            coverage[g] += 1;
            for (std::size_t k = 0; k < K; ++k) {
                // Only windows where the cluster was active enter Ac, so meanActivation averages
                // over those windows, not over all that cover the frame.
                if (activation[k] > 0.0) {
                    A[g * K + k] += activation[k];
                    Ac[g * K + k] += 1;
                }
            }
        }
    }
    const auto meanActivation = [&](std::size_t g, std::size_t k) {
        const std::uint32_t count = Ac[g * K + k];
        return count != 0 ? A[g * K + k] / static_cast<double>(count) : 0.0;
    };

    // Speakers per frame: the mean coverage-weighted count, ties to even.
    const auto maxCount =
        static_cast<std::int64_t>(std::min<std::size_t>(static_cast<std::size_t>(slots), K));
    std::vector<std::int64_t> speakerCount(N, 0);
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::size_t g = 0; g < N; ++g) {
        if (coverage[g] == 0) continue;
        // nearbyint rounds ties to even in the default rounding mode: a mean of 1.5 gives 2 and
        // 2.5 gives 2. The inner clamp keeps the cast in range; the outer keeps the count within 0
        // and min(slots, K).
        const double mean = std::nearbyint(speakerSum[g] / static_cast<double>(coverage[g]));
        const std::int64_t count = std::isfinite(mean)
                                       ? std::clamp(static_cast<std::int64_t>(std::clamp(mean, -1.0, 1e9)),
                                                    std::int64_t{0}, maxCount)
                                       : 0;
        speakerCount[g] = count;
        ++histogram[count];
    }
    speakerSum = {}; // the counts are all they were for
    coverage = {};
    // Logged as count:number of frames with that count.
    if (!histogram.empty()) {
        std::string line = "Speaker-count histogram ";
        bool first = true;
        for (const auto& [count, number] : histogram) {
            line += (first ? "" : ", ") + std::to_string(count) + ":" + std::to_string(number);
            first = false;
        }
        logger_.debug(line);
    }

    // Clusters of each frame: the n strongest by activation sum, equal sums by ascending index; a frame holds
    // as many as its speaker count.
    const auto maxPerFrame = static_cast<std::size_t>(std::max<std::int64_t>(1, maxCount));
    std::vector<std::int32_t> clusters(N * maxPerFrame, 0);
    std::vector<std::int64_t> order(K);
    for (std::size_t g = 0; g < N; ++g) {
        const auto n = static_cast<std::size_t>(speakerCount[g]);
        if (n == 0) continue;
        for (std::size_t k = 0; k < K; ++k)
            order[k] = static_cast<std::int64_t>(k);
        const double* row = &A[g * K];
        // Ranks by activation sum, not by mean; equal sums go to the lower index. Row sums [0.8,
        // 1.2, 1.2] with n 2 give clusters 1 and 2. n never exceeds K, since maxCount is at most
        // K.
        std::partial_sort(
            order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(),
            [row](std::int64_t a, std::int64_t b) { return row[a] > row[b] || (row[a] == row[b] && a < b); });
        std::copy_n(order.begin(), n, clusters.begin() + static_cast<std::ptrdiff_t>(g * maxPerFrame));
    }

    // Runs only with centroids to compare against, the option on, and an embedder given.
    if (!centroids.empty() && config_.zeroVoteReembed.enabled && spanEmbedder)
        applyZeroVoteReembed(clusters, maxPerFrame, speakerCount, A, K, d, centroids, spanEmbedder);

    // Segment embeddings: the centroid of the cluster, or zeros of the first centroid's length.
    std::vector<std::vector<float>> embeddings;
    for (const auto& centroid : centroids)
        embeddings.emplace_back(centroid.begin(), centroid.end());
    // Returns a copy of the centroid as floats, or zeros of the first centroid's length for an
    // index without one.
    const auto embeddingOf = [&](std::int64_t k) {
        if (static_cast<std::size_t>(k) < embeddings.size()) return embeddings[static_cast<std::size_t>(k)];
        return std::vector<float>(embeddings.empty() ? 0 : embeddings.front().size(), 0.0f);
    };

    // Open segments keyed by cluster, visited in ascending cluster order.
    std::vector<TimedSpeakerSegment> segments;
    std::map<std::int64_t, Accumulator> open;
    // Quality is the mean, over the segment's frames, of each frame's mean activation, clamped to
    // 0 to 1.
    const auto emit = [&](std::int64_t k, const Accumulator& a, double end) {
        segments.emplace_back(speakerId(k), embeddingOf(k), static_cast<float>(a.start),
                              static_cast<float>(end),
                              clampedQuality(a.scoreSum / static_cast<double>(a.frameCount)));
    };
    // Grid frame g spans g·d to (g+1)·d.
    for (std::size_t g = 0; g < N; ++g) {
        const double s = d * static_cast<double>(g);
        const double e = s + d;
        const std::int32_t* present = &clusters[g * maxPerFrame];
        const auto presentCount = static_cast<std::size_t>(speakerCount[g]);
        const auto isPresent = [&](std::int64_t k) {
            return std::find(present, present + presentCount, k) != present + presentCount;
        };
        // A cluster absent from this frame closes here, ending at this frame's start; erasing
        // while iterating uses the iterator erase returns.
        for (auto it = open.begin(); it != open.end();) {
            if (isPresent(it->first)) {
                ++it;
                continue;
            }
            if (it->second.start < s) emit(it->first, it->second, s);
            it = open.erase(it);
        }
        for (std::size_t i = 0; i < presentCount; ++i) {
            const std::int64_t k = present[i];
            // Labels at or beyond K score zero instead of reading outside the table.
            const double score =
                static_cast<std::size_t>(k) < K ? meanActivation(g, static_cast<std::size_t>(k)) : 0.0;
            auto found = open.find(k);
            if (found == open.end()) {
                open.emplace(k, Accumulator{s, e, score, 1});
            } else {
                found->second.end = e;
                found->second.scoreSum += score;
                found->second.frameCount += 1;
            }
        }
    }
    // Segments still open at the end close at their last frame's end.
    for (const auto& [k, a] : open)
        if (a.start < a.end) emit(k, a, a.end);

    // Merging comes before the duration filter, so short pieces of one speaker joined across small
    // gaps are judged as a whole.
    return sanitize(mergeSegments(std::move(segments), gapThreshold));
}

// For each run that ZeroVoteReembedder::detectRuns returns, embeds the run's span and rewrites the
// first chosen cluster of each of its frames with the cluster that ZeroVoteReembedder::assignment
// picks. A span whose embedding or assignment fails is logged and keeps its partial-sort choice.
void OfflineReconstruction::applyZeroVoteReembed(std::vector<std::int32_t>& perFrameClusters,
                                                 std::size_t maxPerFrame,
                                                 const std::vector<std::int64_t>& speakerCountPerFrame,
                                                 const std::vector<double>& activationSums,
                                                 std::size_t clusterCount, double frameDuration,
                                                 const std::vector<std::vector<double>>& centroids,
                                                 const SpanEmbedder& spanEmbedder) const {
    const auto runs =
        ZeroVoteReembedder::detectRuns(speakerCountPerFrame, activationSums, clusterCount, frameDuration,
                                       config_.zeroVoteReembed.minDurationSeconds);
    for (const auto& run : runs) {
        // run.end is exclusive, as the loop below shows; first 100, end 160 and d 0.017 give 1.70
        // s to 2.72 s.
        const double start = frameDuration * static_cast<double>(run.first);
        const double end = frameDuration * static_cast<double>(run.end);
        const std::string span =
            "Zero-vote re-embed [" + twoDecimals(start) + "s\u2013" + twoDecimals(end) + "s]: ";
        std::optional<ZeroVoteReembedder::Assignment> assigned;
        if (const auto embedding = spanEmbedder(start, end))
            assigned = ZeroVoteReembedder::assignment(
                std::vector<double>(embedding->begin(), embedding->end()), centroids);
        if (!assigned) {
            logger_.warning(span + "embedding failed; keeping tie-break assignment");
            continue;
        }
        for (std::int64_t g = run.first; g < run.end; ++g) {
            const auto frame = static_cast<std::size_t>(g);
            // Frames with a zero count hold no cluster, and the segment loop reads none for them,
            // so they stay unassigned.
            if (speakerCountPerFrame[frame] > 0)
                perFrameClusters[frame * maxPerFrame] = static_cast<std::int32_t>(assigned->cluster);
        }
        std::string cosines;
        for (std::size_t j = 0; j < assigned->similarities.size(); ++j) {
            char text[64];
            std::snprintf(text, sizeof text, "%.3f", assigned->similarities[j]);
            cosines += (j ? ", " : "") + std::string(text);
        }
        logger_.info(span + "assigned " + speakerId(assigned->cluster) + " (cosines [" + cosines + "])");
    }
}

// Sorts by start, then joins consecutive segments of the same speaker whose gap is at most the
// threshold; overlaps have a negative gap and join too. The first piece's embedding is kept and
// quality is duration-weighted: 0–2 s at 0.6 and 2.1–3 s at 0.9 with threshold 0.2 give 0–3 s at
// (2·0.6 + 0.9·0.9) / 2.9 ≈ 0.69. Another speaker's segment between them breaks the chain.
std::vector<TimedSpeakerSegment>
OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments, double gapThreshold) const {
    if (segments.empty()) return segments;
    sortByStart(segments);
    std::vector<TimedSpeakerSegment> merged;
    TimedSpeakerSegment current = segments.front();
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const TimedSpeakerSegment& next = segments[i];
        const double gap =
            static_cast<double>(next.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
        if (next.speakerId != current.speakerId || gap > gapThreshold) {
            merged.push_back(std::move(current));
            current = next;
            continue;
        }
        const double da = static_cast<double>(current.endTimeSeconds) - current.startTimeSeconds;
        const double db = static_cast<double>(next.endTimeSeconds) - next.startTimeSeconds;
        // Two zero-length pieces fall back to the plain mean, which avoids dividing by zero.
        const double quality = da + db > 0.0
                                   ? (da * current.qualityScore + db * next.qualityScore) / (da + db)
                                   : (static_cast<double>(current.qualityScore) + next.qualityScore) / 2.0;
        current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                      std::max(current.endTimeSeconds, next.endTimeSeconds),
                                      clampedQuality(quality));
    }
    merged.push_back(std::move(current));
    return merged;
}

// Drops segments shorter than the larger of the two minimum durations; one exactly at the minimum
// stays.
std::vector<TimedSpeakerSegment>
OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
    sortByStart(segments);
    const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                   static_cast<float>(config_.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (auto& segment : segments)
        if (segment.endTimeSeconds - segment.startTimeSeconds >= minimum) kept.push_back(std::move(segment));
    return config_.postProcessing.exclusiveSegments ? excludeOverlaps(kept) : kept;
}

// Expects segments sorted by start. Each one starts no earlier than the last kept one ends, and
// pieces left shorter than the embedding minimum are dropped. Quality scales with the fraction
// kept: 1–3 s at 0.8 after a kept end of 2 s becomes 2–3 s at 0.4.
std::vector<TimedSpeakerSegment>
OfflineReconstruction::excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const {
    const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> kept;
    for (const auto& segment : segments) {
        const float start = kept.empty() ? segment.startTimeSeconds
                                         : std::max(segment.startTimeSeconds, kept.back().endTimeSeconds);
        const float end = segment.endTimeSeconds;
        if (!(end > start) || end - start < minimum) continue;
        const float length = end - segment.startTimeSeconds;
        const double factor = length <= 0.0f ? 1.0 : static_cast<double>(end - start) / length;
        kept.emplace_back(segment.speakerId, segment.embedding, start, end,
                          clampedQuality(segment.qualityScore * factor));
    }
    return kept;
}

// Mean embedding per speaker id, each segment counting once whatever its length. The first
// segment's embedding length fixes the size: longer embeddings add only their prefix, and shorter
// ones fill only part of the sum while still adding to the count.
std::map<std::string, std::vector<float>>
OfflineReconstruction::buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments) {
    std::map<std::string, std::pair<std::vector<double>, std::size_t>> sums;
    for (const auto& segment : segments) {
        auto [entry, added] = sums.try_emplace(segment.speakerId);
        auto& [sum, count] = entry->second;
        if (added) sum.assign(segment.embedding.size(), 0.0);
        for (std::size_t i = 0; i < std::min(sum.size(), segment.embedding.size()); ++i)
            sum[i] += segment.embedding[i];
        ++count;
    }
    std::map<std::string, std::vector<float>> database;
    for (const auto& [id, entry] : sums) {
        std::vector<float> mean(entry.first.size());
        for (std::size_t i = 0; i < mean.size(); ++i)
            mean[i] = static_cast<float>(entry.first[i] / static_cast<double>(entry.second));
        database.emplace(id, std::move(mean));
    }
    return database;
}

} // namespace solvane
