// A tiny Parakeet unified bundle in the real compiled format whose hand-built graphs turn tone speech
// (ToneSpeechWav.hpp) into a known text through the real runtime, at every streaming latency and offline.
// `make-tone-bundle <folder> --family unified` writes it.
//
// How the graphs work. The front end hands the encoder per-bin z-scores over the window's valid frames, so
// a bin that is quiet except during one tone's bursts reads high exactly during them, however loud the
// tone; the bursts must stay short against the window (a bin that is "on" for half the window reads only
// about 1).
// - Encoders ("mel" [1, 128, F], "mel_length" [1]; F = 769, 673, 593, 625 for the streaming contexts
//   70_13_13, 70_7_7, 70_2_2, 70_7_1 and 1501 offline): channel k of "encoder" [1, 8, F / 8] is the sum of
//   tone k's peak mel bin and its two neighbours, the smallest over each frame's eight mel frames (so a
//   frame reads high only when the tone fills it); "encoder_length" = "mel_length" / 8. The int8 encoders
//   hold that weight as int8 codes (`constexpr_affine_dequantize`); the fp16 ones as fp16, and their
//   "encoder" output is fp16.
// - "parakeet_unified_decoder.mlmodelc": "decoder" [1, 640, 1] is the one-hot of the last token's class
//   (0: blank or no tone, 1 + k: tone k); "h_out" = "h_in", "c_out" = "c_in".
// - "parakeet_unified_joint_decision_single_step.mlmodelc": "token_id" [1, 1, 1] by arg-max over a fixed
//   blank score and each tone channel less a penalty for the last token's tone; "token_prob" = the sigmoid
//   of the best score. So each burst gives its tone's token once, on the burst's first frame.
// - "vocab.json" (the tone pieces and "<unk>"), "metadata.json".
#pragma once

#include "Support/ToneSpeechWav.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

inline constexpr std::int64_t unifiedToneBlank = 1024;

// Token id and piece of tone k: "▁do" "▁re" "▁mi" "▁fa" "▁sol" "▁la" "▁ti" "▁si".
std::int64_t unifiedToneTokenId(int tone);
const std::string& unifiedTonePiece(int tone);

// Writes every file of the bundle into `folder`.
void writeUnifiedToneBundle(const std::filesystem::path& folder);

// Tone speech the bundle transcribes: short bursts (three frames) after eight frames of quiet, over the
// common noise floor; `seconds` long.
ToneSpeechWav unifiedToneSpeech(double seconds = 6.4);
// The text the bursts give.
std::string unifiedToneText(const std::vector<ToneSpeechBurst>& bursts);

// A scripted encoder for the recognizers' own logic: "mel" [1, 128, melFrames] and "mel_length" [1] ->
// "encoder" [1, 4, melFrames / 8] whose channel 0 of local frame t is codes[t] (0 past the list), channel 1
// is t and channel 2 is "mel_length"; "encoder_length" = "mel_length" / 8.
void writeScriptedUnifiedEncoder(const std::filesystem::path& folder, std::int64_t melFrames,
                                 const std::vector<int>& codes);

inline constexpr std::string_view unifiedToneBundleCommandOptions =
    "  --wav <file.wav>     also write tone speech and print its text\n"
    "  --seconds N          length of that speech (default 6.4)\n";
void writeUnifiedToneBundleCommand(const std::filesystem::path& folder,
                                   const std::vector<std::string>& arguments);

} // namespace ondrel::test
