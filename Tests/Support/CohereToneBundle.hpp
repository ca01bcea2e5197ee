// A tiny Cohere Transcribe bundle in the real compiled format, whose tones read as pieces.
//
// - "cohere_encoder.mlmodelc": "input_features" [1, 128, 3500] fp32 and "feature_length" [1] i32 in,
//   "hidden_states" [1, 438, 8] out: channel k is the mel row of tone k, averaged over each 8 mel frames.
// - "cohere_decoder_cache_external_v2.mlmodelc" (static "attention_mask" [1, 1, 1, 108]) and
//   "cohere_decoder_cache_external.mlmodelc" ("attention_mask" [1, 1, 1, 1...108]): caches and masks fp16.
//   Each step writes a 1 at its "position_id" into "k_cache_0" (element [0, 0, position, 0]) and counts the
//   ones it is given back; count - 9 is the slot it reads, a slot being 8 encoder frames (640 ms). The logit
//   of tone k's piece is the slot's mean of channel k plus the slot's largest cross-attention mask value;
//   the end id 3 scores a fixed threshold, every other id -1000. So a slot whose tone stands out gives its
//   piece, and a silent slot or one wholly masked gives the end id; a decoder whose caches were not fed back
//   reads slot 0 at every step. The other caches pass through unchanged.
// - "vocab.json": control pieces, the word marker alone, the six tone words "▁do" ... "▁la" and the byte
//   pieces "<0xC3>" and "<0xA9>" ("é" together).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

inline constexpr int kCohereToneSlotSamples = 10240; // 640 ms
inline constexpr int kCohereTones = 8;

struct CohereTone {
    double hz;
    int pieceId;
    std::string piece;
};
// Tones 0 to 5 speak the words do re mi fa sol la; 6 and 7 the bytes C3 and A9.
const std::vector<CohereTone>& cohereTones();

void writeCohereToneBundle(const std::filesystem::path& folder);

// One slot per entry: the tone of that index, or a silent slot for -1, over a seeded noise floor.
std::vector<float> cohereToneSpeech(const std::vector<int>& slots, std::uint32_t seed = 1);
// The text the bundle gives for those slots when they end in a silent slot (tones 0 to 5 only).
std::string cohereToneText(const std::vector<int>& slots);

inline constexpr std::string_view cohereToneBundleCommandOptions =
    "  --wav FILE       also write three tone slots and a silence (\"do re mi\"), and print their text\n";
void writeCohereToneBundleCommand(const std::filesystem::path& folder,
                                  const std::vector<std::string>& arguments);

} // namespace ondrel::test
