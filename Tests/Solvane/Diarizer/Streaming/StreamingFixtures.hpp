// What the streaming diarizer tests share: tone audio, the tone and scripted models written to a scratch
// folder and loaded, and an embedding extractor that records every model call it makes.
#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Diarizer/Core/DiarizerModels.hpp"
#include "Solvane/Diarizer/Extraction/EmbeddingExtractor.hpp"
#include "Support/DiarizerToneModels.hpp"
#include "Support/ToneSpeakers.hpp"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace ondrel::test::streaming {

namespace ts = tonespeakers;

// Adds tone `slot` (0, 1 or 2) over [from, to) seconds, at the tone speakers' amplitude.
inline void addTone(std::vector<float>& samples, int slot, double from, double to) {
    const double w =
        2.0 * std::numbers::pi * ts::kFrequenciesHz[static_cast<std::size_t>(slot)] / ts::kSampleRate;
    const auto begin = static_cast<std::size_t>(std::lround(from * ts::kSampleRate));
    const auto end = std::min(samples.size(), static_cast<std::size_t>(std::lround(to * ts::kSampleRate)));
    for (std::size_t n = begin; n < end; ++n)
        samples[n] += static_cast<float>(ts::kAmplitude * std::sin(w * static_cast<double>(n)));
}

inline std::vector<float> toneAudio(double seconds, int slot) {
    std::vector<float> samples(static_cast<std::size_t>(std::lround(seconds * ts::kSampleRate)), 0.0f);
    addTone(samples, slot, 0.0, seconds);
    return samples;
}

inline double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        dot += static_cast<double>(a[i]) * b[i];
        na += static_cast<double>(a[i]) * a[i];
        nb += static_cast<double>(b[i]) * b[i];
    }
    return dot / std::sqrt(na * nb);
}

// The tone models, and scripted segmentation models, in one scratch folder per test.
class ModelFolder {
  public:
    std::shared_ptr<coreml::MLModel> toneSegmentation() {
        return coreml::MLModel::load(writeDiarizerToneSegmentationAt(dir_.path() / "segmentation.mlmodelc"));
    }
    std::shared_ptr<coreml::MLModel> toneEmbedding() {
        return coreml::MLModel::load(writeDiarizerToneEmbeddingAt(dir_.path() / "embedding.mlmodelc"));
    }
    std::shared_ptr<coreml::MLModel> scripted(const ScriptedSegmentation& script) {
        const auto folder = dir_.path() / ("scripted" + std::to_string(++count_) + ".mlmodelc");
        return coreml::MLModel::load(writeScriptedSegmentationAt(folder, script));
    }
    solvane::DiarizerModels toneModels() { return {toneSegmentation(), toneEmbedding(), 0.25}; }
    solvane::DiarizerModels scriptedModels(const ScriptedSegmentation& script) {
        return {scripted(script), toneEmbedding(), 0.25};
    }
    const std::filesystem::path& path() const { return dir_.path(); }

  private:
    foundation::ScopedTemporaryDirectory dir_{"diarstream"};
    int count_ = 0;
};

// Forwards to the real model and keeps row 0 of both inputs of every call.
class RecordingExtractor : public solvane::EmbeddingExtractor {
  public:
    using EmbeddingExtractor::EmbeddingExtractor;

    struct Call {
        std::vector<float> waveform; // all three rows
        std::vector<float> mask;     // row 0
    };
    mutable std::vector<Call> calls;

  protected:
    std::shared_ptr<coreml::MLFeatureProvider>
    predict(const coreml::MLFeatureProvider& input) const override {
        const auto mask = coreml::multiArrayFeature(input, "mask");
        const std::vector<float> maskValues = coreml::readFloats(*mask);
        calls.push_back({coreml::readFloats(*coreml::multiArrayFeature(input, "waveform")),
                         {maskValues.begin(), maskValues.begin() + mask->shape()[1]}});
        return EmbeddingExtractor::predict(input);
    }
};

} // namespace ondrel::test::streaming
