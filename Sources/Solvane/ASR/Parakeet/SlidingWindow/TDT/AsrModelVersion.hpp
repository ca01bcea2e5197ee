// The four published Parakeet TDT model versions, their fixed decoding properties and the files each
// keeps in its repository folder of the model cache.
#pragma once

#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace solvane {

enum class AsrModelVersion { v2, v3, tdtCtc110m, tdtJa };

inline constexpr std::array<AsrModelVersion, 4> allAsrModelVersions{
    AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtCtc110m, AsrModelVersion::tdtJa};

// The case as log lines spell it: "v2", "v3", "tdtCtc110m", "tdtJa".
std::string_view caseName(AsrModelVersion version);

// The catalogue repository that holds the version's files.
Repo repo(AsrModelVersion version);
int blankId(AsrModelVersion version);
int decoderLayers(AsrModelVersion version);
int encoderHiddenSize(AsrModelVersion version);
// Only tdtCtc110m: its preprocessor model is also the encoder.
bool hasFusedEncoder(AsrModelVersion version);

// File names inside the repository folder. The encoder precision matters for v3 only; tdtCtc110m has no
// encoder file.
std::string preprocessorFile(AsrModelVersion version);
std::optional<std::string> encoderFile(AsrModelVersion version, ParakeetEncoderPrecision precision);
std::string decoderFile(AsrModelVersion version);
std::string jointFile(AsrModelVersion version);
std::string vocabularyFile(AsrModelVersion version);

// The variant string the catalogue is asked with: "int8" or "int4" for v3, none otherwise.
std::optional<std::string> catalogueVariant(AsrModelVersion version, ParakeetEncoderPrecision precision);

// The compiled model files the cache must hold for the version (the vocabulary is not among them).
ModelNames::NameSet requiredModelFiles(AsrModelVersion version, ParakeetEncoderPrecision precision);

} // namespace solvane
