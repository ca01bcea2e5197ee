/*
 * Builds a StyleTTS2 repository of tiny models whose outputs follow from their inputs by
 * construction. Each write helper assembles one model with MILModelBuilder and writes it under the
 * repository folder. writeStyleTts2ToyRepository writes the eight default models plus BERT and
 * sampler pairs for buckets 64, 128 and 256; the variant flags reach only the BERT, F0 source and
 * upsampler writers. writeStyleTts2ToyModelsRoot also writes the Kokoro folder with the lexicon
 * and letter-copy G2P. publishStyleTts2Repository copies a written folder onto a LocalHub.
 */
#include "Support/StyleTts2ToyBundle.hpp"
#include "Support/FixtureFile.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/G2PToneModels.hpp"
#include "Support/LocalHub.hpp"
#include "Support/MILModelBuilder.hpp"

#include "Solvane/Repo.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ondrel::test {
namespace {

namespace fs = std::filesystem;
using Var = MILModelBuilder::Var;

// Width of the style vector from the reference encoder and the sampler; half is the 128-wide slice
// the later models take as s or ref.
constexpr std::int64_t styleDim = 256;
constexpr std::int64_t half = 128;

// A [1, -1, ...] input whose second dimension varies.
Var flexible(MILModelBuilder& b, const std::string& name, const std::string& dtype,
             std::vector<std::int64_t> shape, int axis) {
    // Every axis gets a (min, max) range and a default. The chosen axis gets range {1, -1},
    // default 1 and shape -1, and the others are pinned to their size. For example, shape {1, 1,
    // 80, 1} with axis 3 gives shape {1, 1, 80, -1}, ranges {1,1},{1,1},{80,80},{1,-1} and
    // defaults {1, 1, 80, 1}.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::vector<std::int64_t> defaults;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (static_cast<int>(i) == axis) {
            ranges.push_back({1, -1});
            defaults.push_back(1);
            shape[i] = -1;
        } else {
            ranges.push_back({shape[i], shape[i]});
            defaults.push_back(shape[i]);
        }
    }
    return b.flexibleInput(name, dtype, shape, ranges, defaults);
}

// The op is always named tokens_f, and each builder here calls this at most once; length only sets
// the declared shape, -1 for a flexible axis.
Var tokensAsFloat(MILModelBuilder& b, const Var& tokens, std::int64_t length) {
    return b.op("cast", "tokens_f", {{"x", tokens}, {"dtype", b.s("fp32")}}, "fp32", {1, length});
}

// [1, C, length] = x[1, length] + offsets[c].
Var channelsPlus(MILModelBuilder& b, const std::string& name, const Var& row, std::int64_t length,
                 const std::vector<float>& offsets) {
    // Broadcast adds a [1, 1, length] copy of the row to the [1, C, 1] offsets, so channel c is
    // row + offsets[c]. For example, row [5, 7] with offsets {0, 100} gives [5, 7] and [105, 107].
    const auto channels = static_cast<std::int64_t>(offsets.size());
    const Var column =
        b.op("expand_dims", name + "_row", {{"x", row}, {"axes", b.ints({1})}}, "fp32", {1, 1, length});
    const Var offset = b.constant(name + "_offsets", "fp32", {1, channels, 1}, offsets, true);
    return b.op("add", name, {{"x", column}, {"y", offset}}, "fp32", {1, channels, length});
}

void writeTextEncoder(const fs::path& folder) {
    MILModelBuilder b;
    const Var tokens = flexible(b, "tokens", "int32", {1, 1}, 1);
    // input_lengths and text_mask feed nothing, so t_en depends on the tokens alone: channel 0 is
    // the token and channel 1 is the token + 1.
    b.input("input_lengths", "int32", {1});
    flexible(b, "text_mask", "fp32", {1, 1}, 1);
    b.output(channelsPlus(b, "t_en", tokensAsFloat(b, tokens, -1), -1, {0, 1}));
    b.write(folder / "text_encoder_fp16.mlmodelc");
}

void writeBert(const fs::path& file, std::int64_t T, bool oneOutput, bool wrongStates) {
    MILModelBuilder b;
    const Var tokens = b.input("tokens", "int32", {1, T});
    const Var mask = b.input("attention_mask", "int32", {1, T});
    const Var row = tokensAsFloat(b, tokens, T);
    const Var maskF = b.op("cast", "mask_f", {{"x", mask}, {"dtype", b.s("fp32")}}, "fp32", {1, T});
    // The states see the tokens through the mask, so a mask that hides a real token changes its duration.
    const Var masked = b.op("mul", "masked_tokens", {{"x", row}, {"y", maskF}}, "fp32", {1, T});
    const Var column =
        b.op("expand_dims", "bert_col", {{"x", row}, {"axes", b.ints({2})}}, "fp32", {1, T, 1});
    // bert_dur ignores the mask, so token 4 becomes the row [4, 4, 4].
    b.output(b.op("tile", "bert_dur", {{"x", column}, {"reps", b.ints({1, 1, 3})}}, "fp32", {1, T, 3}));
    if (!oneOutput) {
        if (wrongStates) {
            // Here d_en is the first 57 tokens repeated over 512 channels, [1, 512, 57] instead of
            // [1, 2, T]. The slice needs T of at least 57, which the t64 bucket meets.
            const Var head =
                b.op("slice_by_index", "head",
                     {{"x", row}, {"begin", b.ints({0, 0})}, {"end", b.ints({1, 57})}}, "fp32", {1, 57});
            const Var wide =
                b.op("expand_dims", "head_col", {{"x", head}, {"axes", b.ints({1})}}, "fp32", {1, 1, 57});
            b.output(
                b.op("tile", "d_en", {{"x", wide}, {"reps", b.ints({1, 512, 1})}}, "fp32", {1, 512, 57}));
        } else {
            // Channel 0 is token x mask and channel 1 adds 100, so a masked-out position reads 0
            // and 100.
            b.output(channelsPlus(b, "d_en", masked, T, {0, 100}));
        }
    }
    b.write(file);
}

void writeRefEncoder(const fs::path& folder) {
    MILModelBuilder b;
    const Var mel = flexible(b, "mel", "fp32", {1, 1, 80, 1}, 3);
    // One mean over all 80 bins and all frames, which tile then copies into all 256 style values.
    const Var mean = b.op("reduce_mean", "mel_mean",
                          {{"x", mel}, {"axes", b.ints({2, 3})}, {"keep_dims", b.b(false)}}, "fp32", {1, 1});
    b.output(b.op("tile", "style", {{"x", mean}, {"reps", b.ints({1, styleDim})}}, "fp32", {1, styleDim}));
    b.write(folder / "ref_encoder_fp16.mlmodelc");
}

void writeSampler(const fs::path& file, std::int64_t T) {
    MILModelBuilder b;
    const Var noise = b.input("noise_init", "fp32", {1, 1, styleDim});
    // noises_aux and embedding are unused, so s_pred is noise_init flattened to [1, 256] plus
    // features.
    b.input("noises_aux", "fp32", {4, 1, 1, styleDim});
    b.input("embedding", "fp32", {1, T, 3});
    const Var features = b.input("features", "fp32", {1, styleDim});
    const Var flat = b.op("reshape", "noise_flat", {{"x", noise}, {"shape", b.ints({1, styleDim})}}, "fp32",
                          {1, styleDim});
    b.output(b.op("add", "s_pred", {{"x", flat}, {"y", features}}, "fp32", {1, styleDim}));
    b.write(file);
}

void writeDurationPredictor(const fs::path& folder) {
    MILModelBuilder b;
    const Var dEn = flexible(b, "d_en", "fp32", {1, 2, 1}, 2);
    b.input("s", "fp32", {1, half});
    flexible(b, "text_mask", "fp32", {1, 1}, 1);
    b.output(b.op("transpose", "d", {{"x", dEn}, {"perm", b.ints({0, 2, 1})}}, "fp32", {1, -1, 2}));
    // end_mask on the last axis runs the slice to the end of the flexible length, keeping channel
    // 0 at every position whatever N is.
    const Var token = b.op("slice_by_index", "token",
                           {{"x", dEn},
                            {"begin", b.ints({0, 0, 0})},
                            {"end", b.ints({1, 1, 0})},
                            {"end_mask", b.bools({false, false, true})}},
                           "fp32", {1, 1, -1});
    const Var column =
        b.op("transpose", "token_col", {{"x", token}, {"perm", b.ints({0, 2, 1})}}, "fp32", {1, -1, 1});
    const Var rest = b.op("mod", "token_mod", {{"x", column}, {"y", b.f(3.0f)}}, "fp32", {1, -1, 1});
    const Var steps = b.constant("steps", "fp32", {1, 1, 4}, {-0.5f, 0.5f, 1.5f, 2.5f}, true);
    // Positive for the first (token mod 3) + 1 of the four logits, far from zero for the others.
    const Var margin = b.op("sub", "margin", {{"x", rest}, {"y", steps}}, "fp32", {1, -1, 4});
    // Scaling by 40 keeps every logit at least 20 away from zero. Token 5 gives rest 2, margins
    // 2.5, 1.5, 0.5, -0.5 and logits 100, 60, 20, -20, whose sigmoids round to 1, 1, 1, 0. That is
    // 3 frames, as styleTts2ToyFrames(5) gives.
    b.output(b.op("mul", "logits", {{"x", margin}, {"y", b.f(40.0f)}}, "fp32", {1, -1, 4}));
    b.write(folder / "duration_predictor_fp16.mlmodelc");
}

// Takes channel c of a [1, C, L] tensor as a [1, L] row. End c + 1 keeps one channel, and end_mask
// lets L stay flexible.
Var channel(MILModelBuilder& b, const std::string& name, const Var& x, std::int64_t c) {
    const Var slice = b.op("slice_by_index", name + "_3d",
                           {{"x", x},
                            {"begin", b.ints({0, c, 0})},
                            {"end", b.ints({1, c + 1, 0})},
                            {"end_mask", b.bools({false, false, true})}},
                           "fp32", {1, 1, -1});
    return b.op("reshape", name, {{"x", slice}, {"shape", b.ints({1, -1})}}, "fp32", {1, -1});
}

void writeF0nHarSource(const fs::path& folder, bool twoOutputs) {
    MILModelBuilder b;
    const Var en = flexible(b, "en", "fp32", {1, 2, 1}, 2);
    const Var s = b.input("s", "fp32", {1, half});
    b.output(channel(b, "f0", en, 0));
    b.output(channel(b, "n", en, 1));
    if (!twoOutputs) b.output(b.op("identity", "source_har", {{"x", s}}, "fp32", {1, half}));
    b.write(folder / "fused_f0n_har_source.mlmodelc");
}

void writeDecoderPre(const fs::path& folder) {
    MILModelBuilder b;
    const Var asr = flexible(b, "asr", "fp32", {1, 2, 1}, 2);
    // f0_pred, n_pred and ref are unused; only channel 0 of asr reaches x_pre.
    flexible(b, "f0_pred", "fp32", {1, 1}, 1);
    flexible(b, "n_pred", "fp32", {1, 1}, 1);
    b.input("ref", "fp32", {1, half});
    const Var first = channel(b, "asr0", asr, 0);
    // Expanding to [1, F, 1], tiling to [1, F, 2] and flattening to [1, 1, 2F] doubles each frame
    // in place, so [a, b] becomes [a, a, b, b]. The last tile then copies that row into all 512
    // channels.
    const Var column =
        b.op("expand_dims", "asr0_col", {{"x", first}, {"axes", b.ints({2})}}, "fp32", {1, -1, 1});
    const Var twice =
        b.op("tile", "asr0_twice", {{"x", column}, {"reps", b.ints({1, 1, 2})}}, "fp32", {1, -1, 2});
    const Var row =
        b.op("reshape", "asr0_row", {{"x", twice}, {"shape", b.ints({1, 1, -1})}}, "fp32", {1, 1, -1});
    b.output(b.op("tile", "x_pre", {{"x", row}, {"reps", b.ints({1, 512, 1})}}, "fp32", {1, 512, -1}));
    b.write(folder / "decoder_pre_fp16.mlmodelc");
}

void writeDecoderUpsample(const fs::path& folder, bool shortAudio) {
    MILModelBuilder b;
    const Var xPre = flexible(b, "x_pre", "fp32", {1, 512, 1}, 2);
    const Var ref = b.input("ref", "fp32", {1, half});
    const Var har = flexible(b, "har_source", "fp32", {1, 1, 1}, 2);
    // Each of the 2F values becomes a row tiled 150 wide and then flattened, so value j fills
    // samples 150j to 150j + 149. Each frame, already doubled upstream, therefore spans 300
    // samples.
    const Var first = channel(b, "x0", xPre, 0); // [1, 2F]
    const Var column = b.op("reshape", "x0_col", {{"x", first}, {"shape", b.ints({-1, 1})}}, "fp32", {-1, 1});
    const Var spread =
        b.op("tile", "x0_spread", {{"x", column}, {"reps", b.ints({1, 150})}}, "fp32", {-1, 150});
    const Var samples =
        b.op("reshape", "samples", {{"x", spread}, {"shape", b.ints({1, -1})}}, "fp32", {1, -1});
    // ref[0, 0] + har[0, 0, 0] forms a [1, 1] offset added to every sample; frame value 4 with
    // ref[0] 0.5 and har[0] 0.25 gives samples of 4.75.
    const Var ref0 = b.op("slice_by_index", "ref0",
                          {{"x", ref}, {"begin", b.ints({0, 0})}, {"end", b.ints({1, 1})}}, "fp32", {1, 1});
    const Var har0 =
        b.op("slice_by_index", "har0", {{"x", har}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 1, 1})}},
             "fp32", {1, 1, 1});
    const Var har0Flat =
        b.op("reshape", "har0_flat", {{"x", har0}, {"shape", b.ints({1, 1})}}, "fp32", {1, 1});
    const Var offset = b.op("add", "offset", {{"x", ref0}, {"y", har0Flat}}, "fp32", {1, 1});
    const Var audio = b.op("add", "audio", {{"x", samples}, {"y", offset}}, "fp32", {1, -1});
    // Keeps samples 0 to 49, fewer than one frame's 300.
    if (shortAudio) {
        b.output(b.op("slice_by_index", "audio_head",
                      {{"x", audio}, {"begin", b.ints({0, 0})}, {"end", b.ints({1, 50})}}, "fp32", {1, 50}));
    } else {
        b.output(audio);
    }
    b.write(folder / "decoder_upsample_fp16.mlmodelc");
}

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    ondrel::test::writeFixtureFile(file, text);
}

} // namespace

void writeStyleTts2ToyRepository(const fs::path& repoFolder, StyleTts2ToyVariant variant) {
    fs::create_directories(repoFolder);
    // oneOutput applies to the default BERT and every bucket BERT, while the wrong-states flag
    // reaches only the t64 bucket.
    const bool oneOutput = variant == StyleTts2ToyVariant::bertOneOutput;
    writeTextEncoder(repoFolder);
    // The default BERT and sampler take 57 tokens; the loop below writes the same pair as
    // bert_fp16_t64.mlmodelc and the matching sampler file, and likewise for 128 and 256.
    writeBert(repoFolder / "bert_fp16.mlmodelc", 57, oneOutput, false);
    writeRefEncoder(repoFolder);
    writeSampler(repoFolder / "fused_diffusion_sampler_fp16.mlmodelc", 57);
    writeDurationPredictor(repoFolder);
    writeF0nHarSource(repoFolder, variant == StyleTts2ToyVariant::f0TwoOutputs);
    writeDecoderPre(repoFolder);
    writeDecoderUpsample(repoFolder, variant == StyleTts2ToyVariant::shortAudio);
    for (const std::int64_t T : {64, 128, 256}) {
        const std::string suffix = "_t" + std::to_string(T) + ".mlmodelc";
        writeBert(repoFolder / ("bert_fp16" + suffix), T, oneOutput,
                  T == 64 && variant == StyleTts2ToyVariant::bucketBertWrongStates);
        writeSampler(repoFolder / ("fused_diffusion_sampler_fp16" + suffix), T);
    }
}

std::string styleTts2ToyLexiconJson() {
    return R"({"lower": {"hello": ["h", "ə", "l", "O"], "world": ["w", "ɜ", "ɹ", "l", "d"]},
  "caseSensitive": {"A": ["A"], "I": ["I"], "U": ["j", "u"], "S": ["ɛ", "s"]}})";
}

void writeStyleTts2ToyModelsRoot(const fs::path& root) {
    // Always the standard variant.
    writeStyleTts2ToyRepository(root / solvane::folderName(solvane::Repo::styletts2));
    const fs::path kokoro = root / solvane::folderName(solvane::Repo::kokoro);
    writeText(kokoro / "us_lexicon_cache.json", styleTts2ToyLexiconJson());
    writeLetterCopyG2P(kokoro);
}

void publishStyleTts2Repository(LocalHub& hub, const fs::path& repoFolder) {
    // With no sub path files keep their relative paths; otherwise sub + "/" is put in front, so
    // relative a/b with sub s becomes s/a/b.
    const std::string sub = solvane::subPath(solvane::Repo::styletts2).value_or("");
    // Only regular files are published, read as raw bytes; generic_string gives forward slashes on
    // every platform.
    for (const auto& entry : fs::recursive_directory_iterator(repoFolder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        const std::string relative = fs::relative(entry.path(), repoFolder).generic_string();
        hub.addFile(solvane::remotePath(solvane::Repo::styletts2),
                    sub.empty() ? relative : sub + "/" + relative, content.str());
    }
}

void writeStyleTts2ToyBundleCommand(const fs::path& folder, const std::vector<std::string>& arguments) {
    // No option is read before finish(), matching the empty styleTts2ToyBundleCommandOptions.
    FixtureArguments read(arguments);
    read.finish();
    writeStyleTts2ToyModelsRoot(folder);
    std::printf(
        "Wrote the toy StyleTTS2 models (eight default models, buckets 64, 128, 256) to %s and the lexicon "
        "and letter-copy G2P to %s\n",
        (folder / solvane::folderName(solvane::Repo::styletts2)).c_str(),
        (folder / solvane::folderName(solvane::Repo::kokoro)).c_str());
}

} // namespace ondrel::test
