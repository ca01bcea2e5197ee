// The outcome of diarizing a piece of audio: the speaker segments and, depending on the producer, the
// speaker database (speaker id -> main embedding), per-window chunk embeddings and stage timings.
#pragma once

#include "Solvane/Diarizer/Core/ChunkEmbedding.hpp"
#include "Solvane/Diarizer/Core/PipelineTimings.hpp"
#include "Solvane/Diarizer/Core/TimedSpeakerSegment.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace solvane {

struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings; // offline pipeline only
    std::optional<PipelineTimings> timings;
};

} // namespace solvane
