// Turns a short recording into a cloned voice: the Mimi encoder's conditioning frames (1,024 floats each, at
// most 125) that the synthesizer feeds ahead of the text. Also saves such a voice as a headerless file of
// little-endian floats and reads it back. Keeps no state.
#pragma once

#include "Solvane/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsModel.hpp"

#include <filesystem>
#include <span>

namespace solvane::PocketTtsVoiceCloner {

inline constexpr int sampleRate = 24000;
inline constexpr int frameSize = 1920;
inline constexpr int encoderInputSamples = 240000;
inline constexpr int maxVoiceFrames = 125;
inline constexpr double minDurationSeconds = 1.0;
inline constexpr double maxDurationSeconds = 10.0;
inline constexpr int embeddingDim = 1024;

// Any audio file the converter reads, as 24 kHz mono. Throws PocketTTSError.processingFailed.
PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const PocketTtsModel& encoder);
// Mono 24 kHz samples: at least one second, cut to ten. The encoder's prediction errors pass through.
PocketTtsVoiceData cloneVoice(std::span<const float> samples, const PocketTtsModel& encoder);

// Every value of the prompt, 4 bytes each. File errors are thrown as std::system_error.
void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
// A file of 1 to 125 frames; its size is checked before anything is read.
PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

} // namespace solvane::PocketTtsVoiceCloner
