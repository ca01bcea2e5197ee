// A cursor over the log-mel features of one whole recording that cuts them into the diarizer's chunks:
// each chunk is a core of chunkLen model frames with up to lc mel frames of left context and exactly rc
// of right context. All lengths are in mel frames.
#pragma once

#include "Solvane/Diarizer/Sortformer/SortformerConfig.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace solvane {

struct SortformerFeatureLoader {
    struct Chunk {
        std::vector<float> features; // frame-major, melFeatures values per frame
        std::int64_t chunkLength = 0;
        std::int64_t leftOffset = 0;
        std::int64_t rightOffset = 0;
    };

    std::int64_t numChunks = 0; // informative: the chunks a recording of featLength frames holds
    std::int64_t lc = 0;
    std::int64_t rc = 0;
    std::int64_t chunkLen = 0;
    std::int64_t melFeatures = 0;
    std::vector<float> featSeq;
    std::int64_t featLength = 0;
    std::int64_t featSeqLength = 0;
    std::int64_t startFeat = 0;
    std::int64_t endFeat = 0;

    // Computes the features of the whole recording (16 kHz mono) with the diarizer's mel settings.
    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

    // The next chunk, or nothing once the next core's right context would run past the features.
    std::optional<Chunk> next();
};

} // namespace solvane
