#include "Support/CtcToneBundle.hpp"

#include "Support/MILModelBuilder.hpp"

#include <fstream>

namespace ondrel::test {

using Builder = MILModelBuilder;

void writeCtcToneBundle(const std::filesystem::path& folder, const CtcToneBundleOptions& options) {
    std::filesystem::create_directories(folder);
    {
        Builder b;
        const std::vector<std::int64_t> audioShape = options.audioTwoDimensional
                                                         ? std::vector<std::int64_t>{1, 240000}
                                                         : std::vector<std::int64_t>{240000};
        auto audio = b.input("audio", options.audioType, audioShape);
        b.input("audio_length", "int32", {1});
        auto wide = options.audioType == "fp32"
                        ? audio
                        : b.op("cast", "wide", {{"x", audio}, {"dtype", b.s("fp32")}}, "fp32", audioShape);
        b.output(b.op("reshape", options.featuresName,
                      {{"x", wide}, {"shape", b.ints({1, kCtcToneFrames, kCtcToneHop})}}, "fp32",
                      {1, kCtcToneFrames, kCtcToneHop}));
        b.write(folder / "MelSpectrogram.mlmodelc");
    }
    {
        Builder b;
        auto features = b.input("melspectrogram_features", "fp32", {1, kCtcToneFrames, kCtcToneHop});
        b.input("mel_length", "int32", {1});
        b.input("input_1", "fp16", {1, 1, 1, 1});
        auto mean =
            b.op("reduce_mean", "mean", {{"x", features}, {"axes", b.ints({2})}, {"keep_dims", b.b(true)}},
                 "fp32", {1, kCtcToneFrames, 1});
        auto piece = b.op("mul", "piece", {{"x", mean}, {"y", b.f(10.0f)}}, "fp32", {1, kCtcToneFrames, 1});
        auto blank = b.op("mul", "blank", {{"x", mean}, {"y", b.f(-10.0f)}}, "fp32", {1, kCtcToneFrames, 1});
        auto head =
            b.op("concat", options.rank2Head ? "both" : options.headName,
                 {{"values", Builder::list({piece, blank})}, {"axis", b.i(2)}, {"interleave", b.b(false)}},
                 "fp32", {1, kCtcToneFrames, 2});
        if (options.rank2Head)
            head =
                b.op("reshape", options.headName, {{"x", head}, {"shape", b.ints({1, kCtcToneFrames * 2})}},
                     "fp32", {1, kCtcToneFrames * 2});
        b.output(head);
        b.write(folder / "AudioEncoder.mlmodelc");
    }
    std::ofstream(folder / "vocab.json") << R"({"0": "\u2581mari"})";
    std::ofstream(folder / "tokenizer.json") << R"({"model": {"type": "BPE",
        "vocab": {"<unk>": 7, "\u2581": 2, "m": 3, "a": 4, "r": 5, "i": 6, "\u2581mari": 0},
        "merges": ["\u2581 m", "\u2581m a", "\u2581ma r", "\u2581mar i"]}})";
}

std::vector<float> ctcToneSamples(std::size_t samples, const std::vector<std::int64_t>& frames) {
    std::vector<float> out(samples, -0.5f);
    for (const std::int64_t frame : frames)
        for (std::int64_t i = frame * kCtcToneHop;
             i < (frame + 1) * kCtcToneHop && i < static_cast<std::int64_t>(samples); ++i)
            out[static_cast<std::size_t>(i)] = 0.5f;
    return out;
}

} // namespace ondrel::test
