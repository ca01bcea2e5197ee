// Makes the files of a PocketTTS language pack, the shared Mimi encoder and single voices present on disk,
// fetching only what is missing from the pocketTts repository of the model hub. Single files are written
// only after a complete 2xx answer, through a temporary file renamed over the target. Keeps no state.
//
// Layout below the base folder (the caller's directory, else the speech-synthesis cache):
//   Models/<repository folder>/mimi_encoderv2.mlmodelc          the encoder for voice cloning
//   Models/<repository folder>/<version>/<language>/            the language root: models, "constants_bin"
#pragma once

#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsModelPlacement.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsPrecision.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvane::PocketTtsResourceDownloader {

const AppLogger& logger();

// The repository folder: <base>/Models/<folder of the pocketTts repository>.
std::filesystem::path repositoryFolder(const std::optional<std::filesystem::path>& directory);

// The language root, after downloading the pack when one of the placement's required entries is missing.
// A complete pack only gets a missing "bos_before_voice.bin" fetched (a failure there is a warning).
std::filesystem::path ensureModels(PocketTtsLanguage language,
                                   const std::optional<std::filesystem::path>& directory,
                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                   const ProgressHandler& progressHandler = {});

// Fetches anew `entries` (files or model folders below the repository folder), replacing the copies there; each
// is fetched from the same path of the repository.
void fetchAnew(const std::optional<std::filesystem::path>& directory, const std::vector<std::filesystem::path>& entries);

// "mimi_encoderv2.mlmodelc" in the repository folder, downloaded when missing.
std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory);

// A shipped voice, its file fetched into "constants_bin" when missing. The name is reduced to its letters,
// numbers and "_"; nothing left throws PocketTTSError.processingFailed before any file or network use.
PocketTtsVoiceData ensureVoice(const std::string& voice, PocketTtsLanguage language,
                               const std::filesystem::path& languageRoot);

// Whether the pack download leaves a repository-relative path out: ".DS_Store", "verify.wav", model
// packages and everything in them, and anything below a folder named exactly "constants".
bool shouldSkipAsset(std::string_view path);

} // namespace solvane::PocketTtsResourceDownloader
