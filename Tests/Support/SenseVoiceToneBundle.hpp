// Tiny SenseVoice and Paraformer model folders in the real compiled format whose hand-built graphs turn
// tone speech into known text through the real runtime. Tests and benchmarks of both recognizers run on
// them; `make-tone-bundle --family sensevoice|paraformer` writes them from the command line.
//
// Tone speech: bursts of pure tones (tone k at utteranceToneFrequencies()[k], amplitude 0.3) on whole frames
// of 960 samples, over silence. Every frequency is a whole number of cycles per frame, so a frame holds one
// tone's energy and nothing in the other bands.
//
// How the graphs work:
// - Preprocessor (both families): "waveform" [1, N] (any N) -> "features" [1, N / 960, 560]. A `conv` with a
//   sine and a cosine kernel per tone (stride 960, scaled 2/960), squared, summed in pairs: channel k of a
//   frame is log(1 + energy of tone k), about 18.4 for a tone of amplitude 0.3 after the x32768 input scale,
//   0 in silence; channels 6 to 559 are 0.
// - SenseVoice encoder (one per precision, weights stored as fp16, int8 codes or fp32): "speech" [1, B, 560]
//   for B in 128, 256, 512, 1024, 1800, "speech_lengths", "language", "textnorm" [1] -> "ctc_logits"
//   [1, B + 4, V]. The first four frames are tags: "<|langL|>" for language L (0 to 15), "<|NEUTRAL|>",
//   "<|Speech|>", then "<|withitn|>" for text normalisation 15 and "<|woitn|>" for any other id below 16.
//   Frame 4 + t scores tone k's piece with channel k of feature frame t and the blank with 9, so a tone
//   frame reads as its piece and a silent one, or one past "speech_lengths", as the blank.
// - Paraformer encoder (fp16 and int8 files): "speech" [1, B, 560] for B in 128, 256, 512, "speech_lengths"
//   -> "enc_out" [1, B, 512], channel k of frame t = channel k of the features (0 past "speech_lengths").
// - Paraformer CIF alphas: "enc_out" [1, B, 512] -> "alphas" [1, B]: 0.25 for a frame whose loudest channel
//   is above 9, else 0. So a burst of four tone frames integrates to exactly one token.
// - Paraformer decoder (fp16 and int8 files): "enc" [1, 512, 512], "elen", "ac" [1, 128, 512], "tn" ->
//   "logits" [1, 128, V]: slot k scores tone j's piece with channel j of embedding k and the blank with 9;
//   slots from "tn" on score 0 everywhere, which reads as the blank.
// - "vocab.json": SenseVoice an array (0 "<unk>", 1 "<s>", 2 "</s>", the tags, then "▁do" ... "▁la");
//   Paraformer an object keyed by decimal ids (0 "<blank>", 1 "<s>", 2 "</s>", 3 + k the numeral k + 1).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

inline constexpr std::int64_t utteranceToneHop = 960; // samples per feature frame
inline constexpr int utteranceToneCount = 6;

// 500, 750, 1000, 1250, 1500 and 2000 Hz.
const std::vector<double>& utteranceToneFrequencies();

struct UtteranceToneSpeechOptions {
    std::vector<int> tones;
    int burstFrames = 4;
    int gapFrames = 3;
    int leadingFrames = 3;
    int trailingFrames = 3;
    float amplitude = 0.3f;
};

// 16 kHz samples: silence, then each tone for `burstFrames` frames with `gapFrames` of silence between.
std::vector<float> utteranceToneSpeech(const UtteranceToneSpeechOptions& options);

// The pieces of the tones, in tone order.
std::string senseVoiceTonePiece(int tone); // "▁do" ...
std::string paraformerTonePiece(int tone); // "一" ...
// The text each family gives for the tones.
std::string senseVoiceToneText(const std::vector<int>& tones);
std::string paraformerToneText(const std::vector<int>& tones);
// Vocabulary ids of the SenseVoice tag pieces and tone pieces.
std::int64_t senseVoiceLanguageTagId(int language);
std::int64_t senseVoiceToneId(int tone);

// The preprocessor as `<name>.mlmodelc` in the folder.
void writeToneFeaturePreprocessor(const std::filesystem::path& folder, const std::string& name);

// "SenseVoicePreprocessor.mlmodelc", the encoders of all three precisions and "vocab.json".
void writeSenseVoiceToneBundle(const std::filesystem::path& folder);

struct ParaformerToneBundleOptions {
    // The fp16 encoder only as "ParaformerEncoder.mlpackage" (uncompiled) instead of the compiled folder.
    bool fp16EncoderAsPackage = false;
};
// The preprocessor, both encoders, the CIF-alphas model, both decoders and "vocab.json".
void writeParaformerToneBundle(const std::filesystem::path& folder,
                               const ParaformerToneBundleOptions& options = {});

// The "sensevoice" and "paraformer" fixture families of `make-tone-bundle` (see FixtureFamilies).
inline constexpr std::string_view senseVoiceToneBundleCommandOptions =
    "  --wav <file.wav>     also write tone speech and print the text it transcribes to\n";
void writeSenseVoiceToneBundleCommand(const std::filesystem::path& folder,
                                      const std::vector<std::string>& arguments);
inline constexpr std::string_view paraformerToneBundleCommandOptions =
    "  --package-encoder    write the fp16 encoder only as an uncompiled ParaformerEncoder.mlpackage\n"
    "  --wav <file.wav>     also write tone speech and print the text it transcribes to\n";
void writeParaformerToneBundleCommand(const std::filesystem::path& folder,
                                      const std::vector<std::string>& arguments);

} // namespace ondrel::test
