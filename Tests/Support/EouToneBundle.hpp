// Tiny end-of-utterance bundles in the real compiled format, one per chunk size, whose hand-built graphs
// turn tone speech (ToneSpeechWav.hpp) into a known text and one end of utterance through the real runtime;
// and a scripted encoder for window-step tests. `make-tone-bundle --family eou` writes them.
//
// How the graphs work (F mel frames per window, V decoded frames, pool = 4 mel frames per frame for 160 ms
// and 8 otherwise, so the V frames cover the window's hop):
// - "streaming_encoder.mlmodelc": the six inputs of the streaming encoder. Channel k < 8 of
//   "encoded_output" [1, 9, V] is tone k's mel bin averaged over each frame's mel frames; channel 8 is the
//   loudest of those values in the window (so the joint knows whether the window holds any speech). The
//   channel and time caches pass through, "new_pre_cache" is the window's last P mel frames and
//   "new_cache_last_channel_len" counts windows.
// - "decoder.mlmodelc": "decoder" [1, 640, 1] and "h_out" [1, 1, 640] are the one-hot of the last token's
//   class (0: blank or any non-tone id, 1 + k: tone k); "c_out" = "c_in".
// - "joint_decision.mlmodelc": "token_id" [1, 1, 1] int32 by arg-max over: the blank at a fixed level, the
//   end-of-utterance token just above it but only after a text token and in a window without speech, and
//   each tone's energy (less a penalty for the last token's tone and for tones far below the loudest). So
//   a tone gives its token once, quiet before speech gives the blank, and a quiet window after speech
//   gives the end-of-utterance token.
// - "decoder_joint_decision_fused.mlmodelc": both in one model; "vocab.json": the eight tone pieces.
#pragma once

#include "Support/ToneSpeechWav.hpp"

#include "Solvane/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

// Token ids and pieces of the tones, tone 0 first: "▁do" "▁re" "▁mi" "▁fa" "▁sol" "▁la" "▁ti" ".".
int eouToneTokenId(int tone);
const std::string& eouTonePiece(int tone);

// Writes one chunk size's bundle into `folder`.
void writeEouToneBundle(const std::filesystem::path& folder, solvane::StreamingChunkSize chunkSize);

// The common tone speech followed by three seconds of quiet: a known text and one end of utterance.
ToneSpeechWav eouToneSpeech();
// The text the bursts give (pieces joined, U+2581 read as a space, trimmed).
std::string eouToneText(const std::vector<ToneSpeechBurst>& bursts);

// A scripted streaming encoder for window-step tests: the six inputs of the chunk size; "encoded_output"
// [1, channels, V] with the frame code counter x V + t in channel 0 (counter = "cache_last_channel_len")
// and zeros elsewhere; "new_cache_last_channel_len" = counter + 1; "new_pre_cache" = "pre_cache" + 1 unless
// `withPreCache` is false. Channel and time caches are not returned (they stay as they were).
void writeScriptedEouEncoder(const std::filesystem::path& folder, solvane::StreamingChunkSize chunkSize,
                             int channels, bool withPreCache = true);

inline constexpr std::string_view eouToneBundleCommandOptions =
    "  --chunk 160|320|1280 write that chunk size's bundle into the folder (default: all three, each in\n"
    "                       its sub-folder 160ms, 320ms, 1280ms)\n"
    "  --wav <file.wav>     also write the tone speech with its trailing quiet and print its text\n";
void writeEouToneBundleCommand(const std::filesystem::path& folder,
                               const std::vector<std::string>& arguments);

} // namespace ondrel::test
