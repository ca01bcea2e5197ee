// A complete toy PocketTTS language pack on disk, for tests and local runs: the tiny models of
// PocketTtsModels for the gpu, ane or ane-state placement, "constants_bin" (a tokenizer of "▁", the ASCII
// letters and a few words, its embedding table, "bos_emb.bin", "bos_before_voice.bin", the shipped voice
// "alba" and a Mimi initial state) and "mimi_encoderv2.mlmodelc" at the repository root, below
// <base>/Models/<repository folder>/v2/<language>/.
#pragma once

#include "Solvane/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsModelPlacement.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsPrecision.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

struct PocketTtsPackOptions {
    solvane::PocketTtsLanguage language = solvane::PocketTtsLanguage::english;
    solvane::PocketTtsPrecision precision = solvane::PocketTtsPrecision::fp16;
    solvane::PocketTtsModelPlacement placement = solvane::PocketTtsModelPlacement::gpu;
    // The flow-LM's EOS logit is position0 - eosOffset (the stateful model's: position - eosOffset): a large
    // offset never ends speech, a very negative one ends it at step 0.
    float eosOffset = 1e6f;
    int voiceSeqLen = 4;    // rows of the shipped voice "alba"
    bool boundRows = false; // the conditioning model fails, as the runtime does, past cache row 511
};

// Writes the pack and returns its language root.
std::filesystem::path writePocketTtsPack(const std::filesystem::path& base,
                                         const PocketTtsPackOptions& options = {});

class LocalHub;
// Serves every file of the repository folder below `base` from the hub at its repository-relative path.
void publishPocketTtsPack(LocalHub& hub, const std::filesystem::path& base);

// make-tone-bundle --family pocket-tts
inline constexpr std::string_view pocketTtsPackCommandOptions =
    "  --language NAME       pack language (default english)\n"
    "  --placement P         model placement: gpu (default), ane or ane-state\n"
    "  --precision fp16|int8 model precision (default fp16)\n"
    "  --eos-offset K        the EOS logit is position - K (default 1000000: never; -1000000: at step 0)";
void writePocketTtsPackCommand(const std::filesystem::path& folder,
                               const std::vector<std::string>& arguments);

} // namespace ondrel::test
