/*
 * Writes tiny compiled model folders through MILModelBuilder, one writer per PocketTTS model. Each
 * writer declares its inputs, chains builder ops whose results are simple functions of those
 * inputs, lists the outputs and writes the folder. The cache-carrying models share the two cache
 * shapes and raiseFirstRow, which changes only row 0 of a cache. They also list per-layer outputs
 * in the order shuffledLayers gives, not in layer order. The stateful model declares the same
 * named states inside each of its two functions, so "prefill" writes what "generate" later reads.
 */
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

// The unsplit cache puts a leading axis of 2 (its two halves) ahead of the split shape. In both
// shapes the 512-row axis is third from the last, which raiseFirstRow and the bound probe index
// from the end.
const Shape kUnsplitCache{2, 1, 512, 16, 64};
const Shape kSplitCache{1, 512, 16, 64};

// Layers in the order their outputs are listed: not layer order, so nothing may rely on it.
std::vector<int> shuffledLayers(int layers) {
    std::vector<int> order;
    // Indices at odd distance from the last go first, counting down; the rest follow, counting up,
    // so each index appears exactly once. Six layers give 5, 3, 1, 0, 2, 4; five give 4, 2, 0, 1,
    // 3; zero layers give an empty list.
    for (int i = layers - 1; i >= 0; i -= 2)
        order.push_back(i);
    for (int i = layers % 2 == 0 ? 0 : 1; i < layers; i += 2)
        order.push_back(i);
    return order;
}

// A one-element constant of shape {1}, which broadcasts against any tensor it is combined with.
Var scalar(Builder& b, const std::string& name, float value, const std::string& dtype = "fp32") {
    return b.constant(name, dtype, {1}, {value}, true);
}

// The cache with `gain` added to (op "add") or taken from (op "sub") its first row only, row 0 of the row axis
// (the third from the last), in both halves of an unsplit cache: one row written per call, as the real models
// write theirs, so element 0 still sums every gain while the other rows pass through unchanged.
Var raiseFirstRow(Builder& b, const std::string& outName, const std::string& op, const Var& cache, const Var& gain,
                  const Shape& cacheShape, const std::string& dtype) {
    // The row window spans every axis but the row axis: unsplit {2, 1, 512, 16, 64} gives {2, 1,
    // 1, 16, 64}, which is row 0 of both halves (2048 values); split gives {1, 1, 16, 64}.
    Shape rowShape = cacheShape;
    rowShape[rowShape.size() - 3] = 1;
    const Shape origin(cacheShape.size(), 0);
    const Var row = b.op("slice_by_index", outName + "_row",
                         {{"x", cache}, {"begin", b.ints(origin)}, {"end", b.ints(rowShape)}}, dtype, rowShape);
    // The gain broadcasts over the row: it is shaped as all 1s of the cache's rank in the
    // conditioning model and {1} in the flow-LM step.
    const Var raised = b.op(op, outName + "_raised", {{"x", row}, {"y", gain}}, dtype, rowShape);
    // Writing the changed row back over the same zero-origin window leaves every other row of the
    // input cache as it was.
    return b.op("slice_update", outName,
                {{"x", cache}, {"update", raised}, {"begin", b.ints(origin)}, {"end", b.ints(rowShape)}}, dtype,
                cacheShape);
}

} // namespace

std::filesystem::path writePocketTtsCondModel(const std::filesystem::path& folder,
                                              const PocketTtsCondModelOptions& options) {
    Builder b;
    // The step role feeds one conditioning row per call. Otherwise the model takes a 256-row
    // window whose used length arrives in "valid_len".
    const std::int64_t rows = options.stepRole ? 1 : 256;
    const Var conditioning = b.input("conditioning", "fp32", {1, rows, 1024});
    std::optional<Var> validLen;
    if (!options.stepRole) validLen = b.input("valid_len", "fp32", {1});
    std::vector<Var> caches, vCaches, positions;
    // Inputs are declared per layer: the cache (or its key and value halves), then that layer's
    // position.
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
    // All conditioning values are summed into a single number of shape {1, 1, 1}. The reshape that
    // follows gives it the cache's rank in 1s, so it broadcasts onto a cache row.
    const Var total =
        b.op("reduce_sum", "cond_sum",
             {{"x", conditioning}, {"axes", b.ints({0, 1, 2})}, {"keep_dims", b.b(true)}}, "fp32", {1, 1, 1});
    const Var sum = b.op("reshape", "cond_sum_wide", {{"x", total}, {"shape", b.ints(ones)}}, "fp32", ones);
    // Every position moves by the rows fed: "valid_len" for a prefill, a constant 1 for the step
    // role.
    const Var advance = validLen ? *validLen : scalar(b, "one_row", 1.0f);
    // Bounded rows: a zero row written at the last row of the call, position + rows - 1, into layer 0's
    // cache, as the real models insert their rows; past row 511 the runtime's slice_update fails. Its result
    // reaches an output (times zero), so the op runs.
    std::optional<Var> boundProbe;
    if (options.boundRows) {
        const auto rank = static_cast<std::int64_t>(cacheShape.size());
        // The row axis is 2 for the rank-5 unsplit cache and 1 for the rank-4 split cache.
        const std::int64_t rowAxis = rank - 3;
        const Var end = b.op("add", "bound_end", {{"x", positions[0]}, {"y", advance}}, "fp32", {1});
        const Var last =
            b.op("sub", "bound_last", {{"x", end}, {"y", scalar(b, "bound_one", 1.0f)}}, "fp32", {1});
        const Var lastRow =
            b.op("cast", "bound_last_row", {{"x", last}, {"dtype", b.s("int32")}}, "int32", {1});
        // The begin index has one entry per axis: zeros before the row axis, the last row, then
        // zeros for the two trailing axes. For example, split with position 500 and valid_len 12
        // gives last 511 and begin {0, 511, 0, 0}.
        const Var before = b.constant("bound_before", "int32", {rowAxis}, std::vector<float>(rowAxis, 0.0f));
        const Var after = b.constant("bound_after", "int32", {2}, {0.0f, 0.0f});
        const Var begin =
            b.op("concat", "bound_begin",
                 {{"values", Builder::list({before, lastRow, after})}, {"axis", b.i(0)}}, "int32", {rank});
        // The stop index is begin plus 1 on the row axis only, e.g. {0, 512, 0, 0}. End_mask marks
        // every other axis as full length, so their zero stops do not empty the slice. With
        // valid_len 13 the row would be 512, one past the cache.
        std::vector<float> step(static_cast<std::size_t>(rank), 0.0f);
        step[static_cast<std::size_t>(rowAxis)] = 1.0f;
        const Var stop =
            b.op("add", "bound_stop", {{"x", begin}, {"y", b.constant("bound_step", "int32", {rank}, step)}},
                 "int32", {rank});
        Shape rowShape = cacheShape;
        rowShape[static_cast<std::size_t>(rowAxis)] = 1;
        // The zero row's element count is the product of the row shape: 1024 for split, 2048 for
        // unsplit.
        std::int64_t rowValues = 1;
        for (const auto d : rowShape)
            rowValues *= d;
        const Var zeroRow = b.constant("bound_row", "fp32", rowShape,
                                       std::vector<float>(static_cast<std::size_t>(rowValues), 0.0f));
        std::vector<bool> endMask(static_cast<std::size_t>(rank), true);
        endMask[static_cast<std::size_t>(rowAxis)] = false;
        const Var checked = b.op("slice_update", "bound_checked",
                                 {{"x", caches[0]},
                                  {"update", zeroRow},
                                  {"begin", begin},
                                  {"end", stop},
                                  {"end_mask", b.bools(endMask)}},
                                 "fp32", cacheShape);
        // Reads element 0 of the slice_update result. Times zero it is always 0, but it still
        // depends on the bounded write.
        const Var corner =
            b.op("slice_by_index", "bound_corner",
                 {{"x", checked}, {"begin", b.ints(Shape(cacheShape.size(), 0))}, {"end", b.ints(ones)}},
                 "fp32", ones);
        const Var flat =
            b.op("reshape", "bound_corner_flat", {{"x", corner}, {"shape", b.ints({1})}}, "fp32", {1});
        boundProbe =
            b.op("mul", "bound_probe", {{"x", flat}, {"y", scalar(b, "bound_zero", 0.0f)}}, "fp32", {1});
    }

    std::vector<Var> newCaches(options.layers), newVCaches(options.layers), newPositions(options.layers);
    for (int i = 0; i < options.layers; ++i) {
        const auto n = std::to_string(i);
        // Layer i gains the conditioning sum times i + 1. For example, with sum s, layer 2's first
        // row gains 3s.
        const Var weight = scalar(b, "layer_weight" + n, static_cast<float>(i + 1));
        const Var gain = b.op("mul", "layer_gain" + n, {{"x", sum}, {"y", weight}}, "fp32", ones);
        // Unsplit names follow the generated pattern: layer 0 gives "new_cache_1_add" and position
        // "var_8", layer 2 gives "new_cache_5_add" and "var_10".
        const std::string cacheName =
            options.split ? "new_k_cache" + n : "new_cache_" + std::to_string(2 * i + 1) + "_add";
        newCaches[i] = raiseFirstRow(b, cacheName, "add", caches[i], gain, cacheShape, "fp32");
        // In the split form the value cache loses the same gain the key cache takes.
        if (options.split)
            newVCaches[i] = raiseFirstRow(b, "new_v_cache" + n, "sub", vCaches[i], gain, cacheShape, "fp32");
        const std::string positionName = options.split ? "new_position" + n : "var_" + std::to_string(8 + i);
        // Only layer 0's position carries the probe. Adding its zero leaves the value unchanged
        // but makes the output depend on the bounded slice_update.
        if (i == 0 && boundProbe) {
            const Var moved =
                b.op("add", "bound_position", {{"x", positions[i]}, {"y", advance}}, "fp32", {1});
            newPositions[i] = b.op("add", positionName, {{"x", moved}, {"y", *boundProbe}}, "fp32", {1});
        } else {
            newPositions[i] = b.op("add", positionName, {{"x", positions[i]}, {"y", advance}}, "fp32", {1});
        }
    }
    // Per layer, the outputs are position, cache, then value cache, with layers taken in shuffled
    // order.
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
    // The cache dtype covers the cache inputs, the gain constants and the cache outputs. Sequence,
    // positions and the transformer output stay fp32.
    const auto& dtype = options.cacheDtype;
    const Var sequence = b.input("sequence", "fp32", {1, 1, 32});
    std::optional<Var> bos;
    // "bos_emb" exists only in the unsplit form. The split form uses the sequence as given.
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
        // x != x holds only for NaN elements. The select then takes the "bos_emb" element there
        // element by element, so a partly NaN sequence mixes both.
        const Var isNaN =
            b.op("not_equal", "sequence_is_nan", {{"x", sequence}, {"y", sequence}}, "bool", {1, 1, 32});
        const Var bos3 =
            b.op("reshape", "bos_row", {{"x", *bos}, {"shape", b.ints({1, 1, 32})}}, "fp32", {1, 1, 32});
        seq = b.op("select", "sequence_or_bos", {{"cond", isNaN}, {"a", bos3}, {"b", sequence}}, "fp32",
                   {1, 1, 32});
    }
    // Thirty-two copies of the 32 sequence values fill the 1024-wide transformer row.
    const Var tiled =
        b.op("tile", "sequence_tiled", {{"x", seq}, {"reps", b.ints({1, 1, 32})}}, "fp32", {1, 1, 1024});
    const Shape first(cacheShape.size(), 1);
    // Element 0 of layer 0's cache (the first half's row 0 when unsplit) is widened to fp32 if the
    // cache is narrower, so it can be added to the fp32 tiled row.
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
    // EOS is position0 minus the offset. With the default offset 10, position 7 gives -3 and
    // position 10 gives 0.
    const Var eosFlat = b.op("sub", "eos_flat", {{"x", positions[0]}, {"y", offset}}, "fp32", {1});
    const std::string eosName = options.split ? "is_eos" : "var_78";
    const Var eos =
        b.op("reshape", eosName, {{"x", eosFlat}, {"shape", b.ints({1, 1, 1})}}, "fp32", {1, 1, 1});

    const Var one = scalar(b, "one_step", 1.0f);
    std::vector<Var> newCaches(options.layers), newVCaches(options.layers), newPositions(options.layers);
    for (int i = 0; i < options.layers; ++i) {
        const auto n = std::to_string(i);
        // The gain constant is made in the cache dtype so the add stays in that dtype. Unlike the
        // conditioning model, both split halves gain here.
        const Var gain = scalar(b, "step_gain" + n, static_cast<float>(i + 1), dtype);
        const std::string cacheName =
            options.split ? "new_k_cache" + n : "new_cache_" + std::to_string(2 * i + 1) + "_add";
        newCaches[i] = raiseFirstRow(b, cacheName, "add", caches[i], gain, cacheShape, dtype);
        if (options.split)
            newVCaches[i] = raiseFirstRow(b, "new_v_cache" + n, "add", vCaches[i], gain, cacheShape, dtype);
        const std::string positionName = options.split ? "new_position" + n : "var_" + std::to_string(8 + i);
        newPositions[i] = b.op("add", positionName, {{"x", positions[i]}, {"y", one}}, "fp32", {1});
    }
    // The output order is EOS first, then per shuffled layer the cache, value cache and position,
    // and the transformer output last.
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
    // Keeps the first 32 of the 1024 transformer values.
    const Var head =
        b.op("slice_by_index", "transformer_head",
             {{"x", transformer}, {"begin", b.ints({0, 0})}, {"end", b.ints({1, 32})}}, "fp32", {1, 32});
    const bool narrow = outputDtype != "fp32";
    // When a narrower output is asked for, the add takes an interim name and the cast carries
    // outputName. Either way the feature is named outputName in the requested dtype.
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
    // A zero-width tensor, passed back through identity so an output of that name and shape
    // exists.
    const Var upsample = b.input("upsample_partial", "fp32", {1, 0});
    const Var attn = b.input("attn0_cache", "fp32", {1, 4});
    const Var counter = b.input("conv0_prev", "fp32", {1, 2});
    const Var residual = b.input("res0_conv0_prev", "fp32", {1, 2});

    // Thirty-two latent values repeated 60 times make 1920 samples.
    const Var repeated =
        b.op("tile", "latent_repeated", {{"x", latent}, {"reps", b.ints({1, 60})}}, "fp32", {1, 1920});
    // Only element 0 of "conv0_prev" is added. The pack's initial {100, 0} makes the first call's
    // audio equal the latent plus 100.
    const Var count =
        b.op("slice_by_index", "frame_count",
             {{"x", counter}, {"begin", b.ints({0, 0})}, {"end", b.ints({1, 1})}}, "fp32", {1, 1});
    const Var counted = b.op("add", "audio_counted", {{"x", repeated}, {"y", count}}, "fp32", {1, 1920});
    const bool narrow = audioDtype != "fp32";
    // When the audio dtype is narrower, the cast takes the name "var_2210"; otherwise the reshape
    // does.
    const Var audio3 = b.op("reshape", narrow ? "audio_wide" : "var_2210",
                            {{"x", counted}, {"shape", b.ints({1, 1, 1920})}}, "fp32", {1, 1, 1920});
    const Var audio = narrow ? b.op("cast", "var_2210", {{"x", audio3}, {"dtype", b.s(audioDtype)}},
                                    audioDtype, {1, 1, 1920})
                             : audio3;

    // Both counter elements advance by 1 per call; the residual state advances by 10.
    const Var nextCounter =
        b.op("add", "var_7", {{"x", counter}, {"y", scalar(b, "counter_step", 1.0f)}}, "fp32", {1, 2});
    const Var nextResidual =
        b.op("add", "var_12", {{"x", residual}, {"y", scalar(b, "residual_step", 10.0f)}}, "fp32", {1, 2});
    const Var nextUpsample = b.op("identity", "new_upsample_partial", {{"x", upsample}}, "fp32", {1, 0});
    // Outputs are listed in this fixed order, with "attn0_cache" returned as the input itself.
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
    // 240000 samples reshape into 125 frames of 1920 (125 × 1920 = 240000).
    const Var audio = b.input("audio", "fp32", {1, 1, 240000});
    const Var frames = b.op("reshape", "audio_frames", {{"x", audio}, {"shape", b.ints({1, 125, 1920})}},
                            "fp32", {1, 125, 1920});
    const bool narrow = outputDtype != "fp32";
    // Keeps the first 1024 samples of each frame. When narrower, the cast carries the name
    // "conditioning".
    const Var heads = b.op("slice_by_index", narrow ? "conditioning_wide" : "conditioning",
                           {{"x", frames}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 125, 1024})}},
                           "fp32", {1, 125, 1024});
    b.output(narrow ? b.op("cast", "conditioning", {{"x", heads}, {"dtype", b.s(outputDtype)}}, outputDtype,
                           {1, 125, 1024})
                    : heads);
    return b.write(folder);
}

std::filesystem::path writePocketTtsStateModel(const std::filesystem::path& folder,
                                               const PocketTtsStateModelOptions& options) {
    // Built in the program13 dialect. Each function begun with beginFunction declares its own
    // inputs and the shared states.
    Builder b(Builder::Dialect::program13);
    const auto& dtype = options.stateDtype;
    const Shape rowMaskShape{1, 512, 1, 1};
    // The row indices 0 to 511, compared against position inside each function.
    std::vector<float> rowNumbers(512);
    for (int r = 0; r < 512; ++r)
        rowNumbers[static_cast<std::size_t>(r)] = static_cast<float>(r);
    // Both functions call this so they declare the same states by name. Only states[0]
    // ("k_cache0") and states[1] ("v_cache0") are read or written.
    const auto declareStates = [&] {
        std::vector<Var> states;
        for (int i = 0; i < options.layers; ++i) {
            states.push_back(b.state("k_cache" + std::to_string(i), dtype, kSplitCache));
            states.push_back(b.state("v_cache" + std::to_string(i), dtype, kSplitCache));
        }
        return states; // k0, v0, k1, v1, ...
    };

    b.beginFunction("prefill");
    {
        const Var conditioning = b.input("conditioning", "fp32", {1, 256, 1024});
        const Var validLen = b.input("valid_len", "fp32", {1});
        const Var position = b.input("position", "fp32", {1});
        const auto states = declareStates();
        // Cache row r takes window row r - position when that row is one of the valid ones.
        const Var rows = b.constant("rows", "fp32", {512}, rowNumbers);
        // Row r is taken when 0 <= r - position < valid_len. For example, position 100 and
        // valid_len 3 take rows 100, 101 and 102 from window rows 0, 1 and 2.
        const Var local = b.op("sub", "window_row", {{"x", rows}, {"y", position}}, "fp32", {512});
        const Var started =
            b.op("greater_equal", "row_started", {{"x", local}, {"y", b.f(0)}}, "bool", {512});
        const Var valid = b.op("less", "row_valid", {{"x", local}, {"y", validLen}}, "bool", {512});
        const Var taken = b.op("logical_and", "row_taken", {{"x", started}, {"y", valid}}, "bool", {512});
        const Var takenWide = b.op("reshape", "row_taken_wide",
                                   {{"x", taken}, {"shape", b.ints(rowMaskShape)}}, "bool", rowMaskShape);
        // Clipping keeps every gather index inside the 256 window rows. Untaken rows gather a
        // clamped row that the select below discards.
        const Var clipped = b.op("clip", "window_row_clipped",
                                 {{"x", local}, {"alpha", b.f(0)}, {"beta", b.f(255)}}, "fp32", {512});
        const Var index =
            b.op("cast", "window_index", {{"x", clipped}, {"dtype", b.s("int32")}}, "int32", {512});
        const Var flat = b.op("reshape", "window_rows", {{"x", conditioning}, {"shape", b.ints({256, 1024})}},
                              "fp32", {256, 1024});
        // Gathering gives one 1024-value window row per cache row. Since 1024 = 16 × 64, this
        // reshapes to the split cache shape.
        const Var gathered = b.op("gather", "gathered_rows",
                                  {{"x", flat}, {"indices", index}, {"axis", b.i(0)}}, "fp32", {512, 1024});
        const Var keys = b.op("reshape", "gathered_keys", {{"x", gathered}, {"shape", b.ints(kSplitCache)}},
                              "fp32", kSplitCache);
        const Var values = b.op("mul", "gathered_values", {{"x", keys}, {"y", b.f(2)}}, "fp32", kSplitCache);
        const Var oldK = b.op("read_state", "old_k", {{"input", states[0]}}, dtype, kSplitCache);
        const Var oldV = b.op("read_state", "old_v", {{"input", states[1]}}, dtype, kSplitCache);
        // Untaken rows keep what the state held before the call.
        const Var newK =
            b.op("select", "new_k", {{"cond", takenWide}, {"a", keys}, {"b", oldK}}, "fp32", kSplitCache);
        const Var newV =
            b.op("select", "new_v", {{"cond", takenWide}, {"a", values}, {"b", oldV}}, "fp32", kSplitCache);
        b.call("write_state", {{"data", newK}, {"input", states[0]}});
        b.call("write_state", {{"data", newV}, {"input", states[1]}});
        // Either position + valid_len as "new_position", or valid_len alone as "rows_fed".
        const std::string positionName = options.newPosition ? "new_position" : "rows_fed";
        b.output(options.newPosition
                     ? b.op("add", positionName, {{"x", position}, {"y", validLen}}, "fp32", {1})
                     : b.op("identity", positionName, {{"x", validLen}}, "fp32", {1}));
    }

    b.beginFunction("generate");
    {
        const Var sequence = b.input("sequence", "fp32", {1, 1, 32});
        const Var noise = b.input("latent_init", "fp32", {1, 32});
        const Var position = b.input("position", "fp32", {1});
        const auto states = declareStates();
        // The key state is read before the write at the end of this function. The latent therefore
        // sees row 0 as it was at the start of the call; at position 0, this call's write shows up
        // only in the next call's latent.
        const Var oldK = b.op("read_state", "old_k", {{"input", states[0]}}, dtype, kSplitCache);
        // The first 32 values of row 0 are the first 32 of its first 16-by-64 head.
        Var head = b.op("slice_by_index", "row0_head",
                        {{"x", oldK}, {"begin", b.ints({0, 0, 0, 0})}, {"end", b.ints({1, 1, 1, 32})}}, dtype,
                        {1, 1, 1, 32});
        if (dtype != "fp32")
            head =
                b.op("cast", "row0_head_wide", {{"x", head}, {"dtype", b.s("fp32")}}, "fp32", {1, 1, 1, 32});
        const Var head2 =
            b.op("reshape", "row0_values", {{"x", head}, {"shape", b.ints({1, 32})}}, "fp32", {1, 32});
        const Var seq2 =
            b.op("reshape", "sequence_row", {{"x", sequence}, {"shape", b.ints({1, 32})}}, "fp32", {1, 32});
        const Var partial = b.op("add", "latent_partial", {{"x", seq2}, {"y", noise}}, "fp32", {1, 32});
        const bool narrow = options.latentDtype != "fp32";
        // When narrower, the cast carries "latent_final"; otherwise the add does.
        const Var latent = b.op("add", narrow ? "latent_wide" : "latent_final",
                                {{"x", partial}, {"y", head2}}, "fp32", {1, 32});
        b.output(narrow ? b.op("cast", "latent_final", {{"x", latent}, {"dtype", b.s(options.latentDtype)}},
                               options.latentDtype, {1, 32})
                        : latent);
        // Either "is_eos" = position - eosOffset, or the position passed through as
        // "step_position".
        if (options.isEos) {
            const Var offset = scalar(b, "eos_offset", options.eosOffset);
            b.output(b.op("sub", "is_eos", {{"x", position}, {"y", offset}}, "fp32", {1}));
        } else {
            b.output(b.op("identity", "step_position", {{"x", position}}, "fp32", {1}));
        }

        // "sequence" into the first 32 values of row `position`.
        const Var rows = b.constant("rows", "fp32", {512}, rowNumbers);
        // Exact equality means a fractional position, or one of 512 or more, matches no row, so
        // nothing is written.
        const Var atRow = b.op("equal", "row_is_position", {{"x", rows}, {"y", position}}, "bool", {512});
        const Var atRowWide = b.op("reshape", "row_is_position_wide",
                                   {{"x", atRow}, {"shape", b.ints(rowMaskShape)}}, "bool", rowMaskShape);
        // The first 32 of the flattened 16 × 64 values are set to 1, which marks the first 32
        // values of head 0.
        std::vector<float> leading(1024, 0.0f);
        std::fill(leading.begin(), leading.begin() + 32, 1.0f);
        const Var leadingMask = b.constant("leading_values", "fp32", {1, 1, 16, 64}, leading);
        const Var leadingBool = b.op("cast", "leading_values_bool",
                                     {{"x", leadingMask}, {"dtype", b.s("bool")}}, "bool", {1, 1, 16, 64});
        // The {1, 512, 1, 1} row mask and the {1, 1, 16, 64} value mask broadcast together to the
        // full cache shape.
        const Var cond =
            b.op("logical_and", "write_mask", {{"x", atRowWide}, {"y", leadingBool}}, "bool", kSplitCache);
        // 32 sequence values plus 992 zeros make one 1024-value cache row.
        const Var zeros = b.constant("row_tail", "fp32", {1, 992}, std::vector<float>(992, 0.0f));
        const Var padded =
            b.op("concat", "sequence_padded", {{"values", Builder::list({seq2, zeros})}, {"axis", b.i(1)}},
                 "fp32", {1, 1024});
        const Var row = b.op("reshape", "sequence_as_row", {{"x", padded}, {"shape", b.ints({1, 1, 16, 64})}},
                             "fp32", {1, 1, 16, 64});
        // The padded row broadcasts across all 512 rows. The mask limits the write to the position
        // row's first 32 values.
        const Var newK =
            b.op("select", "new_k", {{"cond", cond}, {"a", row}, {"b", oldK}}, "fp32", kSplitCache);
        b.call("write_state", {{"data", newK}, {"input", states[0]}});
    }
    return b.write(folder);
}

} // namespace ondrel::test
