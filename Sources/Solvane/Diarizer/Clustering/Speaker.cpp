/*
 * Implements the speaker record's operations: construction with defaults, folding segment
 * embeddings into a capped history, recomputing the unit-length main embedding from that history,
 * merging two records, and JSON reading and writing. Every change to the history goes through
 * recalculateMainEmbedding, so addRawEmbedding, removeRawEmbedding and mergeWith leave
 * currentEmbedding as the normalised mean of rawEmbeddings; updateMainEmbedding then pulls that
 * mean toward the new segment. Every time stamp comes from SpeakerClock::now, so one test override
 * controls them all. listFromJson turns fromJson's library errors into a single
 * std::invalid_argument that names the file and the failing record.
 */
#include "Solvane/Diarizer/Clustering/Speaker.hpp"

#include "Platform/Accelerate/Vector.hpp"
#include "Solvane/Diarizer/Clustering/SendableSpeaker.hpp"
#include "Solvane/Diarizer/Clustering/SpeakerClock.hpp"
#include "Solvane/Diarizer/Core/JsonFields.hpp"
#include "Solvane/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace solvane {

namespace {

// The record name passed to every jsonfields helper and used in the type error below. listFromJson
// strips a leading "Speaker: " from messages, so it must stay the same text as these prefixes.
constexpr const char* kRecord = "Speaker";

// Embeddings with no more energy than this carry no voice and are ignored.
bool hasEnergy(const std::vector<float>& embedding) {
    // svesq is the sum of squares, so any unit-length embedding gives 1 and passes. A near-silent
    // one, for example 256 values of 0.005, gives 0.0064 and is refused.
    return vdsp::svesq(embedding.data(), embedding.size()) > 0.01f; // false for NaN too
}

} // namespace

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 const std::vector<float>& currentEmbedding, float duration,
                 std::optional<TimePoint> createdAt, std::optional<TimePoint> updatedAt, bool isPermanent)
    : currentEmbedding(VDSPOperations::l2Normalize(currentEmbedding)), duration(duration),
      isPermanent(isPermanent) {
    // Read once, so a record built without times gets createdAt equal to updatedAt.
    const TimePoint now = SpeakerClock::now();
    this->id = id ? std::move(*id) : foundation::UUID().uuidString();
    // Must come after the id line: the fallback is the resolved member id, not the parameter,
    // which may already be moved from.
    this->name = name ? std::move(*name) : this->id;
    this->createdAt = createdAt.value_or(now);
    this->updatedAt = updatedAt.value_or(now);
}

void Speaker::updateMainEmbedding(float segmentDuration, const std::vector<float>& embedding,
                                  const foundation::UUID& segmentId, float alpha) {
    // Checked before normalising, because a zero vector cannot be scaled to unit length. A refused
    // embedding changes nothing at all, not even the duration.
    if (!hasEnergy(embedding)) return;
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    // The history entry takes a fresh timestamp. Adding it recomputes currentEmbedding as the
    // history mean, and the blend below uses that mean as its old side.
    addRawEmbedding(RawEmbedding(segmentId, normalized, SpeakerClock::now()));
    // Blends only when the lengths agree; otherwise currentEmbedding stays the mean just computed.
    // Example with alpha 0.9: main (1,0) and new (0,1) give (0.9,0.1), which normalises to about
    // (0.994,0.110).
    if (currentEmbedding.size() == normalized.size()) {
        std::vector<float> blended(normalized.size());
        for (std::size_t i = 0; i < blended.size(); ++i)
            blended[i] = alpha * currentEmbedding[i] + (1.0f - alpha) * normalized[i];
        currentEmbedding = VDSPOperations::l2Normalize(blended);
    }
    // Duration, time and count move even when the blend was skipped because the lengths differed.
    duration += segmentDuration;
    updatedAt = SpeakerClock::now();
    updateCount += 1;
}

void Speaker::addRawEmbedding(RawEmbedding entry) {
    if (!hasEnergy(entry.embedding)) return;
    // Keeps the cap of 50 by dropping the front entry, which is the oldest in append order;
    // erasing at the front shifts the remaining entries down.
    if (rawEmbeddings.size() >= kMaxRawEmbeddings) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(std::move(entry));
    // Recomputed on every add, so right after this call currentEmbedding is the normalised mean of
    // the history.
    recalculateMainEmbedding();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const foundation::UUID& segmentId) {
    // Only the first entry with this segment id is removed; any later duplicates stay.
    const auto it = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                 [&](const RawEmbedding& e) { return e.segmentId == segmentId; });
    if (it == rawEmbeddings.end()) return std::nullopt;
    RawEmbedding removed = std::move(*it);
    rawEmbeddings.erase(it);
    // If the history is now empty, recalculation returns early and currentEmbedding keeps its last
    // value.
    recalculateMainEmbedding();
    return removed;
}

void Speaker::recalculateMainEmbedding() {
    if (rawEmbeddings.empty()) return;
    // The first entry's length decides which entries take part in the mean.
    const std::size_t d = rawEmbeddings.front().embedding.size();
    // A zero-length first entry leaves everything as it was, since there would be no dimensions to
    // average.
    if (d == 0) return;
    std::vector<float> sum(d, 0.0f);
    std::size_t k = 0;
    for (const RawEmbedding& e : rawEmbeddings) {
        if (e.embedding.size() != d) continue; // another model's length: kept, but not averaged
        for (std::size_t i = 0; i < d; ++i)
            sum[i] += e.embedding[i];
        ++k;
    }
    // k is at least 1 here, because the first entry always has length d. Example: entries (1,0)
    // and (0,1) sum to (1,1), average to (0.5,0.5) and normalise to about (0.707,0.707).
    for (float& x : sum)
        x /= static_cast<float>(k);
    currentEmbedding = VDSPOperations::l2Normalize(sum);
    // updatedAt moves only when a mean was actually computed.
    updatedAt = SpeakerClock::now();
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    // This record's history comes first and the other's after it, so when both fit within 50
    // entries each keeps its order.
    std::vector<RawEmbedding> combined = rawEmbeddings;
    combined.insert(combined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
    // Over the cap, the entries are sorted newest first and the first 50 are kept. The sort is
    // stable, so among equal timestamps this record's entries stay ahead. resize only shrinks
    // here, so its fill value is never copied in.
    if (combined.size() > kMaxRawEmbeddings) {
        std::stable_sort(combined.begin(), combined.end(), [](const RawEmbedding& a, const RawEmbedding& b) {
            return a.timestamp > b.timestamp;
        });
        combined.resize(kMaxRawEmbeddings, combined.front());
    }
    rawEmbeddings = std::move(combined);
    duration += other.duration;
    // Without keepName this record keeps its own name.
    if (keepName) name = *keepName;
    // The new main embedding is the mean of the joined history, not a blend of the two current
    // embeddings.
    recalculateMainEmbedding();
    updatedAt = SpeakerClock::now();
    // Example: update counts 3 and 4 give 7; durations add the same way.
    updateCount += other.updateCount;
}

SendableSpeaker Speaker::toSendable() const {
    return SendableSpeaker(*this);
}

foundation::OrderedJson Speaker::toJson() const {
    using namespace jsonfields;
    // OrderedJson keeps insertion order, so the keys are written in the order they are set below.
    foundation::OrderedJson j = foundation::OrderedJson::object();
    j["id"] = id;
    j["name"] = name;
    j["currentEmbedding"] = finiteArray(currentEmbedding, kRecord, "currentEmbedding");
    j["duration"] = finite(duration, kRecord, "duration");
    j["createdAt"] = dateValue(createdAt);
    j["updatedAt"] = dateValue(updatedAt);
    j["updateCount"] = updateCount;
    auto history = foundation::OrderedJson::array();
    for (const RawEmbedding& e : rawEmbeddings)
        history.push_back(e.toJson());
    j["rawEmbeddings"] = std::move(history);
    j["isPermanent"] = isPermanent;
    return j;
}

Speaker Speaker::fromJson(const foundation::Json& json) {
    using namespace jsonfields;
    // The history is parsed before the speaker is built, so a malformed array fails first.
    const foundation::Json& history = member(json, kRecord, "rawEmbeddings");
    // Raised as a library type_error like the helpers' errors, so listFromJson reports it the same
    // way.
    if (!history.is_array())
        throw foundation::Json::type_error::create(
            302, std::string(kRecord) + ": \"rawEmbeddings\" must be an array, but is " + history.type_name(),
            nullptr);
    std::vector<RawEmbedding> entries;
    for (const foundation::Json& e : history)
        entries.push_back(RawEmbedding::fromJson(e));

    // Built with an empty embedding and overwritten just below, because the constructor normalises
    // and the stored values must be kept exactly.
    Speaker s(string(json, kRecord, "id"), string(json, kRecord, "name"), {},
              floatNumber(json, kRecord, "duration"), date(json, kRecord, "createdAt"),
              date(json, kRecord, "updatedAt"), boolean(json, kRecord, "isPermanent"));
    s.currentEmbedding = floats(json, kRecord, "currentEmbedding"); // as stored, not normalised again
    s.updateCount = integer(json, kRecord, "updateCount");
    s.rawEmbeddings = std::move(entries);
    return s;
}

std::vector<Speaker> Speaker::listFromJson(const foundation::Json& records, const std::string& source) {
    if (!records.is_array())
        throw std::invalid_argument(source + ": expected a JSON array of speaker records, found " +
                                    records.type_name());
    std::vector<Speaker> speakers;
    speakers.reserve(records.size());
    // Records are counted from 1 in messages, so the third record reads "speaker record 3 of N".
    for (std::size_t i = 0; i < records.size(); ++i) {
        const foundation::Json& record = records[i];
        try {
            speakers.push_back(fromJson(record));
        } catch (const std::exception& e) {
            std::string where =
                "speaker record " + std::to_string(i + 1) + " of " + std::to_string(records.size());
            // The id is added only when it can be read as a string, so a broken record still
            // produces a message.
            if (record.is_object() && record.contains("id") && record["id"].is_string())
                where += " (id \"" + record["id"].get<std::string>() + "\")";
            // "[json.exception.out_of_range.403] Speaker: key ..." reads "key ..." here.
            std::string_view reason = e.what();
            // Removes a leading bracketed tag, up to and including "] ", as in the example above.
            if (const auto tag = reason.find("] "); reason.starts_with('[') && tag != reason.npos)
                reason.remove_prefix(tag + 2);
            // Then removes the "Speaker: " prefix, so the reason is not introduced twice.
            if (reason.starts_with(kRecord) && reason.substr(std::strlen(kRecord)).starts_with(": "))
                reason.remove_prefix(std::strlen(kRecord) + 2);
            // Example: "speakers.json: speaker record 2 of 5 (id "7"): key ..." when source is
            // "speakers.json".
            throw std::invalid_argument(source + ": " + where + ": " + std::string(reason));
        }
    }
    return speakers;
}

} // namespace solvane
