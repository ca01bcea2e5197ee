/*
 * Builds history entries with unit-length embeddings, and reads and writes them as JSON through
 * the shared jsonfields helpers.
 */
#include "Solvane/Diarizer/Clustering/RawEmbedding.hpp"

#include "Solvane/Diarizer/Core/JsonFields.hpp"
#include "Solvane/Diarizer/Offline/Utils/VDSPOperations.hpp"

namespace solvane {

namespace {
constexpr const char* kRecord = "RawEmbedding";
}

RawEmbedding::RawEmbedding(foundation::UUID segmentId, const std::vector<float>& embedding,
                           std::chrono::system_clock::time_point timestamp)
    : segmentId(segmentId), embedding(VDSPOperations::l2Normalize(embedding)), timestamp(timestamp) {}

foundation::OrderedJson RawEmbedding::toJson() const {
    using namespace jsonfields;
    foundation::OrderedJson j = foundation::OrderedJson::object();
    // The UUID is written in its text form so that fromJson can parse it back with UUID::parse.
    j["segmentId"] = segmentId.uuidString();
    j["embedding"] = finiteArray(embedding, kRecord, "embedding");
    j["timestamp"] = dateValue(timestamp);
    return j;
}

RawEmbedding RawEmbedding::fromJson(const foundation::Json& json) {
    using namespace jsonfields;
    const std::string idText = string(json, kRecord, "segmentId");
    const auto id = foundation::UUID::parse(idText);
    // An unparsable id throws the JSON library's type_error 302, quoting the text it got.
    if (!id)
        throw foundation::Json::type_error::create(
            302, std::string(kRecord) + ": \"segmentId\" must be a UUID, but is \"" + idText + "\"", nullptr);
    // The constructor normalises, so it receives an empty vector and the stored values are
    // assigned afterwards.
    RawEmbedding e(*id, {}, date(json, kRecord, "timestamp"));
    e.embedding = floats(json, kRecord, "embedding"); // as stored, not normalised again
    return e;
}

} // namespace solvane
