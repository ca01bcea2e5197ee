/*
 * Converts a chunk embedding to and from JSON. Every field goes through a jsonfields helper that
 * receives the record name and the key, with finiteness checks when writing and type checks when
 * reading.
 */
#include "Solvane/Diarizer/Core/ChunkEmbedding.hpp"

#include "Solvane/Diarizer/Core/JsonFields.hpp"

namespace solvane {

namespace {
constexpr const char* kRecord = "ChunkEmbedding";
}

foundation::OrderedJson ChunkEmbedding::toJson() const {
    using namespace jsonfields;
    // Uses the ordered JSON type so keys are written in insertion order.
    foundation::OrderedJson j = foundation::OrderedJson::object();
    j["speakerId"] = speakerId;
    j["chunkIndex"] = chunkIndex;
    j["speakerIndex"] = speakerIndex;
    j["startTimeSeconds"] = finite(startTimeSeconds, kRecord, "startTimeSeconds");
    j["endTimeSeconds"] = finite(endTimeSeconds, kRecord, "endTimeSeconds");
    j["embedding256"] = finiteArray(embedding256, kRecord, "embedding256");
    j["rho128"] = finiteArray(rho128, kRecord, "rho128");
    return j;
}

ChunkEmbedding ChunkEmbedding::fromJson(const foundation::Json& json) {
    using namespace jsonfields;
    ChunkEmbedding e;
    e.speakerId = string(json, kRecord, "speakerId");
    e.chunkIndex = integer(json, kRecord, "chunkIndex");
    e.speakerIndex = integer(json, kRecord, "speakerIndex");
    e.startTimeSeconds = number(json, kRecord, "startTimeSeconds");
    e.endTimeSeconds = number(json, kRecord, "endTimeSeconds");
    e.embedding256 = floats(json, kRecord, "embedding256");
    // The PLDA features are read as doubles, while embedding256 is read as floats, matching the
    // field types.
    e.rho128 = doubles(json, kRecord, "rho128");
    return e;
}

} // namespace solvane
