// A Parakeet TDT v3 bundle of the published size: the same files, feature names and shapes as the real one, and
// models of the same architecture and parameter count, with seeded random weights (SizeBundleGraph.hpp). So it
// transcribes nothing meaningful; it exists to measure the batch recognizer's speed and memory.
//
// - Preprocessor: "audio_signal" [1, 240000] -> "mel" [1, 128, 1501] (a 512-point power spectrum of a 400-sample
//   Hann window every 160 samples as one convolution, 128 triangular mel filters, log, per-band normalisation
//   over the window), "mel_length" = audio_length / 160 + 1.
// - Encoder (a 0.6B FastConformer): 8x depthwise-striding subsampling of 256 channels to 188 frames of 1,024, then
//   24 conformer layers (half-step feed-forward of 4,096, self-attention with 8 heads and a relative-position
//   term, convolution module with a depthwise kernel of 9, half-step feed-forward, layer norm) over the whole
//   window: "encoder" [1, 1024, 188], "encoder_length". Its linear weights are fp32, fp16 or int8 with one scale
//   per output channel; the convolution and position constants stay fp32. Padded frames are not masked.
// - Decoder: an embedding of the 8,193 ids and a 2-layer LSTM of 640 ("targets", "h_in", "c_in" -> "decoder",
//   "h_out", "c_out").
// - Joint: encoder and decoder steps projected to 640, added, relu, a linear onto the 8,193 token scores (the
//   blank last, leading by a margin that most frames keep) and 5 duration scores; "token_id", "token_prob",
//   "duration" and the top 4 of "top_k_ids" / "top_k_logits" decided inside, as the shipped joint does.
// - The vocabulary of 8,192 filler pieces.
// A bundle of 24 layers is 0.6-2.4 GB: it is written on demand (`make-tone-bundle --family tdt-size`), never by
// unit tests, which use `layers`.
#pragma once

#include "Support/SizeBundleGraph.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

struct TdtSizeBundleOptions {
    SizeBundleWeights weights = SizeBundleWeights::int8;
    std::uint64_t seed = 1;
    int layers = 24;
};

// The widths of the decoder and the joint: the bundle's, or smaller ones for benchmarks that time the runtime's
// own work around the products (the same ops, inputs and outputs).
struct TdtStepWidths {
    std::int64_t hidden = 640;   // the LSTM's and the joint's
    std::int64_t tokens = 8192;  // ids without the blank, which is the next id
    std::int64_t encoder = 1024; // values in one of the encoder's frames
};
void writeTdtDecoder(const std::filesystem::path& folder, const TdtStepWidths& widths, SizeBundleWeights weights,
                     std::uint64_t seed = 1);
void writeTdtJoint(const std::filesystem::path& folder, const TdtStepWidths& widths, SizeBundleWeights weights,
                   std::uint64_t seed = 1);

// Writes the v3 file set (preprocessor, int8-named encoder, decoder, joint, vocabulary) into `folder`, which
// should be named after the v3 repository for the recognizer's loader. Throws std::invalid_argument for a layer
// count outside 1..24.
void writeTdtSizeBundle(const std::filesystem::path& folder, const TdtSizeBundleOptions& options = {});

// The "tdt-size" fixture family of `make-tone-bundle`: its options and its writer.
inline constexpr std::string_view tdtSizeBundleCommandOptions =
    "  --weights fp32|fp16|int8   how the encoder's linear weights are stored (default int8)\n"
    "  --seed N                   the seed of the random weights (default 1)\n"
    "  --layers N                 conformer layers, 1 to 24 (default 24, the published size)\n";
void writeTdtSizeBundleCommand(const std::filesystem::path& folder, const std::vector<std::string>& arguments);

} // namespace ondrel::test
