// One speaker embedding of one local speaker slot in one analysis window of the offline pipeline, with its
// PLDA features, as reported in a diarization result and written as JSON.
#pragma once

#include "Platform/Foundation/Json.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace solvane {

struct ChunkEmbedding {
    std::string speakerId; // the speaker the embedding was assigned to ("S1", ...)
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0; // local speaker slot within the window
    double startTimeSeconds = 0.0;
    double endTimeSeconds = 0.0;
    std::vector<float> embedding256; // the embedding model's output
    std::vector<double> rho128;      // its PLDA features

    // The seven fields in declaration order. Writing refuses non-finite values; reading requires all seven
    // keys with their types, ignores other keys and fails whole (nlohmann::json exceptions).
    foundation::OrderedJson toJson() const;
    static ChunkEmbedding fromJson(const foundation::Json& json);

    bool operator==(const ChunkEmbedding&) const = default;
};

} // namespace solvane
