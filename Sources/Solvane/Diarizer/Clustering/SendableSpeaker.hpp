// A read-only snapshot of a speaker with an integer id, for callers that key speakers by number. Snapshots
// are equal when id and name are; they hash by id.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace solvane {

class Speaker;

struct SendableSpeaker {
    using TimePoint = std::chrono::system_clock::time_point;

    SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                    TimePoint createdAt, TimePoint updatedAt);
    // A numeric speaker id ("7", "+7", "007", "-3") becomes its value; any other id the absolute value of its
    // FNV-1a 64-bit hash (the same in every run), with the most negative hash taken as the largest value.
    explicit SendableSpeaker(const Speaker& speaker);

    std::int64_t id = 0;
    std::string name;
    float duration = 0.0f;
    std::vector<float> mainEmbedding;
    TimePoint createdAt;
    TimePoint updatedAt;

    // The name, or "Speaker #<id>" when it is empty.
    std::string label() const;

    bool operator==(const SendableSpeaker& other) const { return id == other.id && name == other.name; }
};

// The id a snapshot takes for a speaker id.
std::int64_t sendableSpeakerId(const std::string& speakerId);

} // namespace solvane

template <> struct std::hash<solvane::SendableSpeaker> {
    std::size_t operator()(const solvane::SendableSpeaker& speaker) const noexcept {
        return std::hash<std::int64_t>()(speaker.id);
    }
};
