// The speaker database operations of SpeakerManager: enrolment, upserts, look-ups, permanence, merges,
// removals and reports.
#include "Solvane/Diarizer/Clustering/SpeakerManager.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/Diarizer/Clustering/NumericSpeakerId.hpp"
#include "Solvane/Diarizer/Clustering/SpeakerClock.hpp"
#include "Solvane/Diarizer/Clustering/SpeakerUtilities.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace solvane {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();

// v + 1, staying at the largest value instead of overflowing.
std::int64_t successor(std::int64_t v) {
    return v == kLast ? kLast : v + 1;
}

// Sorts ids by their NFC form, so canonically equal spellings sort together. The comparison is
// bytewise, not numeric: "1", "10", "2" come out in that order.
std::vector<std::string> inStringOrder(std::vector<std::string> ids) {
    std::vector<std::pair<std::string, std::string>> keyed; // (NFC form, id)
    keyed.reserve(ids.size());
    for (auto& id : ids)
        keyed.emplace_back(foundation::text::nfc(id), std::move(id));
    // UTF-8 byte order is Unicode scalar order; the id itself breaks ties between canonically equal ids.
    std::sort(keyed.begin(), keyed.end());
    // Keeps only the ids and drops the sort keys.
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (auto& [key, id] : keyed)
        out.push_back(std::move(id));
    return out;
}

} // namespace

// Walks the incoming list in order. A later entry with the same id meets the record an earlier
// entry stored, so mode also decides what happens to duplicates within one call.
void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers,
                                             SpeakerInitializationMode mode, bool preserveIfPermanent) {
    // Reset mode clears first, keeping permanent records when preserveIfPermanent is set. The
    // branches below therefore see only those kept records.
    if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
    // Tracks the largest numeric id stored by this call alone. The counters are set from it at the
    // end, even when records already held hold larger numbers.
    std::int64_t runningMax = 0;
    for (const Speaker& incoming : speakers) {
        const std::string& id = incoming.id;
        // Only currentEmbedding's length is checked; the history entries are not.
        if (incoming.currentEmbedding.size() != embeddingSize) {
            logger_.warning("Skipping speaker " + id +
                            " - invalid embedding size: " + std::to_string(incoming.currentEmbedding.size()));
            continue;
        }
        const auto stored = speakerDatabase_.find(id);
        if (stored == speakerDatabase_.end()) {
            // A new id is stored exactly as given, without normalising, trimming or recomputing.
            speakerDatabase_.emplace(id, incoming);
        } else if (mode == SpeakerInitializationMode::merge) {
            if (stored->second.isPermanent && preserveIfPermanent) {
                logger_.warning("Failed to merge Speaker " + id + " into Speaker " + stored->second.id +
                                " because the existing speaker is permanent. Skipping");
                continue;
            }
            logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
            // The incoming name replaces the stored one, and the incoming history joins the stored
            // history through mergeWith.
            stored->second.mergeWith(incoming, incoming.name);
        } else if (mode == SpeakerInitializationMode::skip) {
            logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
            continue;
        } else { // overwrite, and reset (where only kept permanent records can still be stored)
            if (stored->second.isPermanent && preserveIfPermanent) {
                logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                continue;
            }
            logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
            // Replaces the whole record, including times, counts and permanence.
            stored->second = incoming;
        }
        // Only records that reach this point count, so skipped records never raise the counter.
        if (const auto v = numericSpeakerId(id)) runningMax = std::max(runningMax, *v);
        logger_.info("Initialized known speaker: " + id + " with " +
                     std::to_string(incoming.rawEmbeddings.size()) + " raw embeddings");
    }
    highestSpeakerId_ = runningMax;
    // Example: storing "2" and "7" gives highest 7 and next 8. When no stored id is read as a
    // number, they become 0 and 1.
    nextSpeakerId_ = successor(runningMax);
    logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

void SpeakerManager::reset(bool keepIfPermanent) {
    // Without keepIfPermanent, the database empties and numbering restarts at 1. With it,
    // permanent records stay and numbering restarts after the largest numeric id among them.
    if (!keepIfPermanent) {
        speakerDatabase_.clear();
        nextSpeakerId_ = 1;
        highestSpeakerId_ = 0;
    } else {
        std::erase_if(speakerDatabase_, [](const auto& entry) { return !entry.second.isPermanent; });
        std::int64_t runningMax = 0;
        for (const auto& [id, speaker] : speakerDatabase_)
            if (const auto v = numericSpeakerId(speaker.id)) runningMax = std::max(runningMax, *v);
        highestSpeakerId_ = runningMax;
        nextSpeakerId_ = successor(runningMax);
    }
    logger_.info("Speaker database reset");
}

void SpeakerManager::upsertSpeaker(const Speaker& s) {
    // Copies every field into the other overload, so both overloads follow the same insert and
    // update rules.
    upsertSpeaker(s.id, s.name, s.currentEmbedding, s.duration, s.rawEmbeddings, s.updateCount, s.createdAt,
                  s.updatedAt, s.isPermanent);
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                                   std::optional<TimePoint> createdAt, std::optional<TimePoint> updatedAt,
                                   bool isPermanent) {
    const auto stored = speakerDatabase_.find(id);
    if (stored == speakerDatabase_.end()) {
        // An absent name falls back to the id. The constructor normalises currentEmbedding and
        // fills absent times with now.
        Speaker speaker(id, name.value_or(id), currentEmbedding, duration, createdAt, updatedAt, isPermanent);
        // The history and count are stored as given, with no cap and no recompute.
        speaker.rawEmbeddings = rawEmbeddings;
        speaker.updateCount = updateCount;
        speakerDatabase_.emplace(id, std::move(speaker));
        if (const auto v = numericSpeakerId(id)) {
            highestSpeakerId_ = std::max(highestSpeakerId_, *v);
            // The counter only rises. Inserting "3" when next is 10 leaves 10; when next is 2, it
            // becomes 4.
            nextSpeakerId_ = std::max(nextSpeakerId_, successor(*v));
        }
        logger_.info("Inserted new speaker: " + id);
        return;
    }
    Speaker& s = stored->second;
    s.currentEmbedding = currentEmbedding; // as given: an update does not normalise
    s.duration = duration;
    s.rawEmbeddings = rawEmbeddings;
    s.updateCount = updateCount;
    // An absent updatedAt means now. An update never changes createdAt.
    s.updatedAt = updatedAt.value_or(SpeakerClock::now());
    if (name) s.name = *name;
    // Permanence can be set here but never cleared; revokePermanence clears it.
    if (isPermanent) s.isPermanent = true;
    logger_.info("Updated existing speaker: " + id);
}

SpeakerManager::Match SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                                  std::optional<float> speakerThreshold) const {
    const float threshold = speakerThreshold.value_or(this->speakerThreshold);
    const Match closest = findClosestSpeaker(embedding);
    // Inclusive, unlike assignSpeaker: a distance equal to the threshold matches here.
    if (closest.id && closest.distance <= threshold) return closest;
    return {std::nullopt, kInfinity};
}

std::vector<SpeakerManager::ScoredId>
SpeakerManager::findMatchingSpeakers(const std::vector<float>& embedding,
                                     std::optional<float> speakerThreshold) const {
    const float threshold = speakerThreshold.value_or(this->speakerThreshold);
    std::vector<ScoredId> out;
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float d = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (d <= threshold) out.push_back({id, d});
    }
    // stable_sort keeps map order among speakers at equal distance.
    std::stable_sort(out.begin(), out.end(),
                     [](const ScoredId& a, const ScoredId& b) { return a.distance < b.distance; });
    return out;
}

std::vector<std::string> SpeakerManager::findSpeakers(const Predicate& predicate) const {
    std::vector<std::string> out;
    for (const auto& [id, speaker] : speakerDatabase_)
        if (predicate(Speaker(speaker))) out.push_back(id);
    return out;
}

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    const auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    it->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    const auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    it->second.isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
    for (auto& [id, speaker] : speakerDatabase_)
        speaker.isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    // Merging a speaker into itself does nothing; otherwise the merged record would then be
    // erased.
    if (source == destination) return;
    const auto from = speakerDatabase_.find(source);
    const auto into = speakerDatabase_.find(destination);
    // An unknown id on either side makes the call do nothing, and nothing is logged.
    if (from == speakerDatabase_.end() || into == speakerDatabase_.end()) return;
    // Only the source's permanence is checked, so a permanent destination can still absorb a
    // speaker.
    if (stopIfPermanent && from->second.isPermanent) return;
    // The destination keeps its id, createdAt and permanence. Its name changes only when
    // mergedName is given.
    into->second.mergeWith(from->second, mergedName);
    // Erased only after the merge, because mergeWith reads the source through this iterator.
    speakerDatabase_.erase(from);
}

std::vector<SpeakerManager::MergePair>
SpeakerManager::findMergeablePairs(std::optional<float> speakerThreshold, bool excludeIfBothPermanent) const {
    const float threshold = speakerThreshold.value_or(this->speakerThreshold);
    // Pointers into the map give a fixed order, and each unordered pair is checked once with i <
    // j. For example, 4 speakers give 6 comparisons.
    std::vector<const Speaker*> records;
    records.reserve(speakerDatabase_.size());
    for (const auto& [id, speaker] : speakerDatabase_)
        records.push_back(&speaker);
    std::vector<MergePair> pairs;
    for (std::size_t i = 0; i < records.size(); ++i) {
        for (std::size_t j = i + 1; j < records.size(); ++j) {
            const Speaker& first = *records[i];
            const Speaker& second = *records[j];
            if (excludeIfBothPermanent && first.isPermanent && second.isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + first.id + " and " + second.id +
                             " as both are permanent");
                continue;
            }
            const float d = SpeakerUtilities::cosineDistance(first.currentEmbedding, second.currentEmbedding);
            // Written as a negation so that NaN distances are skipped too.
            if (!(d < threshold)) continue;
            // A permanent later speaker becomes the destination. Otherwise the later speaker
            // merges into the earlier one, so a permanent first speaker stays the destination.
            // When both are permanent and allowed, the first merges into the second.
            if (second.isPermanent)
                pairs.push_back({first.id, second.id});
            else
                pairs.push_back({second.id, first.id});
        }
    }
    return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    const auto it = speakerDatabase_.find(id);
    // Permanence is checked only for a record that was found; an unknown id always gets the
    // not-found warning.
    if (keepIfPermanent && it != speakerDatabase_.end() && it->second.isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (it == speakerDatabase_.end()) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    speakerDatabase_.erase(it);
    logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeWhere(const std::function<bool(const Speaker&)>& remove, const char* reason) {
    // Iterates over a copy, so erasing from the live map cannot disturb the loop. The callback
    // sees each record as it was before this call.
    const std::map<std::string, Speaker> snapshot = speakerDatabase_;
    for (const auto& [id, speaker] : snapshot) {
        if (!remove(speaker)) continue;
        speakerDatabase_.erase(id);
        // reason is appended directly, so it must begin with a space.
        logger_.info("Removing speaker " + speaker.id + reason);
    }
}

void SpeakerManager::removeSpeakersInactive(TimePoint since, bool keepIfPermanent) {
    // Strict: a record last updated exactly at since stays.
    removeWhere([&](const Speaker& s) { return s.updatedAt < since && (!keepIfPermanent || !s.isPermanent); },
                " due to inactivity");
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
    if (std::isnan(seconds)) return; // no moment, so nobody is inactive since it
    // Spans beyond the clock's range (about 292 years either way) reach its ends instead of overflowing.
    constexpr double kLongest = 4e9;
    // Spans too large to convert reach the clock's ends. A positive span gives the earliest time,
    // so no record is older and nothing is removed. A negative span gives the latest time, so
    // every record, except kept permanent ones, is older.
    TimePoint since = seconds > 0 ? TimePoint::min() : TimePoint::max();
    // Example: 60 removes records last updated more than a minute before now. A negative span puts
    // the moment in the future.
    if (std::abs(seconds) < kLongest)
        since = SpeakerClock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                          std::chrono::duration<double>(seconds));
    removeSpeakersInactive(since, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const Predicate& predicate, bool keepIfPermanent) {
    removeWhere(
        [&](const Speaker& s) {
            // The predicate sees every record, permanent ones included, each as its own copy.
            const bool chosen = predicate(Speaker(s));
            return chosen && (!keepIfPermanent || !s.isPermanent);
        },
        " based on predicate");
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_)
        ids.push_back(id);
    // The map orders ids by raw bytes. The NFC re-sort can change that order only for ids that are
    // not plain ASCII.
    return inStringOrder(std::move(ids));
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_)
        if (speaker.isPermanent) ids.push_back(id);
    return inStringOrder(std::move(ids));
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::vector<Speaker> out;
    // Records come in map order, not the NFC string order that speakerIds uses.
    for (const auto& [id, speaker] : speakerDatabase_)
        out.push_back(speaker);
    return out;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    const auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) return std::nullopt;
    return it->second;
}

bool SpeakerManager::reassignSegment(const foundation::UUID& segmentId, const std::string& from,
                                     const std::string& to) {
    const auto source = speakerDatabase_.find(from);
    const auto target = speakerDatabase_.find(to);
    if (source == speakerDatabase_.end() || target == speakerDatabase_.end()) {
        logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
        return false;
    }
    // Edits a copy and stores it back. Only the first entry with this segment id moves.
    Speaker sourceCopy = source->second;
    const auto entry = std::find_if(sourceCopy.rawEmbeddings.begin(), sourceCopy.rawEmbeddings.end(),
                                    [&](const RawEmbedding& e) { return e.segmentId == segmentId; });
    if (entry == sourceCopy.rawEmbeddings.end()) {
        logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + from);
        return false;
    }
    const RawEmbedding moved = *entry;
    sourceCopy.rawEmbeddings.erase(entry);
    source->second = std::move(sourceCopy);
    // Read after the source is stored, so that moving within one speaker puts the entry last instead of
    // keeping it twice.
    Speaker targetCopy = target->second;
    targetCopy.rawEmbeddings.push_back(moved);
    target->second = std::move(targetCopy);
    logger_.info("Reassigned segment " + segmentId.uuidString() + " from " + from + " to " + to);
    return true;
}

SpeakerManager::GlobalStats SpeakerManager::getGlobalSpeakerStats() const {
    // An empty database returns all zeros, which avoids dividing by a count of zero.
    if (speakerDatabase_.empty()) return {};
    GlobalStats stats;
    stats.totalSpeakers = static_cast<std::int64_t>(speakerDatabase_.size());
    std::int64_t updates = 0;
    for (const auto& [id, speaker] : speakerDatabase_) {
        stats.totalDuration += speaker.duration;
        updates += speaker.updateCount;
        if (!speaker.rawEmbeddings.empty()) ++stats.speakersWithHistory;
    }
    // The average number of updates per speaker, divided by 10 and capped at 1. Update counts 1
    // and 3 give 2 / 10 = 0.2; counts 5 and 15 give 1.0.
    const float q = static_cast<float>(updates) / static_cast<float>(stats.totalSpeakers) / 10.0f;
    stats.averageConfidence = std::min(q, 1.0f);
    // The log line prints q before the cap, so it can show more than 1.00 while the returned value
    // is 1.
    char line[200];
    std::snprintf(line, sizeof line,
                  "Global stats - Speakers: %lld, Duration: %.1fs, Avg confidence: %.2f, With history: %lld",
                  static_cast<long long>(stats.totalSpeakers), static_cast<double>(stats.totalDuration),
                  static_cast<double>(q), static_cast<long long>(stats.speakersWithHistory));
    logger_.info(line);
    return stats;
}

} // namespace solvane
