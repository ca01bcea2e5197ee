// 160 ms windows of the end-of-utterance tone bundle through the recognizer (mel, encoder with its caches,
// greedy decoding, bookkeeping), against the time spent inside the model predictions alone:
// "window_over_predictions" is what the recognizer adds (goal: at most 1.25). "fused_over_reference_decoding"
// is the decoding time of the fused network over that of the separate prediction and joint networks on the
// same windows (expected near 0.5: one prediction per step instead of two).
#include "Solvane/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Support/EouToneBundle.hpp"

#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace solvane;
using Clock = std::chrono::steady_clock;

// Adds the time of every prediction to a shared counter.
class TimedModel final : public EouModel {
  public:
    TimedModel(std::shared_ptr<EouModel> inner, double& seconds)
        : inner_(std::move(inner)), seconds_(seconds) {}
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& inputs) override {
        const auto start = Clock::now();
        auto output = inner_->prediction(inputs);
        seconds_ += std::chrono::duration<double>(Clock::now() - start).count();
        return output;
    }

  private:
    std::shared_ptr<EouModel> inner_;
    double& seconds_;
};

struct Pass {
    double window = 0, predictions = 0, decoding = 0;
};

// The ms160 tone bundle behind timed models, streamed over the first 2.4 s of the tone speech (bursts,
// gaps and their end-of-utterance candidates).
class WindowBench {
  public:
    explicit WindowBench(bool fused) : dir_("eou-bench") {
        ondrel::test::writeEouToneBundle(dir_.path(), StreamingChunkSize::ms160);
        const coreml::MLModelConfiguration configuration;
        const auto load = [&](const char* name) {
            return CoreMLEouModel::load(dir_.path() / name, configuration);
        };
        EouModels models;
        models.streamingEncoder = std::make_shared<TimedModel>(load("streaming_encoder.mlmodelc"), encoder_);
        models.decoder = std::make_shared<TimedModel>(load("decoder.mlmodelc"), decoding_);
        models.joint = std::make_shared<TimedModel>(load("joint_decision.mlmodelc"), decoding_);
        if (fused)
            models.fused =
                std::make_shared<TimedModel>(load("decoder_joint_decision_fused.mlmodelc"), decoding_);
        recognizer_.loadModels(models, std::make_shared<const Tokenizer>(dir_.path() / "vocab.json"));
    }

    static constexpr std::size_t windows = 30;

    Pass pass() {
        recognizer_.reset();
        recognizer_.appendAudio(buffer(0));
        Pass pass;
        for (std::size_t w = 0; w < windows; ++w) {
            const avf::AVAudioPCMBuffer next = buffer(w + 1);
            const double predictions = encoder_ + decoding_, decoding = decoding_;
            const auto start = Clock::now();
            recognizer_.appendAudio(next);
            recognizer_.processBufferedAudio();
            pass.window += std::chrono::duration<double>(Clock::now() - start).count();
            pass.predictions += encoder_ + decoding_ - predictions;
            pass.decoding += decoding_ - decoding;
        }
        return pass;
    }

  private:
    avf::AVAudioPCMBuffer buffer(std::size_t hop) const {
        avf::AVAudioPCMBuffer buffer(avf::AVAudioFormat(16000.0, 1), 1280);
        const auto from = speech_.samples.begin() + static_cast<std::ptrdiff_t>(hop * 1280);
        std::copy(from, from + 1280, buffer.floatChannelData()[0]);
        buffer.setFrameLength(1280);
        return buffer;
    }

    foundation::ScopedTemporaryDirectory dir_;
    double encoder_ = 0, decoding_ = 0;
    StreamingEouAsrManager recognizer_{nullptr, StreamingChunkSize::ms160};
    ondrel::test::ToneSpeechWav speech_ = ondrel::test::eouToneSpeech();
};

void BM_EouWindow(benchmark::State& state) {
    WindowBench bench(false);
    Pass total;
    for (auto _ : state) {
        const Pass pass = bench.pass();
        total.window += pass.window;
        total.predictions += pass.predictions;
        state.SetIterationTime(pass.window);
    }
    const double n = static_cast<double>(state.iterations() * WindowBench::windows);
    state.counters["window_us"] = total.window / n * 1e6;
    state.counters["predictions_us"] = total.predictions / n * 1e6;
    state.counters["window_over_predictions"] = total.window / total.predictions;

    // Decoding time of the fused network over the separate ones, on the same windows.
    WindowBench fused(true);
    double fusedDecoding = 0, referenceDecoding = 0;
    for (int i = 0; i < 5; ++i) {
        referenceDecoding += bench.pass().decoding;
        fusedDecoding += fused.pass().decoding;
    }
    state.counters["fused_over_reference_decoding"] = fusedDecoding / referenceDecoding;
}

} // namespace

BENCHMARK(BM_EouWindow)->UseManualTime()->Unit(benchmark::kMicrosecond);
