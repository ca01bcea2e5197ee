// Makes the Supertonic3 files present below a models root (the caller's folder, else <TTS cache>/Models):
// the repository folder with what a vector-estimator variant needs, fetched through the catalogue when a
// file is missing, and single voice-style files fetched on demand. The check is a plain existence test of
// each path, so a complete cache costs no network access. Keeps no state; safe from any thread.
#pragma once

#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace solvane::Supertonic3ResourceDownloader {

const AppLogger& logger();

// The repository folder (<root>/<folderName(Repo::supertonic3)>), after the repository download when a
// required file of `veVariant` is missing. Throws Supertonic3Error(downloadFailed) with the download's error;
// errors of making the default root pass through.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                   const std::optional<std::string>& veVariant,
                                   const ProgressHandler& progressHandler = {});

// <repository folder>/voice_styles/<raw value>.json, fetched alone when missing. Throws
// Supertonic3Error(downloadFailed): "voice M1: <error>", or "voice M1 missing after download".
std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice,
                                         const std::optional<std::filesystem::path>& directory,
                                         const ProgressHandler& progressHandler = {});

// Whether a failed read of a style or of "unicode_indexer.json" was the file's damage (fetched anew in the
// package's folder).
bool filesDamaged(const std::exception_ptr& error);

// downloadVoiceStyle, then Supertonic3VoiceStyle::load; a damaged style of the package's folder is fetched anew.
Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice,
                                     const std::optional<std::filesystem::path>& directory,
                                     const ProgressHandler& progressHandler = {});

} // namespace solvane::Supertonic3ResourceDownloader
