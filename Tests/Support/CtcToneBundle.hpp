// A tiny CTC model folder in the real compiled format for tests: the front end cuts its 240,000 samples into
// 1,500 frames of 160 samples, the encoder scores piece 0 ("▁mari") by a frame's mean sample and the blank
// (class 1) by its negation, so positive samples read as "mari" at their own frame and silence as blank.
// Options make the variants of the model contract (fp16 or one-dimensional audio, other output names, a
// rank-2 head).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ondrel::test {

inline constexpr std::int64_t kCtcToneFrames = 1500;
inline constexpr std::int64_t kCtcToneHop = 160;

struct CtcToneBundleOptions {
    std::string audioType = "fp32";
    bool audioTwoDimensional = true;
    std::string featuresName = "melspectrogram_features";
    std::string headName = "ctc_head_raw_output";
    bool rank2Head = false;
};

// "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "vocab.json" and "tokenizer.json" (a marker, "mari" and
// its letters).
void writeCtcToneBundle(const std::filesystem::path& folder, const CtcToneBundleOptions& options = {});

// `samples` of silence (-0.5) with a tone (+0.5) over each given frame.
std::vector<float> ctcToneSamples(std::size_t samples, const std::vector<std::int64_t>& frames);

} // namespace ondrel::test
