/*
 * Implements the speaker-embedding helpers declared in the header. Vector checks go through
 * validateEmbedding and comparisons go through cosineDistance, and embeddings are L2-normalised
 * before they are stored, blended or averaged. Creation runs validateSpeakerCreation and then
 * builds a Speaker. A segment update validates and normalises the embedding, appends it to a
 * bounded history through appendChecked and blends the main embedding with updateEmbedding.
 * History edits copy their const input and return the new list, flagging when the main embedding
 * should be recomputed; mergeSpeakers recomputes it at once through averageEmbeddings.
 */
#include "Solvane/Diarizer/Clustering/SpeakerUtilities.hpp"

#include "Platform/Accelerate/Vector.hpp"
#include "Solvane/Diarizer/Clustering/SpeakerClock.hpp"
#include "Solvane/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/NumberFormat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace solvane::SpeakerUtilities {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kMinMagnitude = 0.1f;
// History bound used by updateSpeakerWithSegment, which takes no capacity argument.
constexpr std::int64_t kHistoryCapacity = 50;

// Made once, on first use, also when that use comes from several threads at once.
const AppLogger& logger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

// Validates, normalises and appends one entry to a copy of the history, dropping at most one
// oldest entry first. Example with maxCapacity 3 and [a,b,c]: a is dropped, shouldRecalculate is
// true because two entries remain, and the result is [b,c,new].
std::optional<AddedRawEmbedding> appendChecked(const std::vector<RawEmbedding>& to,
                                               const foundation::UUID& segmentId,
                                               const std::vector<float>& embedding, TimePoint timestamp,
                                               std::int64_t maxCapacity) {
    if (!validateEmbedding(embedding, kMinMagnitude)) {
        logger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    RawEmbedding entry(segmentId, VDSPOperations::l2Normalize(embedding), timestamp);
    AddedRawEmbedding out{to, false};
    // Only the front entry goes, so a list already over capacity by more than one stays over. A
    // capacity of 0 or less still drops the front entry when there is one, so the size stays the
    // same after the push.
    if (static_cast<std::int64_t>(out.updated.size()) >= maxCapacity && !out.updated.empty())
        out.updated.erase(out.updated.begin());
    // Judged on the kept entries before the new one joins, so the flag needs at least two older
    // entries.
    out.shouldRecalculate = out.updated.size() > 1;
    out.updated.push_back(std::move(entry));
    return out;
}

} // namespace

SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, TimePoint createdAt,
                                             TimePoint updatedAt)
    : id(std::move(id)), duration(duration), embedding(std::move(embedding)), createdAt(createdAt),
      updatedAt(updatedAt) {
    // Reads the member because the parameter id has already been moved into it.
    this->name = name ? std::move(*name) : "Speaker " + this->id;
}

float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || a.size() != b.size()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                       ", b.count=" + std::to_string(b.size()));
        return kInfinity;
    }
    const float p = vdsp::dotpr(a.data(), b.data(), a.size());
    const float sa = vdsp::svesq(a.data(), a.size());
    const float sb = vdsp::svesq(b.data(), b.size());
    // The negated test also refuses NaN sums, which compare false.
    if (!(sa > 0.0f) || !(sb > 0.0f)) {
        logger().warning("Zero magnitude embedding detected");
        return kInfinity;
    }
    // Compares squared norms within 0.001 of 1, which is taken to mean both inputs are already
    // normalised.
    const bool unitLength = std::abs(sa - 1.0f) <= 0.001f && std::abs(sb - 1.0f) <= 0.001f;
    const float s = unitLength ? p : p / (std::sqrt(sa) * std::sqrt(sb));
    // Example: a similarity of 0.6 gives 0.4. A rounding overshoot above 1 is clamped to 0, and
    // anything at or below -1 gives exactly 2.
    if (s <= -1.0f) return 2.0f;
    return 1.0f - std::min(s, 1.0f);
}

bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    const float magnitude = std::sqrt(vdsp::svesq(embedding.data(), embedding.size()));
    // A NaN magnitude fails here and is logged as low magnitude. An infinite one passes and is
    // caught by the finiteness loop.
    if (!(minMagnitude < magnitude)) {
        logger().warning("Low magnitude embedding: " + formatNumber(magnitude));
        return false;
    }
    for (const float x : embedding) {
        if (!std::isfinite(x)) {
            logger().error("Embedding contains NaN or Inf");
            return false;
        }
    }
    return true;
}

AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config) {
    const float confidence = 1.0f - distance;
    // Below 0.2 the segment is assigned whatever its duration, and it updates when duration
    // reaches minSpeakerDuration; a NaN duration also counts as long enough here.
    if (distance < 0.2f)
        return {true, !(config.minSpeakerDuration > duration), confidence, "Very high confidence match"};
    // With the macOS values, distance 0.3 and 5 s assign and update, while 0.5 and 2 s assign
    // without update. Distance 0.5 and 0.5 s gives "Duration too short", and 0.7 gives "Distance
    // too far".
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration)
        return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate,
                confidence, "Sufficient confidence and duration"};
    if (distance < config.maxDistanceForAssignment) return {false, false, confidence, "Duration too short"};
    return {false, false, confidence, "Distance too far"};
}

ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding,
                                  const std::vector<Speaker>& candidates) {
    ClosestSpeaker best{std::nullopt, kInfinity};
    for (const Speaker& candidate : candidates) {
        const float d = cosineDistance(embedding, candidate.currentEmbedding);
        // Strict less-than keeps the earlier candidate on ties. Candidates of another length score
        // +inf and are never picked, and an empty list returns no speaker at +inf.
        if (d < best.distance) best = {candidate, d};
    }
    return best;
}

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config) {
    // Written negated so that a NaN duration is refused as well.
    if (!(config.minSpeakerDuration <= duration))
        return SpeakerCreationFailure{"Duration " + formatNumber(duration) + " < minimum " +
                                      formatNumber(config.minSpeakerDuration)};
    if (!validateEmbedding(embedding, kMinMagnitude))
        return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
    const TimePoint now = SpeakerClock::now();
    // Both timestamps take the same clock reading.
    return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now);
}

std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                     float duration, const std::vector<float>& embedding,
                                     const AssignmentConfig& config) {
    const SpeakerCreationResult result = validateSpeakerCreation(id, name, duration, embedding, config);
    if (const auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
        logger().error("Failed to create speaker: " + failure->reason);
        return std::nullopt;
    }
    const auto& p = std::get<SpeakerCreationParams>(result);
    return Speaker(p.id, p.name, p.embedding, p.duration, p.createdAt, p.updatedAt, false);
}

std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                  const std::vector<float>& newEmbedding, float alpha) {
    // validateEmbedding runs only when the lengths allow a blend; when it refuses, its line comes first.
    if (current.empty() || newEmbedding.size() != current.size() ||
        !validateEmbedding(newEmbedding, kMinMagnitude)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    // alpha weights the current embedding: 0.9 keeps 90% of it before renormalising. alpha is not
    // range-checked.
    const std::vector<float> c = VDSPOperations::l2Normalize(current);
    const std::vector<float> n = VDSPOperations::l2Normalize(newEmbedding);
    std::vector<float> blended(c.size());
    for (std::size_t i = 0; i < c.size(); ++i)
        blended[i] = alpha * c[i] + (1.0f - alpha) * n[i];
    return VDSPOperations::l2Normalize(blended);
}

std::optional<AddedRawEmbedding> addRawEmbedding(const std::vector<RawEmbedding>& to,
                                                 const foundation::UUID& segmentId,
                                                 const std::vector<float>& embedding, TimePoint timestamp,
                                                 std::int64_t maxCapacity) {
    return appendChecked(to, segmentId, embedding, timestamp, maxCapacity);
}

RemovedRawEmbedding removeRawEmbedding(const std::vector<RawEmbedding>& from,
                                       const foundation::UUID& segmentId) {
    RemovedRawEmbedding out{from, std::nullopt, false};
    const auto it = std::find_if(out.updated.begin(), out.updated.end(),
                                 [&](const RawEmbedding& e) { return e.segmentId == segmentId; });
    if (it == out.updated.end()) return out;
    out.removed = *it;
    out.updated.erase(it);
    out.shouldRecalculate = !out.updated.empty();
    return out;
}

std::optional<SpeakerUpdateResult>
updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                         const std::vector<RawEmbedding>& currentRawEmbeddings, float currentDuration,
                         float segmentDuration, const std::vector<float>& segmentEmbedding,
                         const foundation::UUID& segmentId, float alpha, float minSegmentDuration) {
    // Negated so that a NaN duration is refused.
    if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
    if (!validateEmbedding(segmentEmbedding, kMinMagnitude)) return std::nullopt;
    const std::vector<float> n = VDSPOperations::l2Normalize(segmentEmbedding);
    // The already unit vector passes validation again and is normalised again inside
    // appendChecked. The timestamp is taken now rather than passed in.
    auto added = appendChecked(currentRawEmbeddings, segmentId, n, SpeakerClock::now(), kHistoryCapacity);
    if (!added) return std::nullopt;
    // The main embedding can come back empty, for example when currentMainEmbedding is empty or of
    // another length, while the history and duration are still updated.
    return SpeakerUpdateResult{updateEmbedding(currentMainEmbedding, n, alpha), std::move(added->updated),
                               currentDuration + segmentDuration, added->shouldRecalculate};
}

MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             std::int64_t maxCapacity) {
    std::vector<RawEmbedding> kept = speaker1Raw;
    // Speaker 1's entries come first, so stable_sort keeps them ahead of speaker 2's on equal
    // timestamps.
    kept.insert(kept.end(), speaker2Raw.begin(), speaker2Raw.end());
    // A negative capacity is treated as 0, which clears a non-empty list and leaves
    // newMainEmbedding empty.
    const std::size_t capacity = static_cast<std::size_t>(std::max<std::int64_t>(maxCapacity, 0));
    // Only an overflowing list is reordered newest-first and trimmed. Example: 30 plus 30 entries
    // with capacity 50 keeps the 50 newest, while 20 plus 20 stays in concatenation order.
    if (capacity < kept.size()) {
        std::stable_sort(kept.begin(), kept.end(), [](const RawEmbedding& a, const RawEmbedding& b) {
            return a.timestamp > b.timestamp;
        });
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(capacity), kept.end());
    }
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(kept.size());
    for (const RawEmbedding& e : kept)
        embeddings.push_back(e.embedding);
    auto mean = averageEmbeddings(embeddings);
    return {std::move(kept), speaker1Duration + speaker2Duration, std::move(mean)};
}

std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
    // The first embedding fixes the dimension, so count is at least 1 when the loop finishes.
    if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
    const std::size_t d = embeddings.front().size();
    std::vector<float> sum(d, 0.0f);
    std::size_t count = 0;
    for (const auto& e : embeddings) {
        // Example: [[1,0],[0,1],[1,2,3]] skips the third, averages to [0.5,0.5] and normalises to
        // about [0.707,0.707].
        if (e.size() != d) continue;
        for (std::size_t i = 0; i < d; ++i)
            sum[i] += e[i];
        ++count;
    }
    for (float& x : sum)
        x /= static_cast<float>(count);
    return VDSPOperations::l2Normalize(sum);
}

} // namespace solvane::SpeakerUtilities
