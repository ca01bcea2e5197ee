#include "Support/PocketTtsModels.hpp"

#include "Support/MILModelBuilder.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace ondrel::test {
namespace {

using Builder = MILModelBuilder;
using Var = MILModelBuilder::Var;
using Shape = std::vector<std::int64_t>;

const Shape kUnsplitCache{2, 1, 512, 16, 64};
const Shape kSplitCache{1, 512, 16, 64};

// Layers in the order their outputs are listed: not layer order, so nothing may rely on it.
std::vector<int> shuffledLayers(int layers) {
    std::vector<int> order;
    for (int i = layers - 1; i >= 0; i -= 2)
        order.push_back(i);
    for (int i = layers % 2 == 0 ? 0 : 1; i < layers; i += 2)
        order.push_back(i);
    return order;
}

Var scalar(Builder& b, const std::string& name, float value, const std::string& dtype = "fp32") {
    return b.constant(name, dtype, {1}, {value}, true);
}

} // namespace

std::filesystem::path writePocketTtsCondModel(const std::filesystem::path& folder,
                                              const PocketTtsCondModelOptions& options) {
    Builder b;
    const std::int64_t rows = options.stepRole ? 1 : 256;
    const Var conditioning = b.input("conditioning", "fp32", {1, rows, 1024});
    std::optional<Var> validLen;
    if (!options.stepRole) validLen = b.input("valid_len", "fp32", {1});
    std::vector<Var> caches, vCaches, positions;
    for (int i = 0; i < options.layers; ++i) {
        const auto n = std::to_string(i);
        if (options.split) {
            caches.push_back(b.input("k_cache" + n, "fp32", kSplitCache));
            vCaches.push_back(b.input("v_cache" + n, "fp32", kSplitCache));
        } else {
            caches.push_back(b.input("cache" + n, "fp32", kUnsplitCache));
        }
        positions.push_back(b.input("position" + n, "fp32", {1}));
    }
    const Shape cacheShape = options.split ? kSplitCache : kUnsplitCache;
    const Shape ones(cacheShape.size(), 1);
    const Var total =
        b.op("reduce_sum", "cond_sum",
             {{"x", conditioning}, {"axes", b.ints({0, 1, 2})}, {"keep_dims", b.b(true)}}, "fp32", {1, 1, 1});
    const Var sum = b.op("reshape", "cond_sum_wide", {{"x", total}, {"shape", b.ints(ones)}}, "fp32", ones);
    const Var advance = validLen ? *validLen : scalar(b, "one_row", 1.0f);

    std::vector<Var> newCaches(options.layers), newVCaches(options.layers), newPositions(options.layers);
    for (int i = 0; i < options.layers; ++i) {
        const auto n = std::to_string(i);
        const Var weight = scalar(b, "layer_weight" + n, static_cast<float>(i + 1));
        const Var gain = b.op("mul", "layer_gain" + n, {{"x", sum}, {"y", weight}}, "fp32", ones);
        const std::string cacheName =
            options.split ? "new_k_cache" + n : "new_cache_" + std::to_string(2 * i + 1) + "_add";
        newCaches[i] = b.op("add", cacheName, {{"x", caches[i]}, {"y", gain}}, "fp32", cacheShape);
        if (options.split)
            newVCaches[i] =
                b.op("sub", "new_v_cache" + n, {{"x", vCaches[i]}, {"y", gain}}, "fp32", cacheShape);
        const std::string positionName = options.split ? "new_position" + n : "var_" + std::to_string(8 + i);
        newPositions[i] = b.op("add", positionName, {{"x", positions[i]}, {"y", advance}}, "fp32", {1});
    }
    for (const int i : shuffledLayers(options.layers)) {
        b.output(newPositions[i]);
        b.output(newCaches[i]);
        if (options.split) b.output(newVCaches[i]);
    }
    return b.write(folder);
}

std::filesystem::path writePocketTtsFlowLMModel(const std::filesystem::path& folder,
                                                const PocketTtsFlowLMModelOptions& options) {
    Builder b;
    const auto& dtype = options.cacheDtype;
    const Var sequence = b.input("sequence", "fp32", {1, 1, 32});
    std::optional<Var> bos;
    if (!options.split) bos = b.input("bos_emb", "fp32", {1, 32});
    std::vector<Var> caches, vCaches, positions;
    for (int i = 0; i < options.layers; ++i) {
        const auto n = std::to_string(i);
        if (options.split) {
            caches.push_back(b.input("k_cache" + n, dtype, kSplitCache));
            vCaches.push_back(b.input("v_cache" + n, dtype, kSplitCache));
        } else {
            caches.push_back(b.input("cache" + n, dtype, kUnsplitCache));
        }
        positions.push_back(b.input("position" + n, "fp32", {1}));
    }
    const Shape cacheShape = options.split ? kSplitCache : kUnsplitCache;

    Var seq = sequence;
    if (bos) {
        const Var isNaN =
            b.op("not_equal", "sequence_is_nan", {{"x", sequence}, {"y", sequence}}, "bool", {1, 1, 32});
        const Var bos3 =
            b.op("reshape", "bos_row", {{"x", *bos}, {"shape", b.ints({1, 1, 32})}}, "fp32", {1, 1, 32});
        seq = b.op("select", "sequence_or_bos", {{"cond", isNaN}, {"a", bos3}, {"b", sequence}}, "fp32",
                   {1, 1, 32});
    }
    const Var tiled =
        b.op("tile", "sequence_tiled", {{"x", seq}, {"reps", b.ints({1, 1, 32})}}, "fp32", {1, 1, 1024});
    const Shape first(cacheShape.size(), 1);
    Var corner =
        b.op("slice_by_index", "cache_corner",
             {{"x", caches[0]}, {"begin", b.ints(Shape(cacheShape.size(), 0))}, {"end", b.ints(first)}},
             dtype, first);
    if (dtype != "fp32")
        corner = b.op("cast", "cache_corner_wide", {{"x", corner}, {"dtype", b.s("fp32")}}, "fp32", first);
    const Var corner3 =
        b.op("reshape", "cache_corner_row", {{"x", corner}, {"shape", b.ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    const std::string transformerName = options.split ? "transformer_out" : "var_77";
    const Var transformer =
        b.op("add", transformerName, {{"x", tiled}, {"y", corner3}}, "fp32", {1, 1, 1024});
    const Var offset = scalar(b, "eos_offset", options.eosOffset);
    const Var eosFlat = b.op("sub", "eos_flat", {{"x", positions[0]}, {"y", offset}}, "fp32", {1});
    const std::string eosName = options.split ? "is_eos" : "var_78";
    const Var eos =
        b.op("reshape", eosName, {{"x", eosFlat}, {"shape", b.ints({1, 1, 1})}}, "fp32", {1, 1, 1});

    const Var one = scalar(b, "one_step", 1.0f);
    std::vector<Var> newCaches(options.layers), newVCaches(options.layers), newPositions(options.layers);
    for (int i = 0; i < options.layers; ++i) {
        const auto n = std::to_string(i);
        const Var gain = scalar(b, "step_gain" + n, static_cast<float>(i + 1), dtype);
        const std::string cacheName =
            options.split ? "new_k_cache" + n : "new_cache_" + std::to_string(2 * i + 1) + "_add";
        newCaches[i] = b.op("add", cacheName, {{"x", caches[i]}, {"y", gain}}, dtype, cacheShape);
        if (options.split)
            newVCaches[i] =
                b.op("add", "new_v_cache" + n, {{"x", vCaches[i]}, {"y", gain}}, dtype, cacheShape);
        const std::string positionName = options.split ? "new_position" + n : "var_" + std::to_string(8 + i);
        newPositions[i] = b.op("add", positionName, {{"x", positions[i]}, {"y", one}}, "fp32", {1});
    }
    b.output(eos);
    for (const int i : shuffledLayers(options.layers)) {
        b.output(newCaches[i]);
        if (options.split) b.output(newVCaches[i]);
        b.output(newPositions[i]);
    }
    b.output(transformer);
    return b.write(folder);
}

std::filesystem::path writePocketTtsFlowDecoderModel(const std::filesystem::path& folder,
                                                     const std::string& outputName,
                                                     const std::string& outputDtype) {
    Builder b;
    const Var transformer = b.input("transformer_out", "fp32", {1, 1024});
    const Var noise = b.input("latent_init", "fp32", {1, 32});
    const Var head =
        b.op("slice_by_index", "transformer_head",
             {{"x", transformer}, {"begin", b.ints({0, 0})}, {"end", b.ints({1, 32})}}, "fp32", {1, 32});
    const bool narrow = outputDtype != "fp32";
    const Var latent =
        b.op("add", narrow ? "latent_wide" : outputName, {{"x", head}, {"y", noise}}, "fp32", {1, 32});
    b.output(
        narrow ? b.op("cast", outputName, {{"x", latent}, {"dtype", b.s(outputDtype)}}, outputDtype, {1, 32})
               : latent);
    return b.write(folder);
}

std::filesystem::path writePocketTtsMimiDecoderModel(const std::filesystem::path& folder,
                                                     const std::string& audioDtype) {
    Builder b;
    const Var latent = b.input("latent", "fp32", {1, 32});
    const Var upsample = b.input("upsample_partial", "fp32", {1, 0});
    const Var attn = b.input("attn0_cache", "fp32", {1, 4});
    const Var counter = b.input("conv0_prev", "fp32", {1, 2});
    const Var residual = b.input("res0_conv0_prev", "fp32", {1, 2});

    const Var repeated =
        b.op("tile", "latent_repeated", {{"x", latent}, {"reps", b.ints({1, 60})}}, "fp32", {1, 1920});
    const Var count =
        b.op("slice_by_index", "frame_count",
             {{"x", counter}, {"begin", b.ints({0, 0})}, {"end", b.ints({1, 1})}}, "fp32", {1, 1});
    const Var counted = b.op("add", "audio_counted", {{"x", repeated}, {"y", count}}, "fp32", {1, 1920});
    const bool narrow = audioDtype != "fp32";
    const Var audio3 = b.op("reshape", narrow ? "audio_wide" : "var_2210",
                            {{"x", counted}, {"shape", b.ints({1, 1, 1920})}}, "fp32", {1, 1, 1920});
    const Var audio = narrow ? b.op("cast", "var_2210", {{"x", audio3}, {"dtype", b.s(audioDtype)}},
                                    audioDtype, {1, 1, 1920})
                             : audio3;

    const Var nextCounter =
        b.op("add", "var_7", {{"x", counter}, {"y", scalar(b, "counter_step", 1.0f)}}, "fp32", {1, 2});
    const Var nextResidual =
        b.op("add", "var_12", {{"x", residual}, {"y", scalar(b, "residual_step", 10.0f)}}, "fp32", {1, 2});
    const Var nextUpsample = b.op("identity", "new_upsample_partial", {{"x", upsample}}, "fp32", {1, 0});
    b.output(nextResidual);
    b.output(audio);
    b.output(attn); // handed back unchanged, under its own name
    b.output(nextUpsample);
    b.output(nextCounter);
    return b.write(folder);
}

std::filesystem::path writePocketTtsMimiEncoderModel(const std::filesystem::path& folder,
                                                     const std::string& outputDtype) {
    Builder b;
    const Var audio = b.input("audio", "fp32", {1, 1, 240000});
    const Var frames = b.op("reshape", "audio_frames", {{"x", audio}, {"shape", b.ints({1, 125, 1920})}},
                            "fp32", {1, 125, 1920});
    const bool narrow = outputDtype != "fp32";
    const Var heads = b.op("slice_by_index", narrow ? "conditioning_wide" : "conditioning",
                           {{"x", frames}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 125, 1024})}},
                           "fp32", {1, 125, 1024});
    b.output(narrow ? b.op("cast", "conditioning", {{"x", heads}, {"dtype", b.s(outputDtype)}}, outputDtype,
                           {1, 125, 1024})
                    : heads);
    return b.write(folder);
}

} // namespace ondrel::test
