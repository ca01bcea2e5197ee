// The record the streaming diarizer keeps for one known voice: id and display name, a unit-length main
// embedding, speaking time, a bounded history of segment embeddings, bookkeeping times and counts, and a
// permanence flag. A plain value; the operations change only the record they are called on, and read "now"
// from SpeakerClock. Two records are equal, and hash alike, when their ids are equal.
#pragma once

#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Solvane/Diarizer/Clustering/RawEmbedding.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace solvane {

struct SendableSpeaker;

class Speaker {
  public:
    using TimePoint = std::chrono::system_clock::time_point;
    // The history the operations keep; a record read from JSON may hold more.
    static constexpr std::size_t kMaxRawEmbeddings = 50;

    // An absent id becomes a new random UUID's 36-character form, an absent name the id, absent times now
    // (one reading for both). The embedding is normalised.
    Speaker(std::optional<std::string> id, std::optional<std::string> name,
            const std::vector<float>& currentEmbedding, float duration = 0.0f,
            std::optional<TimePoint> createdAt = std::nullopt,
            std::optional<TimePoint> updatedAt = std::nullopt, bool isPermanent = false);

    std::string id;
    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0.0f; // seconds of speech attributed
    TimePoint createdAt;
    TimePoint updatedAt;
    std::int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings; // oldest first, except after a trimming merge (newest first)
    bool isPermanent = false;

    // Folds one attributed segment in: its embedding joins the history (which recomputes the main embedding
    // as the history's normalised mean), then the main embedding becomes the normalised alpha * main +
    // (1 - alpha) * new; duration, updatedAt and updateCount move. An embedding whose sum of squares is not
    // above 0.01 changes nothing.
    void updateMainEmbedding(float duration, const std::vector<float>& embedding,
                             const foundation::UUID& segmentId, float alpha);
    // Appends to the history (dropping the oldest entry at 50) and recomputes the main embedding; an entry
    // whose sum of squares is not above 0.01 is ignored.
    void addRawEmbedding(RawEmbedding entry);
    // Removes the first entry of the segment and recomputes the main embedding (kept as it was when the
    // history becomes empty).
    std::optional<RawEmbedding> removeRawEmbedding(const foundation::UUID& segmentId);
    // The normalised mean of the history entries as long as the first; nothing changes without such entries.
    void recalculateMainEmbedding();
    // Absorbs another speaker: histories joined (the 50 newest, newest first, when they hold more), durations
    // and update counts added, the name replaced by keepName when given. Id, createdAt and permanence stay.
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);

    SendableSpeaker toSendable() const;

    // Every field in declaration order; times in seconds since 2001-01-01 00:00:00 UTC. Writing refuses
    // non-finite numbers; reading requires every key with its type, ignores other keys and takes the record
    // exactly as stored (no normalising, trimming or recomputing). Errors are nlohmann::json exceptions.
    foundation::OrderedJson toJson() const;
    static Speaker fromJson(const foundation::Json& json);
    // A JSON array of such records, as a speakers file holds them. Errors are std::invalid_argument naming
    // `source` (the file), the record (its place in the array and its id when it has one) and what is wrong.
    static std::vector<Speaker> listFromJson(const foundation::Json& records, const std::string& source);

    bool operator==(const Speaker& other) const { return id == other.id; }
};

} // namespace solvane

template <> struct std::hash<solvane::Speaker> {
    std::size_t operator()(const solvane::Speaker& speaker) const noexcept {
        return std::hash<std::string>()(speaker.id);
    }
};
