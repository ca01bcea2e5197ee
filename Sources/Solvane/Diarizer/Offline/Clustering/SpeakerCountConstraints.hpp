// The speaker-count bounds a caller asked for (an exact count, or a minimum and a maximum), made consistent
// with each other and with the number of embeddings.
#pragma once

#include <cstdint>
#include <optional>

namespace solvane {

struct SpeakerCountConstraints {
    std::optional<std::int64_t> numSpeakers; // present only when both bounds are equal
    std::int64_t minSpeakers = 1;
    std::int64_t maxSpeakers = 1;

    // Bounds within [1, numEmbeddings] (at least 1); an exact count wins over the bounds; a minimum above the
    // maximum is lowered to it with a warning.
    static SpeakerCountConstraints resolve(std::int64_t numEmbeddings,
                                           std::optional<std::int64_t> numSpeakers,
                                           std::optional<std::int64_t> minSpeakers,
                                           std::optional<std::int64_t> maxSpeakers);

    bool operator==(const SpeakerCountConstraints&) const = default;
};

} // namespace solvane
