// Configuration of the streaming diarizer. The defaults are those of defaultConfig(); the speaker manager's
// thresholds derive from clusteringThreshold (x 1.2 to assign, x 0.8 to update an embedding).
#pragma once

#include <cstdint>

namespace solvane {

struct DiarizerConfig {
    float clusteringThreshold = 0.7f;        // cosine distance
    float minSpeechDuration = 1.0f;          // seconds
    float minEmbeddingUpdateDuration = 2.0f; // seconds
    float minSilenceGap = 0.5f;              // seconds; kept for callers, nothing reads it
    std::int64_t numClusters = -1;           // kept for callers, nothing reads it
    float minActiveFramesCount = 10.0f;      // frames
    bool debugMode = false;                  // also report the speaker database and stage timings
    float chunkDuration = 10.0f;             // seconds
    float chunkOverlap = 0.0f;               // seconds

    static DiarizerConfig defaultConfig() { return {}; }

    bool operator==(const DiarizerConfig&) const = default;
};

} // namespace solvane
