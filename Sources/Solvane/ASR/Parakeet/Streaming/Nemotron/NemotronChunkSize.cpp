/*
 * Maps between the chunk-size cases, their millisecond values, their hub repositories and their
 * folder names.
 */
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"

namespace solvane {

std::optional<NemotronChunkSize> NemotronChunkSizeFromRawValue(std::int64_t milliseconds) {
    for (NemotronChunkSize size : allNemotronChunkSizes) {
        if (rawValue(size) == milliseconds) return size;
    }
    return std::nullopt;
}

Repo repo(NemotronChunkSize size) {
    switch (size) {
    case NemotronChunkSize::ms2240: return Repo::nemotronStreaming2240;
    case NemotronChunkSize::ms1120: return Repo::nemotronStreaming1120;
    case NemotronChunkSize::ms560: return Repo::nemotronStreaming560;
    }
    // Reached only by a value outside the three named cases, such as one cast from an integer;
    // such a value falls back to the 2240 repository.
    return Repo::nemotronStreaming2240;
}

std::string subdirectory(NemotronChunkSize size) { return "nemotron_streaming_" + std::to_string(rawValue(size)) + "ms"; }

} // namespace solvane
