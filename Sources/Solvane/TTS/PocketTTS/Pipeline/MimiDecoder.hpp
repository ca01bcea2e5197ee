// The Mimi decoder step: one 32-value latent in, 1,920 samples (80 ms at 24 kHz) out, with the decoder's
// streaming state carried from frame to frame as model inputs and outputs. The initial state comes from the
// language pack's "constants_bin/mimi_init_state" files or is zero.
#pragma once

#include "Solvane/TTS/PocketTTS/Pipeline/KVCacheState.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsModel.hpp"

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace solvane::PocketTtsSynthesizer {

// The value to feed for each state input at the next step. Copies share tensors; a step replaces entries.
struct MimiState {
    std::map<std::string, Tensor> tensors;
};

// One float32 tensor per entry of the keys' state shapes: the input's "<name>.bin" file under
// "constants_bin/mimi_init_state" of `languageRoot`, which must then hold exactly the tensor's bytes; zeros
// when the language pack has no such folder. Empty tensors and names other than letters, digits and "_" read
// no file (the latter with a warning). Throws PocketTtsLoadError naming the file when the folder lacks a
// state's file or the file has another size, std::system_error when it cannot be read.
MimiState loadMimiInitialState(const std::filesystem::path& languageRoot, const PocketTtsMimiKeys& mimiKeys);

// One decoder step on the first 32 values of `latent`; returns the frame's 1,920 samples and replaces the
// state's paired tensors with the decoder's outputs. Throws PocketTTSError.processingFailed.
std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state,
                                  const PocketTtsModel& model, const PocketTtsMimiKeys& mimiKeys);

} // namespace solvane::PocketTtsSynthesizer
