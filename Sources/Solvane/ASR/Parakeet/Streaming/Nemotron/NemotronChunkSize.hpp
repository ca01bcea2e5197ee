// The published chunk sizes of the English streaming Nemotron models. A caller picks one when it
// creates the English recognizer; it also selects the hub repository the recognizer downloads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "Solvane/Repo.hpp"

namespace solvane {

enum class NemotronChunkSize : std::int64_t { ms2240 = 2240, ms1120 = 1120, ms560 = 560 };

inline constexpr std::array<NemotronChunkSize, 3> allNemotronChunkSizes{
    NemotronChunkSize::ms2240, NemotronChunkSize::ms1120, NemotronChunkSize::ms560};

// The chunk length in milliseconds.
constexpr std::int64_t rawValue(NemotronChunkSize size) { return static_cast<std::int64_t>(size); }

// 2240, 1120 and 560 give their case; any other length gives none.
std::optional<NemotronChunkSize> NemotronChunkSizeFromRawValue(std::int64_t milliseconds);

// The hub repository of the case's models.
Repo repo(NemotronChunkSize size);
// The case's sub-folder inside the English Nemotron hub repository ("nemotron_streaming_560ms").
std::string subdirectory(NemotronChunkSize size);

} // namespace solvane
