/*
 * Derives integer ids for speaker snapshots and builds each snapshot from a Speaker's id, name,
 * duration, current embedding and timestamps.
 */
#include "Solvane/Diarizer/Clustering/SendableSpeaker.hpp"

#include "Solvane/Diarizer/Clustering/NumericSpeakerId.hpp"
#include "Solvane/Diarizer/Clustering/Speaker.hpp"

#include <limits>

namespace solvane {

std::int64_t sendableSpeakerId(const std::string& speakerId) {
    // Numeric ids keep their value and sign, so "-3" gives -3; only hashed ids are limited to
    // non-negative values.
    if (const auto value = numericSpeakerId(speakerId)) return *value;
    // FNV-1a over the UTF-8 bytes: the same value in every run and on every machine.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : speakerId) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    const auto signedHash = static_cast<std::int64_t>(hash);
    // Negating the most negative value would overflow, so it maps to the largest value, and every
    // hashed result then falls in [0, max].
    if (signedHash == std::numeric_limits<std::int64_t>::min())
        return std::numeric_limits<std::int64_t>::max();
    return signedHash < 0 ? -signedHash : signedHash;
}

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration,
                                 std::vector<float> mainEmbedding, TimePoint createdAt, TimePoint updatedAt)
    : id(id), name(std::move(name)), duration(duration), mainEmbedding(std::move(mainEmbedding)),
      createdAt(createdAt), updatedAt(updatedAt) {}

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : SendableSpeaker(sendableSpeakerId(speaker.id), speaker.name, speaker.duration, speaker.currentEmbedding,
                      speaker.createdAt, speaker.updatedAt) {}

std::string SendableSpeaker::label() const {
    // An unnamed speaker with id 7 is labelled "Speaker #7".
    return name.empty() ? "Speaker #" + std::to_string(id) : name;
}

} // namespace solvane
