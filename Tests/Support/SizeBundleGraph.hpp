// What the bundles of the published size (NemotronSizeBundle, TdtSizeBundle) share: seeded random constants, a
// graph writer whose weights take the bundle's weight form, and the FastConformer pieces both encoders are made
// of (8x depthwise-striding subsampling, the half-step feed-forward module) and the LSTM prediction network.
// Weights are seeded random numbers scaled to keep every activation finite; the bundles exist to measure
// speed and memory, never to transcribe.
#pragma once

#include "Support/MILModelBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

enum class SizeBundleWeights { fp32, fp16, int8 };

// Reads "fp32", "fp16" or "int8"; throws std::invalid_argument for anything else.
SizeBundleWeights parseSizeBundleWeights(std::string_view text);
const char* sizeBundleWeightsName(SizeBundleWeights weights);

// The bytes of the weight files below `folder` (every weights/weight.bin).
std::uintmax_t sizeBundleWeightBytes(const std::filesystem::path& folder);

namespace sizegraph {

// Writes a bundle's text file (metadata, vocabulary); throws std::runtime_error naming the file when it fails.
void writeText(const std::filesystem::path& file, const std::string& text);

using Builder = MILModelBuilder;
using Var = MILModelBuilder::Var;
using Shape = std::vector<std::int64_t>;

inline constexpr std::int64_t kModel = 1024;             // FastConformer width
inline constexpr std::int64_t kFeedForward = 4096;
inline constexpr std::int64_t kSubsamplingChannels = 256;

// Emits the graph of one model; every constant gets its own random stream (seed, model, constant number), so
// a tensor's values do not depend on which tensors were drawn before it.
class Writer {
  public:
    Writer(std::uint64_t seed, std::uint64_t model) : seed_(seed), model_(model) {}

    Builder b{Builder::Dialect::program10};

    std::string name(const std::string& base) { return base + "_" + std::to_string(counter_++); }
    std::vector<float> random(std::int64_t n, float bound);

    Var constant(const std::string& base, const Shape& shape, float bound);
    Var filled(const std::string& base, const Shape& shape, float value);
    // An [out, in] weight of variance gain^2/in in the weight form: fp32, fp16 constants widened by
    // `constexpr_cast`, or int8 codes with one scale per output channel (`constexpr_affine_dequantize`).
    Var weight(const std::string& base, std::int64_t out, std::int64_t in, SizeBundleWeights form,
               float gain = 1.0f);
    Var linear(const Var& x, std::int64_t out, SizeBundleWeights form, const std::string& base, float gain = 1.0f);

    Var unary(const std::string& op, const Var& x);
    Var binary(const std::string& op, const Var& x, const Var& y);
    Var scale(const Var& x, float factor);
    Var layerNorm(const Var& x);
    Var reshape(const Var& x, const Shape& shape);
    Var transpose(const Var& x, const Shape& perm);
    Var slice(const Var& x, const Shape& begin, const Shape& end);
    Var concat(const std::vector<Var>& parts, std::int64_t axis);
    // `pad` empty: "valid" padding; else custom (begin and end per spatial axis).
    Var conv(const Var& x, const Var& w, const Var& bias, std::int64_t out, const Shape& strides, const Shape& pad,
             std::int64_t groups, const Shape& outSpatial);

  private:
    std::uint64_t seed_, model_;
    int counter_ = 0;
};

// Frames after a kernel-3, stride-2, padding-1 convolution.
inline std::int64_t halved(std::int64_t n) { return (n - 1) / 2 + 1; }

// 8x subsampling of mel [1, bands, melFrames] (three stride-2 convolutions of 256 channels, the last two
// depthwise then pointwise) projected to [1, frames, 1024]; only the last `keep` frames are kept.
Var subsample(Writer& w, const Var& mel, std::int64_t bands, std::int64_t melFrames, std::int64_t keep,
              SizeBundleWeights form);

// x + 0.5 * FF(LN(x)), FF = linear 4096, silu, linear 1024.
Var feedForward(Writer& w, const Var& x, SizeBundleWeights form);

// Self-attention of `queries` [1, T, 1024] over `context` [1, S, 1024] (8 heads, and a relative-position term
// already projected: a converter folds the position projection of the constant position table into one constant
// per layer), projected back to [1, T, 1024] ("att_out").
Var selfAttention(Writer& w, const Var& queries, const Var& context, SizeBundleWeights form);

// The convolution module's gate: LN(x) through a linear to 2,048, the first half times the sigmoid of the second:
// [1, T, 1024].
Var gatedPointwise(Writer& w, const Var& x, SizeBundleWeights form);
// The convolution module after its depthwise convolution [1, 1024, T]: batch norm folded to a scale and a shift
// per channel, silu, back to time-major and the last pointwise linear: [1, T, 1024].
Var convolutionOutput(Writer& w, const Var& depthwise, SizeBundleWeights form);

// The prediction network: an embedding of `tokens` rows of `hidden`, then `layers` LSTM layers from
// hIn/cIn [layers, 1, hidden] whose recurrent weights take the weight form, as a converter quantising the whole
// model writes them. Returns the last layer's output [1, 1, hidden] and each layer's h and c
// [1, 1, hidden].
struct PredictionNetwork {
    Var out;
    std::vector<Var> h, c;
};
PredictionNetwork predictionNetwork(Writer& w, const Var& token, const Var& hIn, const Var& cIn,
                                    std::int64_t tokens, std::int64_t hidden, std::int64_t layers,
                                    SizeBundleWeights form);

} // namespace sizegraph
} // namespace ondrel::test
