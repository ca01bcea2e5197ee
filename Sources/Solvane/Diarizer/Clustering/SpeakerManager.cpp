/*
 * Implements SpeakerManager's decision for each embedding. assignSpeaker rejects input of the
 * wrong length, normalises it and finds the nearest speaker by cosine distance across the whole
 * database. A strict match goes to updateExistingSpeaker, which refines the speaker's embedding
 * only when the distance is also below embeddingThreshold and otherwise only adds speaking time.
 * Without a match, createSpeaker takes the next free numeric id and stores a new record seeded
 * with this embedding. The returned records are copies taken after the change.
 */
#include "Solvane/Diarizer/Clustering/SpeakerManager.hpp"

#include "Platform/Accelerate/Vector.hpp"
#include "Solvane/Diarizer/Clustering/SpeakerClock.hpp"
#include "Solvane/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "Solvane/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Solvane/Shared/NumberFormat.hpp"

#include <limits>

namespace solvane {

namespace {
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Example: 0.9 keeps 90% of the speaker's history mean and takes 10% from the new segment.
constexpr float kEmbeddingAlpha = 0.9f; // weight of a speaker's embedding against one new segment
} // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold), embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration), minEmbeddingUpdateDuration(minEmbeddingUpdateDuration) {}

std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding,
                                                     float speechDuration, float /*confidence*/,
                                                     std::optional<float> speakerThreshold,
                                                     const std::optional<std::string>& /*newName*/) {
    if (embedding.size() != embeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    const float threshold = speakerThreshold.value_or(this->speakerThreshold);
    const Match closest = findClosestSpeaker(normalized);
    // The comparison is strict, so a distance exactly at the threshold does not match. An empty
    // database gives no id and +inf, so the embedding can only create a speaker or be dropped.
    if (closest.id && closest.distance < threshold) {
        updateExistingSpeaker(*closest.id, normalized, speechDuration, closest.distance);
        // Looked up again so the caller gets the record as it is after the update.
        return speakerDatabase_.at(*closest.id);
    }
    // Equality counts: 1.0 s of speech with minSpeechDuration 1.0 creates a speaker.
    if (speechDuration >= minSpeechDuration)
        return createSpeaker(normalized, speechDuration, closest.distance);
    logger_.debug("Audio segment too short (" + formatNumber(speechDuration) + "s) to create new speaker");
    return std::nullopt;
}

SpeakerManager::Match SpeakerManager::findClosestSpeaker(const std::vector<float>& embedding) const {
    // Starts at +inf, so any finite distance wins. A NaN distance never replaces the best, and
    // equal distances keep the earlier id in map order.
    Match best{std::nullopt, kInfinity};
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float d = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (d < best.distance) best = {id, d};
    }
    return best;
}

void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding,
                                           float duration, float distance) {
    Speaker& speaker = speakerDatabase_.at(speakerId);
    // Strict: at exactly embeddingThreshold only duration and updatedAt move.
    if (distance < embeddingThreshold) {
        // The same energy test Speaker applies. A silent embedding leaves the matched speaker
        // untouched, without even adding its duration.
        if (!(vdsp::svesq(embedding.data(), embedding.size()) > 0.01f)) return;
        // The history entry gets a new random segment id, which is not passed back to the caller.
        speaker.updateMainEmbedding(duration, embedding, foundation::UUID(), kEmbeddingAlpha);
    } else {
        // A looser match still counts its speech time but leaves the embedding, history and update
        // count alone.
        speaker.duration += duration;
        speaker.updatedAt = SpeakerClock::now();
    }
}

// Numbers are taken from nextSpeakerId on, skipping any that is already a stored id (enrolment and kept
// permanent speakers may hold ids the counter has not passed), so no stored record is ever replaced. The
// counter stops at the largest 64-bit value; once that number is taken too, nothing is created.
std::optional<Speaker> SpeakerManager::createSpeaker(const std::vector<float>& normalized,
                                                     float speechDuration, float distance) {
    constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
    std::int64_t n = nextSpeakerId_;
    // Example: with the counter at 3 and "3" and "4" already stored, the new id is "5" and the
    // counter becomes 6.
    while (speakerDatabase_.count(std::to_string(n)) > 0) {
        if (n == kLast) {
            logger_.error("Cannot create a new speaker: every numeric id up to " + std::to_string(kLast) +
                          " is taken");
            return std::nullopt;
        }
        ++n;
    }
    const std::string id = std::to_string(n);
    // At the largest value the counter stays there instead of overflowing.
    nextSpeakerId_ = n == kLast ? kLast : n + 1;
    highestSpeakerId_ = std::max(highestSpeakerId_, n);

    const auto now = SpeakerClock::now();
    Speaker speaker(id, "Speaker " + id, normalized, speechDuration, now, now, false);
    // Seeds the history with this embedding. Adding it recomputes currentEmbedding as the
    // normalised mean of one unit vector, which is that same vector.
    speaker.addRawEmbedding(RawEmbedding(foundation::UUID(), normalized, now));
    // The loop above leaves only an id with no stored record, so this call inserts.
    const auto [stored, inserted] = speakerDatabase_.insert_or_assign(id, std::move(speaker));
    logger_.info("Created new speaker " + id + " (distance to closest: " + formatNumber(distance) + ")");
    // Returns a copy of the stored record.
    return stored->second;
}

} // namespace solvane
