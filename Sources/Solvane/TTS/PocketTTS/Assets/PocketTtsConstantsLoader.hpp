// Reads a language pack's "constants_bin" folder: the constants bundle, the optional embedding used before a
// cloned voice, and shipped voices (safetensors files holding a prefilled key-value cache). Keeps no state;
// every call reads its files afresh. Throws PocketTtsLoadError, or std::system_error when a file that
// exists cannot be read.
#pragma once

#include "Solvane/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsLoadError.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvane::PocketTtsConstantsLoader {

using LoadError = PocketTtsLoadError;

// The bundle of the language root's "constants_bin" folder.
PocketTtsConstantsBundle load(const std::filesystem::path& languageRoot);

// A shipped voice: "<name>.safetensors" in "constants_bin", the name reduced to its letters, numbers and "_".
PocketTtsVoiceData loadVoice(std::string_view voiceName, const std::filesystem::path& languageRoot);

// The 1024 floats of "bos_before_voice.bin" in the constants folder, or none when the file is absent.
std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const std::filesystem::path& constantsFolder);
inline constexpr std::uint64_t bosBeforeVoiceBytes = 1024 * sizeof(float);
// The 1024 floats of that file at `file`; throws LoadError::invalidSize (naming the file) for another size.
std::vector<float> loadBosBeforeVoiceFile(const std::filesystem::path& file);

// The most bytes a voice file may hold: a real one holds a few MB of key-value cache.
inline constexpr std::uint64_t maxVoiceFileBytes = 64ULL * 1024 * 1024;
// The snapshot of the voice file at `file` (at most maxVoiceFileBytes); every message starts with the voice's
// file, `voiceName` in the folder of `file`.
PocketTtsVoiceCacheSnapshot loadVoiceFile(const std::filesystem::path& file, const std::string& voiceName);

// The name with only its letters, numbers and "_" (whole characters, so combining marks stay).
std::string sanitizedVoiceName(std::string_view voiceName);

// The snapshot of a voice file's bytes; `voiceName` starts every message.
PocketTtsVoiceCacheSnapshot voiceSnapshot(std::span<const std::uint8_t> file, const std::string& voiceName);

} // namespace solvane::PocketTtsConstantsLoader
