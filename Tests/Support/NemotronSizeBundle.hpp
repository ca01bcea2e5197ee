// An English streaming Nemotron bundle of the published size: the same files, feature names and shapes as
// the real one, and an encoder of the same architecture and parameter count (8x convolutional subsampling
// over the pre-encode frames, 24 cache-aware conformer layers of width 1,024 with 8 heads, feed-forward
// 4,096 and a depthwise convolution of kernel 9), a 2-layer LSTM decoder of 640 and a joint network onto
// 1,024 tokens and the blank. Its weights are seeded random numbers scaled to keep every activation finite
// over any number of chunks, so it transcribes nothing meaningful: it exists to measure speed and memory.
//
// The encoder's linear weights are stored as fp32, as fp16 constants widened by `constexpr_cast`, or as int8
// with one scale per output channel (`constexpr_affine_dequantize`), as a converter writes them, and so are the
// decoder's LSTM weights and the joint's; the small convolution and positional constants stay fp32. A bundle of 24 layers is 0.6-2.4 GB: it is
// written on demand (`make-tone-bundle --family nemotron-size`), never by unit tests, which use `layers`.
#pragma once

#include "Support/SizeBundleGraph.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

struct NemotronSizeBundleOptions {
    SizeBundleWeights weights = SizeBundleWeights::int8;
    int chunkMs = 560; // 560 or 1120
    std::uint64_t seed = 1;
    int layers = 24;
    // The multilingual bundle instead: 13,087 tokens (the last ones language tags), a prompt id input, an
    // attention cache of 56 frames, "encoder_proj" beside "encoded", the encoder at encoder.mlmodelc.
    bool multilingual = false;
};

// Writes metadata.json, tokenizer.json, encoder/encoder_int8.mlmodelc (multilingual: encoder.mlmodelc),
// decoder.mlmodelc and joint.mlmodelc into `folder` (created if needed). Throws std::invalid_argument for a
// chunk length other than 560 or 1120 ms or a layer count outside 1..24.
void writeNemotronSizeBundle(const std::filesystem::path& folder,
                             const NemotronSizeBundleOptions& options = {});

// The bytes of the weight files the bundle holds (every weights/weight.bin below `folder`).
std::uintmax_t nemotronSizeBundleWeightBytes(const std::filesystem::path& folder);

// The "nemotron-size" and "nemotron-multilingual-size" fixture families of `make-tone-bundle`: their options
// and their writers.
inline constexpr std::string_view nemotronSizeBundleCommandOptions =
    "  --weights fp32|fp16|int8   how the encoder's linear weights are stored (default int8)\n"
    "  --chunk-ms 560|1120        the chunk length (default 560)\n"
    "  --seed N                   the seed of the random weights (default 1)\n"
    "  --layers N                 conformer layers, 1 to 24 (default 24, the published size)\n";
void writeNemotronSizeBundleCommand(const std::filesystem::path& folder,
                                    const std::vector<std::string>& arguments);
void writeNemotronMultilingualSizeBundleCommand(const std::filesystem::path& folder,
                                                const std::vector<std::string>& arguments);

} // namespace ondrel::test
