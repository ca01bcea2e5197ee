// A tiny English streaming Nemotron model bundle whose graphs are built by hand so that pure tones
// "speak" words: each word of `toneWords()` is one tone, and a WAV of tone bursts transcribes to the
// words through the real runtime and the real recognizer pipeline. Tests, benchmarks, `make run` and
// `make-tone-bundle` use it wherever a real model bundle is not at hand.
//
// How the graphs work (560 ms chunks of 56 mel frames, 128 mel bands, 7 encoder frames per chunk):
// - encoder: drops the 9 carried-over mel frames, averages each band over 8 mel frames (one 80 ms
//   encoder frame) and keeps, per channel k, the band nearest to the tone of token k; its three
//   streaming caches pass through unchanged.
// - decoder: "decoder_out" is the embedding of the last token: -100 on that token's channel, so a
//   token cannot follow itself; the recurrent state passes through.
// - joint: logits = encoder channel + decoder channel per token; the blank scores a fixed -5, which
//   wins in silence (log-mel about -16.6) and loses to any tone from amplitude 0.04 to full scale.
// So every burst of a new tone emits its word once, at the first 80 ms frame of the burst, and the
// same word twice in a row cannot be spoken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

struct ToneWord {
    std::int32_t tokenId;
    std::string word;   // as transcribed, without the word-boundary marker
    double frequencyHz; // an exact FFT bin of the 512-point mel transform
};

// The vocabulary's words: do re mi fa sol la ti (token ids 1 to 7; 0 is "<unk>", 8 the blank).
const std::vector<ToneWord>& toneWords();

struct ToneBundleOptions {
    bool fusedDecoderJoint = false;   // also write decoder_joint.mlmodelc
    bool includePreprocessor = false; // also write preprocessor.mlmodelc (unused; the hub's file set has it)
    bool float16Outputs = false;      // declare every float output fp16 instead of fp32
};

// Writes the bundle into `folder` (created if needed): metadata.json, tokenizer.json,
// encoder/encoder_int8.mlmodelc, decoder.mlmodelc, joint.mlmodelc and the optional models.
void writeToneBundle(const std::filesystem::path& folder, const ToneBundleOptions& options = {});

// Geometry of the bundle, for tests that reason about chunks and frames.
inline constexpr std::int64_t toneBundleChunkSamples = 8960; // 560 ms
inline constexpr std::int64_t toneBundleEncoderFramesPerChunk = 7;
inline constexpr std::int32_t toneBundleBlankId = 8;

struct ToneBurst {
    std::string word;
    double startSeconds;
    double endSeconds;
};

struct ToneSpeech {
    std::vector<float> samples; // 16 kHz mono
    std::vector<ToneBurst> bursts;
};

struct ToneSpeechTiming {
    double leadingSilence = 0.32;
    double burst = 0.40;
    double gap = 0.24;
    double trailingSilence = 0.32;
    float amplitude = 0.3f;
};

// Tone bursts that the bundle transcribes to `text` (words separated by spaces). Every burst starts
// on an 80 ms encoder frame when the timing's lengths are multiples of 80 ms. Throws
// std::invalid_argument for a word outside `toneWords()` or a word repeated right after itself.
ToneSpeech synthesizeToneSpeech(std::string_view text, const ToneSpeechTiming& timing = {});

// The "english" fixture family of `make-tone-bundle`: its options and its writer (see FixtureFamilies).
inline constexpr std::string_view toneBundleCommandOptions =
    "  --fused              also write decoder_joint.mlmodelc (the fused decoding path)\n"
    "  --fp16               declare the models' float outputs fp16\n"
    "  --with-preprocessor  also write preprocessor.mlmodelc, as the model hub's file set has it\n"
    "  --wav <file.wav>     also write 16 kHz mono tone bursts that the bundle transcribes to --text\n"
    "  --text \"do re mi\"    the words of --wav (the default; a word may not follow itself)\n";
void writeToneBundleCommand(const std::filesystem::path& folder, const std::vector<std::string>& arguments);

} // namespace ondrel::test
