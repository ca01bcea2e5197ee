// Tiny Parakeet TDT bundles of every model version, in the real compiled format, whose hand-built graphs
// transcribe tone speech (ToneSpeechWav.hpp) to a known text through the real runtime. Tests and
// benchmarks of the TDT loader, recognizer, decoder and long-audio paths run on them, and
// `make-tone-bundle --family tdt` writes them from the command line.
//
// How the graphs work (one 240,000-sample window, 187 frames of 1,280 samples, 8 tone bands):
// - Preprocessor: "audio_signal" [1, 240000] f32, "audio_length" [1] i32. One `conv` with a sine and a
//   cosine kernel per tone (1,280 samples, stride 1,280, scaled by 2/1280), squared, summed in pairs and
//   `log`ged: "mel" [1, 8, 187] is the log energy of each tone per frame (a tone of amplitude a gives
//   log(a^2), about -2.4 for 0.3; the noise floor about -18). "mel_length" [1] = ceil(audio_length / 1280)
//   (at most 187), computed with `floor_div`. For tdtCtc110m the preprocessor is also the encoder.
// - Encoder: "mel", "mel_length" -> "encoder" [1, H, 187] ([1, 187, H] time-major) and "encoder_length"
//   [1]; channel k < 8 carries tone k's log energy, the rest are 0 (H = 1024, or 512 for tdtCtc110m). The
//   int8 file dequantizes its weights with `constexpr_affine_dequantize`, the int4 file with 4-bit
//   `constexpr_lut_to_dense`; `encoderDepth` adds identity H x H layers, each a weight of its own stored the
//   same way, so that opening a deep encoder is real work.
// - Decoder: "targets" [1, 1] i32, "target_length" [1] i32, "h_in"/"c_in" [L, 1, 640] -> "decoder"
//   [1, 640, 1] = the one-hot of the target token's tone (zeros for the blank and unknown ids), "h_out"
//   [L, 1, 640] = that one-hot on every layer, "c_out" = "c_in" (L = decoderLayers of the version).
// - Joint: "encoder_step" [1, H, 1], "decoder_step" [1, 640, 1] -> "token_id", "token_prob", "duration"
//   (each [1, 1, 1]). Token scores = max(tone energy, -12) - 100 x (decoder one-hot of the tone) + a small
//   per-token offset; the blank scores -9. So silence gives the blank, a tone gives its token once (the
//   last token's tone is penalised), and the same token cannot be emitted twice in a row. "token_id" is
//   the winner's real id, "token_prob" its soft-max share, "duration" its bin. The v3 joint also gives
//   "top_k_ids" / "top_k_logits" [1, 1, 1, 4]; there tone 2's runner-up is a Cyrillic piece and tone 4's
//   token is an id of the English blocklist with a Latin runner-up (runner-ups score 1 below their tone).
// - Vocabulary with the version's real blank id: v2 and tdtCtc110m an array of 1,024 pieces, v3 an object
//   of 8,192, tdtJa an object of 3,072 in "vocab.json". Ids without a tone token hold filler pieces.
// - tdtCtc110m may add "CtcHead.mlmodelc": "encoder" [1, 512, 187] -> "ctc_logits" [1, 187, 1025], the
//   tone energies as the scores of their tokens' ids and -9 for the blank (id 1024), -1e4 elsewhere.
//
// So every burst of tone speech gives its token once, at the burst's first frame (blanks advance one frame;
// tokens advance 1 to 4 frames, within the 5-frame burst).
#pragma once

#include "Support/ToneSpeechWav.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

inline constexpr std::int64_t tdtToneWindowSamples = 240000;
inline constexpr std::int64_t tdtToneFrames = 187;
inline constexpr int tdtToneTopK = 4;

struct TdtToneToken {
    std::int64_t id;
    std::string piece; // as the vocabulary spells it (U+2581 marks a word start)
    int tone;          // the tone band it answers
    int durationBin;   // the joint's "duration" when it wins (bins 0..4 are 0..4 frames)
    bool runnerUp;     // scores 1 below its tone: never wins on its own, only after a language filter
};

// The tokens the joint can give for the version: one per tone in tone order, then v3's two runner-ups.
const std::vector<TdtToneToken>& tdtToneTokens(solvane::AsrModelVersion version);
// The token a tone gives.
const TdtToneToken& tdtToneToken(solvane::AsrModelVersion version, int tone);
// The ids and the text that the version's bundle gives for the bursts (pieces joined, U+2581 read as a
// space, trimmed).
std::vector<std::int64_t> tdtToneIds(solvane::AsrModelVersion version,
                                     const std::vector<ToneSpeechBurst>& bursts);
std::string tdtToneText(solvane::AsrModelVersion version, const std::vector<ToneSpeechBurst>& bursts);

struct TdtToneBundleOptions {
    solvane::AsrModelVersion version = solvane::AsrModelVersion::v3;
    bool int4 = false;      // v3: "EncoderInt4.mlmodelc" instead of "Encoder.mlmodelc"
    bool timeMajor = false; // encoder output [1, 187, H]
    int encoderDepth = 0;   // identity H x H layers added to the encoder (benchmarks)
    bool ctcHead = false;   // tdtCtc110m: also "CtcHead.mlmodelc"
    // The encoder also declares this Int32 [1] input (unused by its graph); empty: none.
    std::string extraEncoderInput{};
    // Pieces that replace the vocabulary's pieces of some tones' tokens (tone -> piece); the ids stay.
    std::map<int, std::string> tonePieces{};
};

// The table that reads both tone pairs of the CTC piece-tone bundle as "mary gold": tones 0 and 2 as
// "▁mary", tones 1 and 3 as "▁gold". So "▁mari" "gold" tones and "▁mary" "▁gold" tones transcribe alike.
std::map<int, std::string> tdtMaryGoldPieces();

// The names the bundle holds: the version's model folders (per the options) and its vocabulary file.
std::vector<std::string> tdtToneBundleFiles(const TdtToneBundleOptions& options);

// Writes the version's file set into `folder` (created if needed; other files there are left alone).
void writeTdtToneBundle(const std::filesystem::path& folder, const TdtToneBundleOptions& options = {});

// The "tdt" fixture family of `make-tone-bundle`: its options and its writer (see FixtureFamilies).
inline constexpr std::string_view tdtToneBundleCommandOptions =
    "  --version V          v2, v3 (the default), tdt-ctc-110m or tdt-ja; write into its repository folder\n"
    "  --int4               v3: write EncoderInt4.mlmodelc instead of Encoder.mlmodelc\n"
    "  --time-major         encoder output [1, 187, H] instead of [1, H, 187]\n"
    "  --encoder-depth N    add N identity H x H layers to the encoder (work for benchmarks)\n"
    "  --ctc-head           tdt-ctc-110m: also write CtcHead.mlmodelc\n"
    "  --mary-gold          read tones 0 and 2 as \"\u2581mary\", tones 1 and 3 as \"\u2581gold\" (the CTC bundle's pairs)\n"
    "  --wav <file.wav>     also write tone speech; print its text and the frame of each token\n"
    "  --seconds N          the length of --wav (default 6.4)\n";
void writeTdtToneBundleCommand(const std::filesystem::path& folder,
                               const std::vector<std::string>& arguments);

} // namespace ondrel::test
