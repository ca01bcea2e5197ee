/*
 * Builds toy SenseVoice and Paraformer bundles whose models recognise pure tones instead of
 * speech, together with the tone audio they recognise. A shared preprocessor turns 16 kHz audio
 * into per-hop log energies at each tone frequency and places them in the first channels of a
 * 560-wide feature. The encoders copy those energies onto the tone piece ids through 0/1 selection
 * weights and give blank a fixed score. A frame therefore decodes as the strongest tone above that
 * score, or else as blank. SenseVoice adds four tag frames chosen by its language and
 * text-normalisation inputs; Paraformer adds a CIF alphas model and a slot decoder. The command
 * functions write a bundle and optionally a sample WAV.
 */
#include "Support/SenseVoiceToneBundle.hpp"
#include "Support/FixtureFile.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/MILModelBuilder.hpp"
#include "Support/MLPackageWriter.hpp"

#include "Platform/Foundation/Json.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <optional>
#include <stdexcept>

namespace ondrel::test {
namespace {

using Builder = MILModelBuilder;
using Var = MILModelBuilder::Var;
namespace fs = std::filesystem;

// Feature width every encoder takes; only the first kBands channels are ever non-zero.
constexpr std::int64_t kFeatureDim = 560;
constexpr std::int64_t kEncoderDim = 512;
constexpr std::int64_t kBands = utteranceToneCount;
constexpr float kBlankScore = 9.0f; // half a tone's log energy: silence reads as blank, a tone as its piece
// Far above any tone's log energy, so each tag frame decodes as its tag.
constexpr float kTagScore = 100.0f;
// CIF weight of each tone frame; four tone frames sum to 1.0, and other frames add nothing.
constexpr float kAlpha = 0.25f;
constexpr std::int64_t kQueryIds = 16; // language and text-normalisation ids the tag tables take

// SenseVoice vocabulary: specials, tags, tone pieces.
constexpr std::int64_t kLanguageTagBase = 3;
// The fixed tags follow the kQueryIds language tags. With base 3 and 16 queries, neutral is 19,
// speech 20, without-ITN 21, with-ITN 22, and tone pieces start at 23. vocab.json below lists the
// same order.
constexpr std::int64_t kNeutralTag = kLanguageTagBase + kQueryIds;
constexpr std::int64_t kSpeechTag = kNeutralTag + 1;
constexpr std::int64_t kWithoutItnTag = kSpeechTag + 1;
constexpr std::int64_t kWithItnTag = kWithoutItnTag + 1;
constexpr std::int64_t kSenseVoiceToneBase = kWithItnTag + 1;
constexpr std::int64_t kSenseVoiceVocabulary = kSenseVoiceToneBase + kBands;

// Paraformer vocabulary: blank, start, end, tone pieces.
constexpr std::int64_t kParaformerToneBase = 3;
constexpr std::int64_t kParaformerVocabulary = kParaformerToneBase + kBands;

// The frame counts the enumerated speech input accepts; other lengths do not match the model's
// input shape.
const std::vector<std::vector<std::int64_t>> kSenseVoiceBuckets{{1, 128, kFeatureDim},
                                                                {1, 256, kFeatureDim},
                                                                {1, 512, kFeatureDim},
                                                                {1, 1024, kFeatureDim},
                                                                {1, 1800, kFeatureDim}};
const std::vector<std::vector<std::int64_t>> kParaformerBuckets{
    {1, 128, kFeatureDim}, {1, 256, kFeatureDim}, {1, 512, kFeatureDim}};

enum class WeightForm { fp32, fp16, int8 };

// A [rows, cols] weight of small whole numbers, stored as fp32, as fp16 cast at load, or as int8 codes
// dequantized by `constexpr_affine_dequantize`.
Var storedWeight(Builder& b, const std::string& name, const std::vector<float>& dense, std::int64_t rows,
                 std::int64_t cols, WeightForm form) {
    // Every weight here is 0 or 1, which fp16 and int8 hold exactly. With scale 1 and zero point 0
    // the dequantization is the identity, so the three forms give the same fp32 weight.
    switch (form) {
    case WeightForm::fp32:
        return b.constant(name, "fp32", {rows, cols}, dense);
    case WeightForm::fp16: {
        const Var half = b.constant(name + "_fp16", "fp16", {rows, cols}, dense);
        return b.op("cast", name, {{"x", half}, {"dtype", b.s("fp32")}}, "fp32", {rows, cols});
    }
    case WeightForm::int8: {
        const Var data = b.constant(name + "_q", "int8", {rows, cols}, dense);
        const Var scale = b.constant(name + "_scale", "fp32", {rows}, std::vector<float>(rows, 1.0f), true);
        const Var zero = b.constant(name + "_zero", "int8", {rows}, std::vector<float>(rows, 0.0f), true);
        return b.op("constexpr_affine_dequantize", name,
                    {{"quantized_data", data}, {"scale", scale}, {"zero_point", zero}, {"axis", b.i(0)}},
                    "fp32", {rows, cols});
    }
    }
    // Reached only for a value outside the three enum cases.
    throw std::logic_error("weight form");
}

// [rows, cols] with a 1 at (targetRow(k), k) for each tone k.
std::vector<float> toneSelection(std::int64_t rows, std::int64_t cols, std::int64_t firstRow) {
    // Row firstRow + k, column k is 1 and all else 0. In the SenseVoice encoder, feature channel k
    // therefore feeds vocabulary id 23 + k.
    std::vector<float> w(static_cast<std::size_t>(rows * cols), 0.0f);
    for (std::int64_t k = 0; k < kBands; ++k)
        w[static_cast<std::size_t>((firstRow + k) * cols + k)] = 1.0f;
    return w;
}

// [1, B, 1] of 1 for frames below `lengths` ([1] int32) and 0 after, B the frames of `speech` [1, B, D].
Var lengthMask(Builder& b, const Var& speech, const Var& lengths) {
    // Builds frame positions 0, 1, 2, ... with an exclusive cumulative sum of ones along the frame
    // axis, then compares them with the length. For length 3 and 5 frames the mask is 1, 1, 1, 0,
    // 0.
    const Var column =
        b.op("slice_by_size", "mask_column",
             {{"x", speech}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, -1, 1})}}, "fp32", {1, -1, 1});
    const Var ones =
        b.op("fill_like", "mask_ones", {{"ref_tensor", column}, {"value", b.f(1.0f)}}, "fp32", {1, -1, 1});
    const Var positions =
        b.op("cumsum", "mask_positions",
             {{"x", ones}, {"axis", b.i(1)}, {"exclusive", b.b(true)}, {"reverse", b.b(false)}}, "fp32",
             {1, -1, 1});
    const Var limit = b.op("cast", "mask_limit", {{"x", lengths}, {"dtype", b.s("fp32")}}, "fp32", {1});
    const Var inside = b.op("less", "mask_inside", {{"x", positions}, {"y", limit}}, "bool", {1, -1, 1});
    return b.op("cast", "mask", {{"x", inside}, {"dtype", b.s("fp32")}}, "fp32", {1, -1, 1});
}

void writeText(const fs::path& file, const std::string& text) {
    ondrel::test::writeFixtureFile(file, text);
}

// ---- SenseVoice ----

void writeSenseVoiceEncoder(const fs::path& folder, WeightForm form) {
    // The output is four tag frames followed by one logit frame per input frame, over the whole
    // SenseVoice vocabulary.
    Builder b;
    const Var speech = b.enumeratedInput("speech", "fp32", {1, -1, kFeatureDim}, kSenseVoiceBuckets);
    const Var lengths = b.input("speech_lengths", "int32", {1});
    const Var language = b.input("language", "int32", {1});
    const Var textnorm = b.input("textnorm", "int32", {1});
    constexpr std::int64_t V = kSenseVoiceVocabulary;

    // Tone frames: tone pieces by channel, masked past the valid length, the blank's fixed score on top.
    const Var weight = storedWeight(b, "tone_weight", toneSelection(V, kFeatureDim, kSenseVoiceToneBase), V,
                                    kFeatureDim, form);
    // Each tone piece's logit is its tone's log energy; every other id gets 0 before the blank
    // bias.
    const Var scores = b.op("linear", "tone_scores", {{"x", speech}, {"weight", weight}}, "fp32", {1, -1, V});
    // Frames past speech_lengths become all zero here, so after the bias they decode as blank.
    const Var masked = b.op("mul", "tone_masked", {{"x", scores}, {"y", lengthMask(b, speech, lengths)}},
                            "fp32", {1, -1, V});
    std::vector<float> blank(V, 0.0f);
    // Blank scores 9 on every frame, so a tone wins a frame only when its log energy is above 9.
    blank[0] = kBlankScore;
    const Var frames =
        b.op("add", "frame_logits", {{"x", masked}, {"y", b.constant("blank_bias", "fp32", {V}, blank)}},
             "fp32", {1, -1, V});

    // Tag frames: the language tag, two fixed tags, the text-normalisation tag.
    std::vector<float> languageTable(kQueryIds * V, 0.0f), normTable(kQueryIds * V, 0.0f);
    for (std::int64_t id = 0; id < kQueryIds; ++id) {
        languageTable[id * V + kLanguageTagBase + id] = kTagScore;
        // Language id n scores tag 3 + n. Text-normalisation id 15 selects the with-ITN tag, and
        // every other id selects without-ITN.
        normTable[id * V + (id == 15 ? kWithItnTag : kWithoutItnTag)] = kTagScore;
    }
    std::vector<float> neutral(V, 0.0f), speechTag(V, 0.0f);
    neutral[kNeutralTag] = kTagScore;
    speechTag[kSpeechTag] = kTagScore;
    // Gathers one [1, V] row by the language input, so the chosen tag scores 100 and all else 0.
    const Var languageRow = b.op("gather", "language_tag",
                                 {{"x", b.constant("language_table", "fp32", {kQueryIds, V}, languageTable)},
                                  {"indices", language},
                                  {"axis", b.i(0)}},
                                 "fp32", {1, V});
    const Var normRow = b.op("gather", "textnorm_tag",
                             {{"x", b.constant("textnorm_table", "fp32", {kQueryIds, V}, normTable)},
                              {"indices", textnorm},
                              {"axis", b.i(0)}},
                             "fp32", {1, V});
    // The row order fixes the order of the tag frames: language, neutral, speech, then
    // normalisation.
    const Var tags =
        b.op("concat", "tags",
             {{"values", Builder::list({languageRow, b.constant("neutral_tag", "fp32", {1, V}, neutral),
                                        b.constant("speech_tag", "fp32", {1, V}, speechTag), normRow})},
              {"axis", b.i(0)},
              {"interleave", b.b(false)}},
             "fp32", {4, V});
    const Var tagFrames =
        b.op("expand_dims", "tag_frames", {{"x", tags}, {"axes", b.ints({0})}}, "fp32", {1, 4, V});
    // Tag frames come first on the time axis, so a decode yields the four tags before any tone.
    b.output(
        b.op("concat", "ctc_logits",
             {{"values", Builder::list({tagFrames, frames})}, {"axis", b.i(1)}, {"interleave", b.b(false)}},
             "fp32", {1, -1, V}));
    b.write(folder);
}

// ---- Paraformer ----

void writeParaformerEncoder(const fs::path& folder, WeightForm form) {
    Builder b;
    const Var speech = b.enumeratedInput("speech", "fp32", {1, -1, kFeatureDim}, kParaformerBuckets);
    const Var lengths = b.input("speech_lengths", "int32", {1});
    const Var weight = storedWeight(b, "band_weight", toneSelection(kEncoderDim, kFeatureDim, 0), kEncoderDim,
                                    kFeatureDim, form);
    // Tone energies go to the first kBands of the 512 encoder channels, and padded frames are
    // zeroed. The Paraformer encoder has no blank score of its own.
    const Var frames =
        b.op("linear", "encoder_frames", {{"x", speech}, {"weight", weight}}, "fp32", {1, -1, kEncoderDim});
    b.output(b.op("mul", "enc_out", {{"x", frames}, {"y", lengthMask(b, speech, lengths)}}, "fp32",
                  {1, -1, kEncoderDim}));
    b.write(folder);
}

// The same encoder, without the length mask (the padding is silence anyway), as an uncompiled package.
void writeParaformerEncoderPackage(const fs::path& package) {
    using namespace mlpackage;
    // The same selection weights as the compiled encoder, written as an uncompiled package. The
    // weight sits in weight.bin at the offset the blob file returns instead of as an inline
    // constant.
    Function f{"main",
               "CoreML7",
               {{"speech", tensorType(MILType::fp32, {1, -1, kFeatureDim})},
                {"speech_lengths", tensorType(MILType::int32, {1})}}};
    BlobFile blobs;
    const std::uint64_t offset = blobs.addFloats(toneSelection(kEncoderDim, kFeatureDim, 0));
    f.ops.push_back(constOp(
        "w", blobValue(MILType::fp32, {kEncoderDim, kFeatureDim}, "@model_path/weights/weight.bin", offset),
        tensorType(MILType::fp32, {kEncoderDim, kFeatureDim})));
    f.ops.push_back(Operation("linear")
                        .input("x", "speech")
                        .input("weight", "w")
                        .output("enc_out", tensorType(MILType::fp32, {1, -1, kEncoderDim})));
    f.outputs = {"enc_out"};
    writePackage(package,
                 model(7,
                       description({multiArrayFeature("speech", ArrayType::float32, {1, 128, kFeatureDim}, {},
                                                      kParaformerBuckets),
                                    multiArrayFeature("speech_lengths", ArrayType::int32, {1})},
                                   {multiArrayFeature("enc_out", ArrayType::float32, {1, 128, kEncoderDim})}),
                       program({f})),
                 {{"weight.bin", blobs.bytes()}});
}

void writeParaformerCifAlphas(const fs::path& folder) {
    Builder b;
    // Accepts 1 to 1800 frames of the 512-channel encoder output, with 128 frames as the default
    // shape.
    const Var enc = b.flexibleInput("enc_out", "fp32", {1, -1, kEncoderDim},
                                    {{1, 1}, {1, 1800}, {kEncoderDim, kEncoderDim}}, {1, 128, kEncoderDim});
    const Var loudest = b.op("reduce_max", "loudest",
                             {{"x", enc}, {"axes", b.ints({2})}, {"keep_dims", b.b(false)}}, "fp32", {1, -1});
    // A frame counts as a tone frame when its largest channel exceeds 9. Tone frames get alpha
    // 0.25 and all others 0, so a burst of 4n tone frames sums to n.
    const Var tone = b.op("greater", "is_tone", {{"x", loudest}, {"y", b.f(kBlankScore)}}, "bool", {1, -1});
    const Var weight = b.op("cast", "tone_weight", {{"x", tone}, {"dtype", b.s("fp32")}}, "fp32", {1, -1});
    b.output(b.op("mul", "alphas", {{"x", weight}, {"y", b.f(kAlpha)}}, "fp32", {1, -1}));
    b.write(folder);
}

void writeParaformerDecoder(const fs::path& folder, WeightForm form) {
    Builder b;
    constexpr std::int64_t V = kParaformerVocabulary;
    b.input("enc", "fp32", {1, 512, kEncoderDim});
    b.input("elen", "int32", {1});
    // Up to 128 acoustic slots. Each slot's logits are its tone energies on the tone ids, plus
    // blank 9 on every slot.
    const Var ac = b.input("ac", "fp32", {1, 128, kEncoderDim});
    const Var tn = b.input("tn", "int32", {1});
    const Var weight = storedWeight(b, "piece_weight", toneSelection(V, kEncoderDim, kParaformerToneBase), V,
                                    kEncoderDim, form);
    std::vector<float> blank(V, 0.0f);
    blank[0] = kBlankScore;
    const Var scores =
        b.op("linear", "slot_scores",
             {{"x", ac}, {"weight", weight}, {"bias", b.constant("blank_bias", "fp32", {V}, blank)}}, "fp32",
             {1, 128, V});
    // Slot positions 0..127 are compared with tn, so slots at or past the token count are zeroed:
    // tn 5 keeps slots 0 to 4.
    std::vector<float> slots(128);
    for (std::size_t k = 0; k < slots.size(); ++k)
        slots[k] = static_cast<float>(k);
    const Var limit = b.op("cast", "slot_limit", {{"x", tn}, {"dtype", b.s("fp32")}}, "fp32", {1});
    const Var inside = b.op("less", "slot_inside",
                            {{"x", b.constant("slot_positions", "fp32", {1, 128, 1}, slots)}, {"y", limit}},
                            "bool", {1, 128, 1});
    const Var mask = b.op("cast", "slot_mask", {{"x", inside}, {"dtype", b.s("fp32")}}, "fp32", {1, 128, 1});
    b.output(b.op("mul", "logits", {{"x", scores}, {"y", mask}}, "fp32", {1, 128, V}));
    b.write(folder);
}

} // namespace

const std::vector<double>& utteranceToneFrequencies() {
    // One frequency for each tone, all below the 8 kHz Nyquist limit of 16 kHz audio.
    static const std::vector<double> frequencies{500.0, 750.0, 1000.0, 1250.0, 1500.0, 2000.0};
    return frequencies;
}

std::vector<float> utteranceToneSpeech(const UtteranceToneSpeechOptions& options) {
    // Layout: leading silence, then each tone burst with gapFrames of silence between bursts but
    // not before the first, then trailing silence. A frame is utteranceToneHop samples.
    std::vector<float> samples(static_cast<std::size_t>(options.leadingFrames * utteranceToneHop), 0.0f);
    for (std::size_t i = 0; i < options.tones.size(); ++i) {
        const int tone = options.tones[i];
        // Rejects a tone outside 0..utteranceToneCount-1 before it is used to look up a frequency.
        if (tone < 0 || tone >= utteranceToneCount)
            throw std::invalid_argument("no tone " + std::to_string(tone));
        if (i > 0)
            samples.resize(samples.size() + static_cast<std::size_t>(options.gapFrames * utteranceToneHop),
                           0.0f);
        // Each burst restarts its sine at phase 0.
        const double omega =
            2.0 * std::numbers::pi * utteranceToneFrequencies()[static_cast<std::size_t>(tone)] / 16000.0;
        for (std::int64_t n = 0; n < options.burstFrames * utteranceToneHop; ++n)
            samples.push_back(options.amplitude *
                              static_cast<float>(std::sin(omega * static_cast<double>(n))));
    }
    samples.resize(samples.size() + static_cast<std::size_t>(options.trailingFrames * utteranceToneHop),
                   0.0f);
    return samples;
}

std::string senseVoiceTonePiece(int tone) {
    // Each piece starts with the U+2581 word marker, matching the vocabulary entries.
    static const char* const pieces[kBands] = {"\u2581do", "\u2581re",  "\u2581mi",
                                               "\u2581fa", "\u2581sol", "\u2581la"};
    return pieces[tone];
}

std::string paraformerTonePiece(int tone) {
    static const char* const pieces[kBands] = {"\u4e00", "\u4e8c", "\u4e09", "\u56db", "\u4e94", "\u516d"};
    return pieces[tone];
}

std::string senseVoiceToneText(const std::vector<int>& tones) {
    std::string text;
    for (const int tone : tones) {
        if (!text.empty()) text += ' ';
        // substr(3) drops the three UTF-8 bytes of the U+2581 marker, so tones {0, 2} read "do
        // mi".
        text += senseVoiceTonePiece(tone).substr(3);
    }
    return text;
}

std::string paraformerToneText(const std::vector<int>& tones) {
    std::string text;
    for (const int tone : tones)
        text += paraformerTonePiece(tone);
    return text;
}

std::int64_t senseVoiceLanguageTagId(int language) {
    // The id the decoded language tag has: language n maps to 3 + n, the row the encoder's
    // language table scores.
    return kLanguageTagBase + language;
}
std::int64_t senseVoiceToneId(int tone) {
    return kSenseVoiceToneBase + tone;
}

void writeToneFeaturePreprocessor(const fs::path& folder, const std::string& name) {
    Builder b;
    // Takes a mono waveform of any length from one sample up. The stride-hop valid convolution
    // keeps only whole hops, so a trailing partial hop is dropped.
    const Var waveform = b.flexibleInput("waveform", "fp32", {1, -1}, {{1, 1}, {1, -1}}, {1, 16000});
    const Var signal =
        b.op("reshape", "signal", {{"x", waveform}, {"shape", b.ints({1, 1, -1})}}, "fp32", {1, 1, -1});
    std::vector<float> kernels(static_cast<std::size_t>(2 * kBands * utteranceToneHop));
    // Each tone has a hop-long sine and cosine kernel scaled by 2/hop. For a tone of amplitude A,
    // the sine projection is about A and the cosine about 0, so the summed squares approximate A
    // squared.
    const double scale = 2.0 / static_cast<double>(utteranceToneHop);
    for (std::int64_t tone = 0; tone < kBands; ++tone) {
        const double omega =
            2.0 * std::numbers::pi * utteranceToneFrequencies()[static_cast<std::size_t>(tone)] / 16000.0;
        for (std::int64_t n = 0; n < utteranceToneHop; ++n) {
            kernels[static_cast<std::size_t>((2 * tone) * utteranceToneHop + n)] =
                static_cast<float>(scale * std::sin(omega * static_cast<double>(n)));
            kernels[static_cast<std::size_t>((2 * tone + 1) * utteranceToneHop + n)] =
                static_cast<float>(scale * std::cos(omega * static_cast<double>(n)));
        }
    }
    const Var projected =
        b.op("conv", "tone_projection",
             {{"x", signal},
              {"weight", b.constant("tone_kernels", "fp32", {2 * kBands, 1, utteranceToneHop}, kernels)},
              {"strides", b.ints({utteranceToneHop})},
              {"pad_type", b.s("valid")},
              {"dilations", b.ints({1})},
              {"groups", b.i(1)}},
             "fp32", {1, 2 * kBands, -1});
    const Var squared = b.op("square", "tone_squares", {{"x", projected}}, "fp32", {1, 2 * kBands, -1});
    // Rows 2k and 2k+1 hold tone k's sine and cosine, so reshaping to pairs and summing axis 2
    // gives one energy per tone.
    const Var pairs = b.op("reshape", "tone_pairs", {{"x", squared}, {"shape", b.ints({1, kBands, 2, -1})}},
                           "fp32", {1, kBands, 2, -1});
    const Var energy =
        b.op("reduce_sum", "tone_energy", {{"x", pairs}, {"axes", b.ints({2})}, {"keep_dims", b.b(false)}},
             "fp32", {1, kBands, -1});
    // Adding 1 before the log maps silence to log 1 = 0 instead of a large negative value, so
    // silent frames score 0 against blank's 9.
    const Var shifted =
        b.op("add", "tone_energy_1", {{"x", energy}, {"y", b.f(1.0f)}}, "fp32", {1, kBands, -1});
    const Var logEnergy =
        b.op("log", "tone_log", {{"x", shifted}, {"epsilon", b.f(1e-12f)}}, "fp32", {1, kBands, -1});
    // Transposed to [1, frames, tones], then spread by the selection weight into the first kBands
    // of the 560 feature channels.
    const Var frames = b.op("transpose", "tone_frames", {{"x", logEnergy}, {"perm", b.ints({0, 2, 1})}},
                            "fp32", {1, -1, kBands});
    b.output(b.op("linear", "features",
                  {{"x", frames},
                   {"weight", b.constant("feature_weight", "fp32", {kFeatureDim, kBands},
                                         toneSelection(kFeatureDim, kBands, 0))}},
                  "fp32", {1, -1, kFeatureDim}));
    b.write(folder / (name + ".mlmodelc"));
}

void writeSenseVoiceToneBundle(const fs::path& folder) {
    fs::create_directories(folder);
    writeToneFeaturePreprocessor(folder, "SenseVoicePreprocessor");
    // Three encoders with fp16, int8 and fp32 weights; they give the same logits because the
    // weights are exact in each form.
    writeSenseVoiceEncoder(folder / "SenseVoiceSmall.mlmodelc", WeightForm::fp16);
    writeSenseVoiceEncoder(folder / "SenseVoiceSmall_int8.mlmodelc", WeightForm::int8);
    writeSenseVoiceEncoder(folder / "SenseVoiceSmall_fp32.mlmodelc", WeightForm::fp32);
    // vocab.json is a JSON array whose index is the token id. Its order must match the id
    // constants: specials 0 to 2, the 16 language tags, four fixed tags, then tones from 23.
    foundation::Json vocabulary = foundation::Json::array({"<unk>", "<s>", "</s>"});
    for (std::int64_t id = 0; id < kQueryIds; ++id)
        vocabulary.push_back("<|lang" + std::to_string(id) + "|>");
    for (const char* tag : {"<|NEUTRAL|>", "<|Speech|>", "<|woitn|>", "<|withitn|>"})
        vocabulary.push_back(tag);
    for (int tone = 0; tone < kBands; ++tone)
        vocabulary.push_back(senseVoiceTonePiece(tone));
    writeText(folder / "vocab.json", vocabulary.dump());
}

void writeParaformerToneBundle(const fs::path& folder, const ParaformerToneBundleOptions& options) {
    fs::create_directories(folder);
    writeToneFeaturePreprocessor(folder, "ParaformerPreprocessor");
    // The fp16 encoder is written either compiled or, with the option, as an uncompiled package
    // under the same base name.
    if (options.fp16EncoderAsPackage)
        writeParaformerEncoderPackage(folder / "ParaformerEncoder.mlpackage");
    else
        writeParaformerEncoder(folder / "ParaformerEncoder.mlmodelc", WeightForm::fp16);
    writeParaformerEncoder(folder / "ParaformerEncoder_int8.mlmodelc", WeightForm::int8);
    writeParaformerCifAlphas(folder / "ParaformerCifAlphas.mlmodelc");
    writeParaformerDecoder(folder / "ParaformerDecoder.mlmodelc", WeightForm::fp16);
    writeParaformerDecoder(folder / "ParaformerDecoder_int8.mlmodelc", WeightForm::int8);
    // Paraformer's vocab.json is an object keyed by the id as a string, unlike SenseVoice's array.
    foundation::Json vocabulary = {{"0", "<blank>"}, {"1", "<s>"}, {"2", "</s>"}};
    for (int tone = 0; tone < kBands; ++tone)
        vocabulary[std::to_string(kParaformerToneBase + tone)] = paraformerTonePiece(tone);
    writeText(folder / "vocab.json", vocabulary.dump());
}

namespace {

// Tone sequence of the sample WAV; each command prints the transcript it should give.
const std::vector<int> kCommandTones{0, 3, 1, 5, 2};

void writeCommandWav(const std::string& wav, const std::string& text) {
    // Uses default speech options apart from the tones, so the WAV matches the printed transcript.
    writeFixtureWav(wav, utteranceToneSpeech({.tones = kCommandTones}));
    std::printf("Wrote %s; it transcribes to:\n%s\n", wav.c_str(), text.c_str());
}

} // namespace

void writeSenseVoiceToneBundleCommand(const fs::path& folder, const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    const std::optional<std::string> wav = read.value("--wav");
    // All options are read and finish() called before any file is written.
    read.finish();
    writeSenseVoiceToneBundle(folder);
    std::printf("Wrote the SenseVoice tone bundle to %s\n", folder.c_str());
    if (wav) writeCommandWav(*wav, senseVoiceToneText(kCommandTones));
}

void writeParaformerToneBundleCommand(const fs::path& folder, const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    // --package-encoder writes the fp16 encoder as an .mlpackage instead of a compiled model.
    const bool package = read.flag("--package-encoder");
    const std::optional<std::string> wav = read.value("--wav");
    read.finish();
    writeParaformerToneBundle(folder, {.fp16EncoderAsPackage = package});
    std::printf("Wrote the Paraformer tone bundle to %s\n", folder.c_str());
    if (wav) writeCommandWav(*wav, paraformerToneText(kCommandTones));
}

} // namespace ondrel::test
