// The speakers the streaming diarizer has met, keyed by id, and the decision for each new embedding: match
// the closest speaker (refining it when very close), create a speaker, or drop the embedding. Also the
// speaker database operations: enrolment, upserts, look-ups, permanence, merges, removals and reports.
//
// A copyable value with no lock: copies are independent, and an owner that reaches one instance from several
// threads serialises the calls. Nothing throws; outcomes are results plus lines on the "SpeakerManager"
// logger. The database is an ordered map, so its iteration order (which decides ties) is the same in every
// run. Automatically created speakers are numbered "1", "2", ...; creation never replaces a stored record: it
// moves on to the first number that is not a stored id.
#pragma once

#include "Platform/Foundation/UUID.hpp"
#include "Solvane/Diarizer/Clustering/RawEmbedding.hpp"
#include "Solvane/Diarizer/Clustering/Speaker.hpp"
#include "Solvane/Diarizer/Clustering/SpeakerInitializationMode.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace solvane {

class SpeakerManager {
  public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Predicate = std::function<bool(const Speaker&)>; // receives a copy of the record

    // The only embedding length that assignment and enrolment accept.
    static constexpr std::size_t embeddingSize = 256;

    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration);

    float speakerThreshold;   // cosine distance below which an embedding belongs to its closest speaker
    float embeddingThreshold; // below which a match also refines that speaker's embedding
    float minSpeechDuration;  // seconds of speech an unmatched embedding needs to create a speaker
    float minEmbeddingUpdateDuration; // kept for callers; no operation reads it

    // Assigns one embedding (256 values) with the seconds of speech behind it and returns the record it went
    // to, as stored afterwards: the closest speaker when strictly nearer than the threshold (this call's, or
    // the manager's), else a new speaker when the speech lasts at least minSpeechDuration, else nothing.
    // `confidence` and `newName` take part in nothing.
    std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                         float confidence = 1.0f,
                                         std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);

    // Enrols known speakers; `mode` says what happens to a stored speaker of the same id, and with
    // `preserveIfPermanent` a permanent one is never merged into or overwritten. The counters restart from
    // the numeric ids this call stored.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                 bool preserveIfPermanent);
    void reset(bool keepIfPermanent = false);
    void upsertSpeaker(const Speaker& speaker);
    void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                       const std::vector<float>& currentEmbedding, float duration,
                       const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                       std::optional<TimePoint> createdAt, std::optional<TimePoint> updatedAt,
                       bool isPermanent);

    struct Match {
        std::optional<std::string> id;
        float distance = 0.0f; // +inf without an id
    };
    struct ScoredId {
        std::string id;
        float distance = 0.0f;
        bool operator==(const ScoredId&) const = default;
    };
    struct MergePair {
        std::string speakerToMerge;
        std::string destination;
        bool operator==(const MergePair&) const = default;
    };
    struct GlobalStats {
        std::int64_t totalSpeakers = 0;
        float totalDuration = 0.0f;
        float averageConfidence = 0.0f;
        std::int64_t speakersWithHistory = 0;
        bool operator==(const GlobalStats&) const = default;
    };

    // The closest speaker at most the threshold away (inclusive), or nothing and +inf.
    Match findSpeaker(const std::vector<float>& embedding,
                      std::optional<float> speakerThreshold = std::nullopt) const;
    // Every speaker at most the threshold away, closest first (ties in database order).
    std::vector<ScoredId> findMatchingSpeakers(const std::vector<float>& embedding,
                                               std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<std::string> findSpeakers(const Predicate& predicate) const;

    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();

    // The source speaker is absorbed into the destination and removed; with `stopIfPermanent` a permanent
    // source stays as it is.
    void mergeSpeaker(const std::string& source, const std::string& destination,
                      const std::optional<std::string>& mergedName = std::nullopt,
                      bool stopIfPermanent = true);
    // Pairs of speakers strictly nearer than the threshold; a permanent speaker is always the destination.
    std::vector<MergePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                              bool excludeIfBothPermanent = true) const;

    void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
    // Removes the speakers last updated strictly before the moment (or that many seconds before now).
    void removeSpeakersInactive(TimePoint since, bool keepIfPermanent = true);
    void removeSpeakersInactive(double seconds, bool keepIfPermanent = true);
    void removeSpeakers(const Predicate& predicate, bool keepIfPermanent = true);

    bool hasSpeaker(const std::string& id) const { return speakerDatabase_.count(id) > 0; }
    std::int64_t speakerCount() const { return static_cast<std::int64_t>(speakerDatabase_.size()); }
    // Ids in string order: Unicode scalar values after canonical (NFC) normalisation ("1" < "10" < "2").
    std::vector<std::string> speakerIds() const;
    std::vector<std::string> permanentSpeakerIds() const;
    std::map<std::string, Speaker> getAllSpeakers() const { return speakerDatabase_; }
    std::vector<Speaker> getSpeakerList() const;
    std::optional<Speaker> getSpeaker(const std::string& id) const;

    // Moves one history entry to the end of another speaker's history (no cap), changing nothing else.
    bool reassignSegment(const foundation::UUID& segmentId, const std::string& from, const std::string& to);
    // The ids (not the names), in string order.
    std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }
    GlobalStats getGlobalSpeakerStats() const;

    // The number the next automatically created speaker starts from, and the largest numeric id recorded.
    std::int64_t nextSpeakerId() const { return nextSpeakerId_; }
    std::int64_t highestSpeakerId() const { return highestSpeakerId_; }

  private:
    Match findClosestSpeaker(const std::vector<float>& embedding) const;
    void updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding,
                               float duration, float distance);
    std::optional<Speaker> createSpeaker(const std::vector<float>& normalized, float speechDuration,
                                         float distance);
    void removeWhere(const std::function<bool(const Speaker&)>& remove, const char* reason);

    AppLogger logger_{"SpeakerManager"};
    std::map<std::string, Speaker> speakerDatabase_;
    std::int64_t nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
};

} // namespace solvane
