#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"

namespace solvane {

std::optional<NemotronChunkSize> NemotronChunkSizeFromRawValue(std::int64_t milliseconds) {
    for (NemotronChunkSize size : allNemotronChunkSizes) {
        if (rawValue(size) == milliseconds) return size;
    }
    return std::nullopt;
}

} // namespace solvane
