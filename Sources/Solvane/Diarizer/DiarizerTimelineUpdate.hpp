// What one timeline step produced: the segments that became final, the complete current set of tentative
// segments (both ordered by slot, then time), and the chunk that was added.
#pragma once

#include "Solvane/Diarizer/DiarizerChunkResult.hpp"
#include "Solvane/Diarizer/DiarizerSegment.hpp"

#include <vector>

namespace solvane {

struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;
};

} // namespace solvane
