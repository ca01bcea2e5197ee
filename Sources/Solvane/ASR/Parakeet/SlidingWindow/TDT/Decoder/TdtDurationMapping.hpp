// Maps the joint's duration-bin index to the number of encoder frames the decoder advances.
#pragma once

#include <vector>

namespace solvane::TdtDurationMapping {

// durationBins[index]; throws ASRError.processingFailed "Duration bin index out of range: <index>" otherwise.
int mapDurationBin(int index, const std::vector<int>& durationBins);

} // namespace solvane::TdtDurationMapping
