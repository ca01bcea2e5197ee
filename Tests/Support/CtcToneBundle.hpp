// A tiny CTC model folder in the real compiled format for tests: the front end cuts its 240,000 samples into
// 1,500 frames of 160 samples, the encoder scores piece 0 ("▁mari") by a frame's mean sample and the blank
// (class 1) by its negation, so positive samples read as "mari" at their own frame and silence as blank.
// Options make the variants of the model contract (fp16 or one-dimensional audio, other output names, a
// rank-2 head).
#pragma once

#include "Support/ToneSpeechWav.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

inline constexpr std::int64_t kCtcToneFrames = 1500;
inline constexpr std::int64_t kCtcToneHop = 160;

struct CtcToneBundleOptions {
    std::string audioType = "fp32";
    bool audioTwoDimensional = true;
    std::string featuresName = "melspectrogram_features";
    std::string headName = "ctc_head_raw_output";
    bool rank2Head = false;
};

// "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "vocab.json" and "tokenizer.json" (a marker, "mari" and
// its letters).
void writeCtcToneBundle(const std::filesystem::path& folder, const CtcToneBundleOptions& options = {});

// A BPE tokenizer of four pieces that tells the term "Marigold" ("▁mari" 0, "gold" 1) from the phrase "mary
// gold" ("▁mary" 2, "▁gold" 3); every other piece is "<unk>" 4, and the CTC blank is class 5.
inline constexpr const char* kCtcPieceTokenizerJson = R"({"model": {"type": "BPE",
  "vocab": {"\u2581mari": 0, "gold": 1, "\u2581mary": 2, "\u2581gold": 3, "<unk>": 4},
  "merges": ["\u2581 m", "\u2581m a", "\u2581ma r", "\u2581mar i", "\u2581mar y", "g o", "go l", "gol d",
             "\u2581 gold"]}})";
inline constexpr std::int64_t kCtcPieceMari = 0, kCtcPieceGold = 1, kCtcPieceMary = 2,
                              kCtcPieceSpacedGold = 3, kCtcPieceUnknown = 4, kCtcPieceBlank = 5;

// The CTC piece-tone bundle: four tones read as the four pieces above, in the frames of the real models
// (1,280-sample frames, 188 of them for the 240,000-sample input).
// - "MelSpectrogram.mlmodelc": "audio" [1, 240000] f32 and "audio_length" [1] i32, the audio padded to 188
//   frames; a `conv` with a sine and a cosine kernel per tone, squared and summed in pairs and logged, gives
//   "melspectrogram_features" [1, 4, 188] (log energy per tone and frame: about -2.4 for a tone of 0.3,
//   below -15 in silence) and "mel_length" [1] = ceil(audio_length / 1280).
// - "AudioEncoder.mlmodelc": features, "mel_length" and "input_1" -> "ctc_head_raw_output" [1, 188, 6]:
//   three times tone k's log energy is the score of piece k, "<unk>" scores -60 and the blank -20, and every
//   frame at or past "mel_length" is left to the blank. So a tone burst reads as its piece and silence as
//   the blank, with any piece at least e^-30 below it.
// - "vocab.json" (the five pieces) and "tokenizer.json" (`kCtcPieceTokenizerJson`).
// Options make the variants of the model contract.
inline constexpr std::int64_t kCtcPieceFrames = 188;

struct CtcPieceToneBundleOptions {
    std::string audioType = "fp32";  // or "fp16"
    bool audioTwoDimensional = true; // else [240000]
    bool melLengthOutput = true;     // else the mel model returns the features only
    bool fourDimensionalFeatures =
        false; // [1, 1, 188, 4], with a "mel_length" of 10 that the caller must not use
    std::string headName = "ctc_head_raw_output";
    int headRank = 3; // 3: [1, 188, 6]; 4: [1, 6, 1, 188]; 2: [1, 1128]
};

void writeCtcPieceToneBundle(const std::filesystem::path& folder,
                             const CtcPieceToneBundleOptions& options = {});

// Tone speech of the pieces in order (tone k is piece k), in 400 ms bursts.
ToneSpeechWav ctcPieceToneSpeech(const std::vector<std::int64_t>& pieces, double seconds = 0.0);

// `make-tone-bundle FOLDER --family ctc [--wav FILE --say PIECES]`: the piece-tone bundle, and optionally
// tone speech of the given pieces (comma-separated ids 0-3, default "0,1").
inline constexpr std::string_view ctcToneBundleCommandOptions =
    "  --wav FILE       also write tone speech of the pieces, and print its greedy transcript\n"
    "  --say IDS        the pieces of the speech, comma-separated ids 0-3 (default 0,1: \"marigold\");\n"
    "                   4-7 are tones of no piece (other families' words, silence to these models)\n";
void writeCtcToneBundleCommand(const std::filesystem::path& folder,
                               const std::vector<std::string>& arguments);

// A CTC model pair whose every output row tells which chunk it came from: the mel model passes on the first
// sample and "audio_length", and the encoder scores class 0 with that sample and class 1 with the length
// (class 2 scores 0), so after the log-softmax a row's class 0 minus class 2 is the chunk's first sample and
// class 1 minus class 2 its length. Fed a ramp (sample i = i), each row names its chunk's range.
void writeCtcChunkProbeBundle(const std::filesystem::path& folder);

// `samples` of silence (-0.5) with a tone (+0.5) over each given frame.
std::vector<float> ctcToneSamples(std::size_t samples, const std::vector<std::int64_t>& frames);

} // namespace ondrel::test
