/*
 * Builds the toy Supertonic3 repository as a map from relative path to file content. The model
 * writers compile tiny MILModelBuilder graphs into a scoped temporary folder, and filesBelow reads
 * them back. supertonic3ToyFiles then adds the JSON files straight into the map. The same map
 * drives both writeSupertonic3ToyBundle, which writes it under a folder, and
 * publishSupertonic3ToyBundle, which puts it on a LocalHub. The command entry first turns an
 * optional duration scale into the options.
 */
#include "Support/Supertonic3ToyBundle.hpp"
#include "Support/FixtureFile.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Repo.hpp"
#include "Support/FixtureFamilies.hpp"
#include "Support/LocalHub.hpp"
#include "Support/MILModelBuilder.hpp"

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

namespace ondrel::test {

namespace fs = std::filesystem;
using Var = MILModelBuilder::Var;
using Dialect = MILModelBuilder::Dialect;

namespace {

// L is the fixed length of every text input; C is the latent channel count.
constexpr std::int64_t L = 128;
constexpr std::int64_t C = 144;
// Ranges for flexible inputs of shape [1, 1, -1] and [1, C, -1]; only the last axis is open, from
// 1 to -1.
const std::vector<std::pair<std::int64_t, std::int64_t>> anyLength{{1, 1}, {1, 1}, {1, -1}};
const std::vector<std::pair<std::int64_t, std::int64_t>> anyLatentLength{{1, 1}, {C, C}, {1, -1}};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The three-level nested data of `dims` (missing values dropped from the end), value i = value(i).
foundation::Json nested(const std::vector<std::int64_t>& dims, std::size_t count,
                        const std::function<float(std::size_t)>& value) {
    // Missing dims count as 0 and any past the third are ignored. Values fill in row-major order
    // and stop at count, leaving later rows short or empty. For example, dims {1, 2, 3} with count
    // 4 give [[[v0, v1, v2], [v3]]].
    foundation::Json data = foundation::Json::array();
    const std::int64_t a = dims.size() > 0 ? dims[0] : 0, b = dims.size() > 1 ? dims[1] : 0,
                       c = dims.size() > 2 ? dims[2] : 0;
    std::size_t i = 0;
    for (std::int64_t x = 0; x < a; ++x) {
        foundation::Json rows = foundation::Json::array();
        for (std::int64_t y = 0; y < b; ++y) {
            foundation::Json row = foundation::Json::array();
            for (std::int64_t z = 0; z < c && i < count; ++z)
                row.push_back(value(i++));
            rows.push_back(std::move(row));
        }
        data.push_back(std::move(rows));
    }
    return data;
}

std::size_t product(const std::vector<std::int64_t>& dims) {
    // An empty list gives 1.
    std::size_t p = 1;
    for (const auto d : dims)
        p *= static_cast<std::size_t>(d);
    return p;
}

void textInputs(MILModelBuilder& b) {
    // text_ids is declared but no op reads it.
    b.input("text_ids", "int32", {1, L});
}

void writeDurationPredictor(const fs::path& folder) {
    MILModelBuilder b;
    textInputs(b);
    const Var mask = b.input("text_mask", "fp32", {1, 1, L});
    const Var style = b.input("style_dp", "fp32", {1, 8, 16});
    // Summing the mask counts unmasked positions, which style_dp[0, 0, 0] then scales; 10 ones
    // with scale 0.02 give 0.2.
    const Var count = b.op("reduce_sum", "count",
                           {{"x", mask}, {"axes", b.ints({1, 2})}, {"keep_dims", b.b(false)}}, "fp32", {1});
    const Var first =
        b.op("slice_by_index", "first",
             {{"x", style}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    const Var scale = b.op("reshape", "scale", {{"x", first}, {"shape", b.ints({1})}}, "fp32", {1});
    b.output(b.op("mul", "duration", {{"x", count}, {"y", scale}}, "fp32", {1}));
    b.write(folder);
}

void writeTextEncoder(const fs::path& folder) {
    MILModelBuilder b;
    textInputs(b);
    const Var mask = b.input("text_mask", "fp32", {1, 1, L});
    b.input("style_ttl", "fp32", {1, 50, 256});
    // text_emb is text_mask unchanged; style_ttl is declared only.
    b.output(b.op("identity", "text_emb", {{"x", mask}}, "fp32", {1, 1, L}));
    b.write(folder);
}

enum class Weight { fp16, int8, int4 };

// P < 0: any latent length.
void writeVectorEstimator(const fs::path& folder, Weight weight, std::int64_t P) {
    MILModelBuilder b(weight == Weight::int4 ? Dialect::program13 : Dialect::program10);
    // p is -1 for any length, so the output shapes below leave the latent axis flexible; in that
    // case noisy_latent and latent_mask are flexible inputs with default length 1.
    const std::int64_t p = P < 0 ? -1 : P;
    if (P < 0) {
        b.flexibleInput("noisy_latent", "fp32", {1, C, -1}, anyLatentLength, {1, C, 1});
    } else {
        b.input("noisy_latent", "fp32", {1, C, P});
    }
    b.input("text_emb", "fp32", {1, 1, L});
    b.input("style_ttl", "fp32", {1, 50, 256});
    const Var mask = P < 0 ? b.flexibleInput("latent_mask", "fp32", {1, 1, -1}, anyLength, {1, 1, 1})
                           : b.input("latent_mask", "fp32", {1, 1, P});
    b.input("text_mask", "fp32", {1, 1, L});
    const Var step = b.input("current_step", "fp32", {1});
    b.input("total_step", "fp32", {1});

    // Each branch builds a [1, C, 1] weight equal to 1, so the output is latent_mask x
    // (current_step + 1) on every channel; noisy_latent never reaches it.
    const std::vector<float> ones(C, 1.0f);
    if (weight == Weight::fp16) {
        const Var w = b.constant("w", "fp16", {1, C, 1}, ones);
        // The fp16 path casts the mask and step to half precision, so every op and the output are
        // fp16.
        const Var mask16 = b.op("cast", "mask16", {{"x", mask}, {"dtype", b.s("fp16")}}, "fp16", {1, 1, p});
        const Var masked = b.op("mul", "masked", {{"x", mask16}, {"y", w}}, "fp16", {1, C, p});
        const Var step16 = b.op("cast", "step16", {{"x", step}, {"dtype", b.s("fp16")}}, "fp16", {1});
        const Var factor = b.op("add", "factor", {{"x", step16}, {"y", b.f(1.0f, "fp16")}}, "fp16", {1});
        b.output(b.op("mul", "denoised_latent", {{"x", masked}, {"y", factor}}, "fp16", {1, C, p}));
    } else {
        Var w;
        if (weight == Weight::int8) {
            // Dequantizes per channel on axis 1 as (2 - 0) x 0.5 = 1.
            const Var q = b.constant("q", "int8", {1, C, 1}, std::vector<float>(C, 2.0f));
            const Var scale = b.constant("scale", "fp32", {C}, std::vector<float>(C, 0.5f), true);
            const Var zero = b.constant("zero", "int8", {C}, std::vector<float>(C, 0.0f), true);
            w = b.op("constexpr_affine_dequantize", "w",
                     {{"quantized_data", q}, {"scale", scale}, {"zero_point", zero}, {"axis", b.i(1)}},
                     "fp32", {1, C, 1});
        } else {
            const Var q = b.constant("q", "int4", {1, C, 1}, std::vector<float>(C, 4.0f));
            // A single scale for the whole tensor: 4 x 0.25 = 1.
            const Var scale = b.constant("scale", "fp32", {1, 1, 1}, {0.25f}, true);
            w = b.op("constexpr_blockwise_shift_scale", "w", {{"data", q}, {"scale", scale}}, "fp32",
                     {1, C, 1});
        }
        const Var masked = b.op("mul", "masked", {{"x", mask}, {"y", w}}, "fp32", {1, C, p});
        // With current_step 4 the output is 5 where the mask is 1 and 0 where it is 0.
        const Var factor = b.op("add", "factor", {{"x", step}, {"y", b.f(1.0f)}}, "fp32", {1});
        b.output(b.op("mul", "denoised_latent", {{"x", masked}, {"y", factor}}, "fp32", {1, C, p}));
    }
    b.write(folder);
}

void writeVocoder(const fs::path& folder, int samplesPerFrame) {
    MILModelBuilder b;
    const Var latent = b.flexibleInput("latent", "fp32", {1, C, -1}, anyLatentLength, {1, C, 1});
    // Averages the channels to [1, 1, T], reverses time, and repeats each frame samplesPerFrame
    // times. For example, T = 2 with means m0, m1 and 3 samples per frame gives [m1, m1, m1, m0,
    // m0, m0].
    const Var mean =
        b.op("reduce_mean", "mean", {{"x", latent}, {"axes", b.ints({1})}, {"keep_dims", b.b(true)}}, "fp32",
             {1, 1, -1});
    const Var backwards =
        b.op("reverse", "backwards", {{"x", mean}, {"axes", b.ints({2})}}, "fp32", {1, 1, -1});
    const Var frames =
        b.op("reshape", "frames", {{"x", backwards}, {"shape", b.ints({1, -1, 1})}}, "fp32", {1, -1, 1});
    const Var tiled = b.op("tile", "tiled", {{"x", frames}, {"reps", b.ints({1, 1, samplesPerFrame})}},
                           "fp32", {1, -1, samplesPerFrame});
    b.output(b.op("reshape", "wav", {{"x", tiled}, {"shape", b.ints({1, -1})}}, "fp32", {1, -1}));
    b.write(folder);
}

// Keys are generic relative paths, so the map orders files by path.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).generic_string()] = readFile(entry.path());
    return files;
}

} // namespace

std::string supertonic3VoiceStyleJson(const Supertonic3ToyVoice& voice) {
    // With the default dims style_ttl holds 12,800 values, the last being 12.799; style_dp value 0
    // is durationScale.
    const auto ttlValue = [](std::size_t i) { return static_cast<float>(i) / 1000.0f; };
    const auto dpValue = [&](std::size_t i) {
        return i == 0 ? voice.durationScale : static_cast<float>(i) / 100.0f;
    };
    foundation::Json ttl{
        {"data", nested(voice.ttlDims, voice.ttlValueCount.value_or(product(voice.ttlDims)), ttlValue)},
        {"dims", voice.ttlDims}};
    foundation::Json dp{{"data", nested(voice.dpDims, product(voice.dpDims), dpValue)},
                        {"dims", voice.dpDims}};
    if (voice.withType) {
        ttl["type"] = "float32";
        dp["type"] = "float32";
    }
    return foundation::Json{{"style_ttl", ttl}, {"style_dp", dp}}.dump();
}

std::map<std::string, std::string> supertonic3ToyFiles(const Supertonic3ToyBundleOptions& options) {
    // The models are read back into the map while tmp is still in scope.
    foundation::ScopedTemporaryDirectory tmp("supertonic3-toy");
    const fs::path root = tmp.path();
    writeTextEncoder(root / "TextEncoder.mlmodelc");
    writeDurationPredictor(root / "DurationPredictor.mlmodelc");
    writeVocoder(root / "Vocoder.mlmodelc", options.vocoderSamplesPerFrame);
    writeVectorEstimator(root / "VectorEstimator.mlmodelc", Weight::fp16, -1);
    writeVectorEstimator(root / "VectorEstimatorVariants" / "VectorEstimator_int8.mlmodelc", Weight::int8,
                         -1);
    // One int4 estimator per bucket, each with a fixed latent length equal to that bucket.
    for (const int bucket : {128, 256, 512})
        writeVectorEstimator(root / "VectorEstimatorVariants" /
                                 ("VectorEstimator_L" + std::to_string(bucket) + "_int4.mlmodelc"),
                             Weight::int4, bucket);
    auto files = filesBelow(root);
    // The JSON files go into the map directly and are never written to tmp.
    files["tts.json"] =
        R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})";
    foundation::Json indexer = foundation::Json::array();
    for (std::size_t n = 0; n < supertonic3ToyIndexerSize; ++n)
        indexer.push_back(static_cast<std::int64_t>(n) + 1000);
    files["unicode_indexer.json"] = indexer.dump();
    files["voice_styles/M1.json"] = supertonic3VoiceStyleJson(options.voice);
    return files;
}

void writeSupertonic3ToyBundle(const fs::path& repoFolder, const Supertonic3ToyBundleOptions& options) {
    for (const auto& [relative, content] : supertonic3ToyFiles(options)) {
        const fs::path file = repoFolder / relative;
        // Parents are created per file, since the model folders nest.
        fs::create_directories(file.parent_path());
        writeFixtureFile(file, content);
    }
}

void publishSupertonic3ToyBundle(LocalHub& hub, const Supertonic3ToyBundleOptions& options) {
    // Files go at their plain relative paths, with no sub path in front.
    const std::string repo = solvane::remotePath(solvane::Repo::supertonic3);
    for (const auto& [relative, content] : supertonic3ToyFiles(options))
        hub.addFile(repo, relative, content);
}

void writeSupertonic3ToyBundleCommand(const fs::path& folder, const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    Supertonic3ToyBundleOptions options;
    // number() limits the value to 0 to 10. The extra test rejects 0 itself, and because it is
    // written as !(x > 0) it also rejects NaN.
    if (const auto scale = read.number("--duration-scale", 0.0, 10.0)) {
        if (!(*scale > 0.0)) throw FixtureUsageError("--duration-scale takes a positive number up to 10");
        options.voice.durationScale = static_cast<float>(*scale);
    }
    read.finish();
    const fs::path repo = folder / solvane::folderName(solvane::Repo::supertonic3);
    writeSupertonic3ToyBundle(repo, options);
    std::printf("wrote the toy Supertonic3 repository folder %s (voice M1: %g s per text position)\n",
                repo.string().c_str(), static_cast<double>(options.voice.durationScale));
}

} // namespace ondrel::test
