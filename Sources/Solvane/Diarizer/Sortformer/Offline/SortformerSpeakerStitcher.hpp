// Matches the speaker slots of a new offline window to those of the recording so far, by the overlap
// frames both cover: the permutation of slots whose products of probabilities sum highest.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace solvane::SortformerSpeakerStitcher {

// For each window slot k, the global slot it maps to. `global` and `window` hold `frames` frame-major rows
// of numSpeakers values. Every permutation is tried in the recursive-swap order from the identity; only a
// strictly higher score replaces the best, so ties keep the earliest (the identity when all tie). Too few
// values, no frames or no speakers give the identity.
std::vector<std::int64_t> alignment(std::span<const float> global, std::span<const float> window,
                                    std::int64_t frames, std::int64_t numSpeakers);

} // namespace solvane::SortformerSpeakerStitcher
