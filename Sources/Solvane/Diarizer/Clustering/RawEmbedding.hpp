// One entry of a speaker's embedding history: the embedding of one attributed segment, made unit length,
// and when it was added.
#pragma once

#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/UUID.hpp"

#include <chrono>
#include <vector>

namespace solvane {

struct RawEmbedding {
    // Normalises the embedding (VDSPOperations::l2Normalize).
    RawEmbedding(foundation::UUID segmentId, const std::vector<float>& embedding,
                 std::chrono::system_clock::time_point timestamp);

    foundation::UUID segmentId;
    std::vector<float> embedding;
    std::chrono::system_clock::time_point timestamp;

    // {"segmentId", "embedding", "timestamp"}: the id in its 36-character form, the time in seconds since
    // 2001-01-01 00:00:00 UTC. Reading takes the values as stored (no normalising); errors as for Speaker.
    foundation::OrderedJson toJson() const;
    static RawEmbedding fromJson(const foundation::Json& json);
};

} // namespace solvane
