/*
 * Turns a joint duration-bin index into the frame count stored at that position of the table.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.hpp"

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"

#include <string>

namespace solvane::TdtDurationMapping {

int mapDurationBin(int index, const std::vector<int>& durationBins) {
    // Negatives are rejected before the cast, which would otherwise wrap them.
    if (index < 0 || static_cast<std::size_t>(index) >= durationBins.size())
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
    return durationBins[static_cast<std::size_t>(index)];
}

} // namespace solvane::TdtDurationMapping
