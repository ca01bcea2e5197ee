// Stateless operations on speaker embeddings and on the separated parts of a speaker record: the guarded
// cosine distance every speaker comparison uses, embedding checks, the assignment decision, closest-speaker
// search, validated creation, running-mean updates, bounded history edits and merging. Nothing throws: a
// refusal is a returned value plus a line on the "SpeakerUtilities" logger. Safe to call from any thread.
#pragma once

#include "Platform/Foundation/UUID.hpp"
#include "Solvane/Diarizer/Clustering/RawEmbedding.hpp"
#include "Solvane/Diarizer/Clustering/Speaker.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace solvane::SpeakerUtilities {

using TimePoint = std::chrono::system_clock::time_point;

struct AssignmentConfig {
    float maxDistanceForAssignment = 0.65f; // a segment joins a speaker only below this distance
    float maxDistanceForUpdate = 0.45f;     // and updates its embedding only at most this far
    float minSpeakerDuration = 4.0f;        // seconds to update an embedding or create a speaker
    float minSegmentDuration = 1.0f;        // seconds to be assigned at all (except very close matches)

    static AssignmentConfig macOS() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
    static AssignmentConfig iOS() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
    // This system runs on a desktop: the macOS values.
    static AssignmentConfig current() { return macOS(); }
    bool operator==(const AssignmentConfig&) const = default;
};

struct AssignmentDecision {
    bool shouldAssign = false;
    bool shouldUpdate = false;
    float confidence = 0.0f; // 1 - distance
    std::string reason;
};

struct SpeakerCreationParams {
    // An absent name becomes "Speaker " + id.
    SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                          std::vector<float> embedding, TimePoint createdAt, TimePoint updatedAt);
    std::string id;
    std::string name;
    float duration = 0.0f;
    std::vector<float> embedding;
    TimePoint createdAt;
    TimePoint updatedAt;
};

struct SpeakerCreationFailure {
    std::string reason;
};

// success (the parameters) or failure (the reason).
using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

struct SpeakerUpdateResult {
    std::optional<std::vector<float>> updatedMainEmbedding;
    std::vector<RawEmbedding> updatedRawEmbeddings;
    float updatedDuration = 0.0f;
    bool shouldRecalculate = false;
};

struct ClosestSpeaker {
    std::optional<Speaker> speaker;
    float distance = 0.0f; // +inf without a speaker
};

struct AddedRawEmbedding {
    std::vector<RawEmbedding> updated;
    bool shouldRecalculate = false;
};

struct RemovedRawEmbedding {
    std::vector<RawEmbedding> updated;
    std::optional<RawEmbedding> removed;
    bool shouldRecalculate = false;
};

struct MergedSpeakers {
    std::vector<RawEmbedding> mergedRaw;
    float mergedDuration = 0.0f;
    std::optional<std::vector<float>> newMainEmbedding;
};

// Cosine distance in [0, 2]; +inf (with an error line) for empty or unequal lengths and (with a warning) for
// a vector without magnitude. Unit vectors skip the division.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
// Non-empty, magnitude above minMagnitude, every element finite; each refusal logs its reason.
bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude = 0.1f);
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);
// The first candidate at the smallest distance.
ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding,
                                  const std::vector<Speaker>& candidates);
SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config);
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                     float duration, const std::vector<float>& embedding,
                                     const AssignmentConfig& config);
// The normalised alpha * current + (1 - alpha) * new, both normalised first.
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                  const std::vector<float>& newEmbedding, float alpha);
std::optional<AddedRawEmbedding> addRawEmbedding(const std::vector<RawEmbedding>& to,
                                                 const foundation::UUID& segmentId,
                                                 const std::vector<float>& embedding, TimePoint timestamp,
                                                 std::int64_t maxCapacity);
RemovedRawEmbedding removeRawEmbedding(const std::vector<RawEmbedding>& from,
                                       const foundation::UUID& segmentId);
std::optional<SpeakerUpdateResult>
updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                         const std::vector<RawEmbedding>& currentRawEmbeddings, float currentDuration,
                         float segmentDuration, const std::vector<float>& segmentEmbedding,
                         const foundation::UUID& segmentId, float alpha, float minSegmentDuration);
MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             std::int64_t maxCapacity);
// The normalised mean of the embeddings as long as the first; nothing for an empty list or first embedding.
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

} // namespace solvane::SpeakerUtilities
