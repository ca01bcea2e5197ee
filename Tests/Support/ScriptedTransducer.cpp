/*
 * Writes a toy transducer decoder and joint as compiled models whose outputs are table lookups,
 * not learned weights. The decoder turns the target token into a class number in channel 0 of its
 * projection, and it raises h by 1 on each run. The joint reads channel 0 of the encoder step as a
 * frame code and channel 0 of the decoder step as the class. It then gathers the scripted answer
 * from cell code * classes + class. Both models must be written from the same options, so that
 * decoderHidden, classes and the feature names agree between them.
 */
#include "Support/ScriptedTransducer.hpp"

#include "Support/MILModelBuilder.hpp"

namespace ondrel::test {

namespace {

using Builder = MILModelBuilder;
using Var = MILModelBuilder::Var;

// Channel 0 of a [1, n, 1] step as an int32 [1].
Var channelZero(Builder& b, const Var& step, const std::string& name) {
    // Takes element [0, 0, 0] and rounds it before the cast, so a value slightly off a whole
    // number still gives the nearest index.
    const Var sliced =
        b.op("slice_by_index", name + "_slice",
             {{"x", step}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    const Var flat = b.op("reshape", name + "_flat", {{"x", sliced}, {"shape", b.ints({1})}}, "fp32", {1});
    const Var rounded = b.op("round", name + "_round", {{"x", flat}}, "fp32", {1});
    return b.op("cast", name, {{"x", rounded}, {"dtype", b.s("int32")}}, "int32", {1});
}

} // namespace

void writeScriptedDecoder(const std::filesystem::path& folder, const ScriptedTransducerOptions& o) {
    Builder b;
    const std::int64_t layers = o.decoderLayers, hidden = o.decoderHidden;
    const Var targets = b.input(o.targets, "int32", {1, 1});
    b.input(o.targetLength, "int32", {1});
    const Var hIn = b.input(o.hIn, "fp32", {layers, 1, hidden});
    const Var cIn = b.input(o.cIn, "fp32", {layers, 1, hidden});

    // Has one slot for each id 0..maxTokenId, and ids without an entry keep class 0. .at throws
    // when tokenClass names an id above maxTokenId.
    std::vector<float> classOf(static_cast<std::size_t>(o.maxTokenId) + 1, 0.0f);
    for (const auto& [id, cls] : o.tokenClass)
        classOf.at(static_cast<std::size_t>(id)) = static_cast<float>(cls);
    const Var table = b.constant("class_of_token", "fp32", {o.maxTokenId + 1}, classOf);
    const Var cls = b.op("gather", "target_class", {{"x", table}, {"indices", targets}, {"axis", b.i(0)}},
                         "fp32", {1, 1});
    const Var cell =
        b.op("reshape", "class_cell", {{"x", cls}, {"shape", b.ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    // The remaining hidden - 1 channels are constant zeros, so only channel 0 carries information
    // to the joint.
    const Var zeros = b.constant("projection_rest", "fp32", {1, hidden - 1, 1},
                                 std::vector<float>(static_cast<std::size_t>(hidden - 1), 0.0f));
    b.output(b.op("concat", o.projection,
                  {{"values", Builder::list({cell, zeros})}, {"axis", b.i(1)}, {"interleave", b.b(false)}},
                  "fp32", {1, hidden, 1}));
    // Adds 1 to every element of h, so after n runs from a zero state each value is n. Tests can
    // read h to count decoder runs.
    b.output(b.op("add", o.hOut, {{"x", hIn}, {"y", b.f(1.0f)}}, "fp32", {layers, 1, hidden}));
    b.output(b.op("identity", o.cOut, {{"x", cIn}}, "fp32", {layers, 1, hidden}));
    b.write(folder);
}

void writeScriptedJoint(const std::filesystem::path& folder, const ScriptedTransducerOptions& o) {
    Builder b;
    const Var encoderStep = b.input(o.encoderStep, "fp32", {1, o.hiddenSize, 1});
    const Var decoderStep = b.input(o.decoderStep, "fp32", {1, o.decoderHidden, 1});
    const Var code = channelZero(b, encoderStep, "frame_code");
    const Var cls = channelZero(b, decoderStep, "last_class");
    // Flat cell index: with 4 classes, frame code 2 and class 3 read cell 2 * 4 + 3 = 11. This
    // matches the code-major order in which the tables below are filled.
    const Var scaled = b.op("mul", "code_rows", {{"x", code}, {"y", b.i(o.classes)}}, "int32", {1});
    const Var index = b.op("add", "cell_index", {{"x", scaled}, {"y", cls}}, "int32", {1});

    const std::int64_t cells = static_cast<std::int64_t>(o.frameCodes) * o.classes;
    const std::int64_t k = o.topK;
    std::vector<float> ids, probs, bins, topIds, topLogits;
    // Fills every (code, class) cell in row-major order. Pairs absent from `rows` take `fallback`,
    // so each table has exactly frameCodes * classes entries.
    for (int c = 0; c < o.frameCodes; ++c) {
        for (int l = 0; l < o.classes; ++l) {
            const auto found = o.rows.find({c, l});
            const ScriptedAnswer& a = found == o.rows.end() ? o.fallback : found->second;
            ids.push_back(static_cast<float>(a.tokenId));
            probs.push_back(a.probability);
            bins.push_back(static_cast<float>(a.durationBin));
            for (std::int64_t j = 0; j < k; ++j) {
                const auto u = static_cast<std::size_t>(j);
                // A short top-k list is padded, ids with the answer's own token and logits with
                // -100, so every cell has exactly K ids and K logits.
                topIds.push_back(static_cast<float>(u < a.topKIds.size() ? a.topKIds[u] : a.tokenId));
                topLogits.push_back(u < a.topKLogits.size() ? a.topKLogits[u] : -100.0f);
            }
        }
    }
    // Integer tables are passed as float values with dtype int32. The one gathered cell is
    // reshaped to the [1, 1, 1] output shape.
    const auto pick = [&](const std::string& name, const std::string& dtype,
                          const std::vector<float>& values) {
        const Var table = b.constant(name + "_table", dtype, {cells}, values);
        const Var got =
            b.op("gather", name + "_cell", {{"x", table}, {"indices", index}, {"axis", b.i(0)}}, dtype, {1});
        b.output(b.op("reshape", name, {{"x", got}, {"shape", b.ints({1, 1, 1})}}, dtype, {1, 1, 1}));
    };
    pick(o.tokenId, "int32", ids);
    pick(o.tokenProb, "fp32", probs);
    pick(o.duration, "int32", bins);
    // With topK 0 the joint has no top-k outputs at all, only token id, probability and duration.
    if (k > 0) {
        const auto pickRow = [&](const std::string& name, const std::string& dtype,
                                 const std::vector<float>& values) {
            // The table is [cells, K]; gathering row `index` gives [1, K], which is reshaped to
            // [1, 1, 1, K].
            const Var table = b.constant(name + "_table", dtype, {cells, k}, values);
            const Var got = b.op("gather", name + "_cell",
                                 {{"x", table}, {"indices", index}, {"axis", b.i(0)}}, dtype, {1, k});
            b.output(
                b.op("reshape", name, {{"x", got}, {"shape", b.ints({1, 1, 1, k})}}, dtype, {1, 1, 1, k}));
        };
        pickRow(o.topKIds, "int32", topIds);
        pickRow(o.topKLogits, "fp32", topLogits);
    }
    b.write(folder);
}

} // namespace ondrel::test
