// The last stage of offline diarization: projects every window's per-frame speaker activity onto one global
// frame grid, decides how many speakers talk in each frame and which clusters they are, and turns runs of
// frames into speaker segments ("S<cluster + 1>"), merged across short gaps, with short ones dropped and,
// when configured, overlaps removed. Also condenses segments into a speaker database of mean embeddings.
#pragma once

#include "Solvane/Diarizer/Core/TimedSpeakerSegment.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Solvane/Diarizer/Offline/Core/SegmentationOutput.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace solvane {

class OfflineReconstruction {
  public:
    // An embedding of [start, end) seconds of the recording, or nothing when none can be made.
    using SpanEmbedder = std::function<std::optional<std::vector<float>>(double start, double end)>;

    explicit OfflineReconstruction(OfflineDiarizerConfig config);

    // hardClusters: per window, the global cluster of each local slot (below 0 or not below the cluster
    // count: none). The number of centroids is the number of clusters. The span embedder is only used by
    // the zero-vote repair, when the configuration enables it. Segments come sorted by start time; nothing
    // for a segmentation without windows, frames or frame duration.
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids,
                                                   const SpanEmbedder& spanEmbedder = {}) const;

    // Per speaker id, the element-wise mean of its segments' embeddings (each segment counts once). A
    // segment whose embedding is shorter than the speaker's first counts its missing values as 0; values
    // beyond that length are ignored.
    static std::map<std::string, std::vector<float>>
    buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments);

    const OfflineDiarizerConfig& config() const { return config_; }

  private:
    // Replaces the tie-break cluster of long zero-vote runs by the centroid most similar to a fresh
    // embedding of the run. perFrameClusters holds maxPerFrame entries per frame, of which the frame's
    // speaker count are used; activationSums clusterCount values per frame.
    void applyZeroVoteReembed(std::vector<std::int32_t>& perFrameClusters, std::size_t maxPerFrame,
                              const std::vector<std::int64_t>& speakerCountPerFrame,
                              const std::vector<double>& activationSums, std::size_t clusterCount,
                              double frameDuration, const std::vector<std::vector<double>>& centroids,
                              const SpanEmbedder& spanEmbedder) const;
    std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                   double gapThreshold) const;
    std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

    OfflineDiarizerConfig config_;
    AppLogger logger_{"OfflineReconstruction"};
};

} // namespace solvane
