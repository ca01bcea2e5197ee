// The greedy TDT decoder over one 187-frame window of the v3 tone bundle beside bare predictions on the same
// prepared inputs. The decoder's own cost (frame copies, decoder-step handling, bookkeeping) should add at
// most 20% to each joint evaluation: "us_per_joint" of the decode within 1.2x of the bare one. A window also
// runs the decoder network once per token; BM_BareWindowPredictions runs exactly the decode's joint and
// decoder predictions, bare, so that its "us_per_joint" holds the same model work as the decode's.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Support/TdtToneBundle.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Shared/ANEMemoryUtils.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using solvane::AsrModelVersion;

// Every model file name and the bundle written below follow this one version. Changing it switches
// all of them together.
constexpr AsrModelVersion kVersion = AsrModelVersion::v3;

// Built once, through window(). The temporary directory is the first member, so it exists before
// the constructor body writes the bundle into it. The decoder and joint models, and the encoder's
// output over one window, are shared by all three benchmarks.
struct Window {
    foundation::ScopedTemporaryDirectory dir{"tdt-decoder-bench"};
    std::shared_ptr<MLModel> decoder, joint;
    std::shared_ptr<MLMultiArray> encoderOutput;
    int encoderLength = 0;

    Window() {
        // The bundle must be on disk before any of the loads below, because each load reads its
        // model from this directory.
        ondrel::test::writeTdtToneBundle(dir.path(), {.version = kVersion});
        const auto preprocessor = MLModel::load(dir.path() / solvane::preprocessorFile(kVersion));
        const auto encoder = MLModel::load(
            dir.path() / *solvane::encoderFile(kVersion, solvane::ParakeetEncoderPrecision::int8));
        decoder = MLModel::load(dir.path() / solvane::decoderFile(kVersion));
        joint = MLModel::load(dir.path() / solvane::jointFile(kVersion));
        // Tone speech over the whole window: a token every eight frames, blanks between.
        auto speech = ondrel::test::synthesizeToneSpeechWav({.seconds = 14.96});
        // Padding or truncating to exactly tdtToneWindowSamples makes the audio match the
        // one-window input that the preprocessor is given below.
        speech.samples.resize(ondrel::test::tdtToneWindowSamples, 0.0f);
        // The length goes in as one float, in an int32 array of shape {1}, beside the audio.
        const float length = static_cast<float>(ondrel::test::tdtToneWindowSamples);
        const auto mel = preprocessor->prediction(MLDictionaryFeatureProvider(
            {{"audio_signal", coreml::makeArray({1, ondrel::test::tdtToneWindowSamples},
                                                MLMultiArrayDataType::float32, speech.samples)},
             {"audio_length",
              coreml::makeArray({1}, MLMultiArrayDataType::int32, std::span<const float>(&length, 1))}}));
        // The preprocessor's whole output provider is fed straight to the encoder.
        const auto out = encoder->prediction(*mel);
        encoderOutput = coreml::multiArrayFeature(*out, "encoder");
        // The first int32 of encoder_length is the number of valid frames. The decodes below pass
        // it as both length arguments.
        encoderLength = coreml::readInt32s(*coreml::multiArrayFeature(*out, "encoder_length"))[0];
    }
};

// The function-local static is built on the first call and then reused. Writing the bundle and
// running the encoder therefore happen once, before any timed loop starts.
const Window& window() {
    static const Window w;
    return w;
}

void BM_DecodeWindow(benchmark::State& state) {
    const Window& w = window();
    // The decoder lives across all iterations, so the hook keeps adding to joints for every
    // decode. That is why joints is divided by the iteration count below.
    solvane::TdtDecoderV3 decoder(solvane::ASRConfig{});
    std::int64_t joints = 0;
    decoder.modelInference.beforePrediction = [&](solvane::TdtModelInference::Stage stage) {
        if (stage == solvane::TdtModelInference::Stage::joint) ++joints;
    };
    std::size_t tokens = 0;
    for (auto _ : state) {
        // A fresh state on each iteration makes every decode start from the same state instead of
        // carrying over the previous window's.
        solvane::TdtDecoderState decoderState(2);
        const auto hypothesis =
            decoder.decodeWithTimings(w.encoderOutput, w.encoderLength, w.encoderLength, *w.decoder, *w.joint,
                                      decoderState, {.isLastChunk = true});
        // Each decode sees the same inputs, so only the last token count is kept.
        tokens = hypothesis.ySequence.size();
    }
    state.counters["joints"] = static_cast<double>(joints) / static_cast<double>(state.iterations());
    state.counters["tokens"] = static_cast<double>(tokens);
    // kIsRate divides joints·1e-6 by the elapsed time, and kInvert turns that into microseconds
    // per joint. For example, 200 joints per window over 10 iterations (2,000) taking 0.2 s gives
    // 0.2 / 0.002 = 100 µs. The decoder-network time is inside this figure too.
    state.counters["us_per_joint"] = benchmark::Counter(
        static_cast<double>(joints) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeWindow)->Unit(benchmark::kMillisecond);

// The joint alone: one frame copied into a dense encoder step once, the same provider and backings as the
// decoder uses, one prediction per iteration.
void BM_BareJointPrediction(benchmark::State& state) {
    const Window& w = window();
    auto encoderStep = MLMultiArray::make({1, 1024, 1}, MLMultiArrayDataType::float32);
    auto decoderStep = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
    const solvane::EncoderFrameView frames(w.encoderOutput, w.encoderLength, 1024);
    // Frame 5 is copied once, using the encoder step's dimension-1 stride so that the copy follows
    // the array's layout. Every iteration then predicts on the same frame.
    frames.copyFrame(5, static_cast<float*>(encoderStep->dataPointer()), encoderStep->strides()[1]);
    const solvane::ReusableJointInputProvider input(encoderStep, decoderStep);
    coreml::MLPredictionOptions options;
    // Preallocated output backings let every prediction write into the same arrays, as the decode
    // does.
    options.outputBackings = {{"token_id", MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32)},
                              {"token_prob", MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32)},
                              {"duration", MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32)}};
    for (auto _ : state)
        benchmark::DoNotOptimize(w.joint->prediction(input, options));
    state.counters["us_per_joint"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareJointPrediction)->Unit(benchmark::kMicrosecond);

// The decode's own predictions with nothing around them: as many joint and decoder-network predictions as
// one decoded window makes, each on inputs and output backings prepared once.
void BM_BareWindowPredictions(benchmark::State& state) {
    const Window& w = window();
    std::int64_t joints = 0, decoderRuns = 0;
    {
        solvane::TdtDecoderV3 counting(solvane::ASRConfig{});
        counting.modelInference.beforePrediction = [&](solvane::TdtModelInference::Stage stage) {
            // Joint stages go to joints; every other stage goes to decoderRuns.
            ++(stage == solvane::TdtModelInference::Stage::joint ? joints : decoderRuns);
        };
        solvane::TdtDecoderState decoderState(2);
        counting.decodeWithTimings(w.encoderOutput, w.encoderLength, w.encoderLength, *w.decoder, *w.joint,
                                   decoderState, {.isLastChunk = true});
    }
    auto encoderStep = MLMultiArray::make({1, 1024, 1}, MLMultiArrayDataType::float32);
    auto decoderStep = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
    const solvane::EncoderFrameView frames(w.encoderOutput, w.encoderLength, 1024);
    frames.copyFrame(5, static_cast<float*>(encoderStep->dataPointer()), encoderStep->strides()[1]);
    const solvane::ReusableJointInputProvider jointInput(encoderStep, decoderStep);
    coreml::MLPredictionOptions jointOptions;
    jointOptions.outputBackings = {
        {"token_id", MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32)},
        {"token_prob", MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32)},
        {"duration", MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32)}};
    // This state only supplies the hiddenState and cellState arrays used as h_in and c_in.
    solvane::TdtDecoderState decoderState(2);
    auto targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    auto targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // One target per decoder prediction. The target value stays as the array was created.
    targetLength->setValue(0, 1);
    const MLDictionaryFeatureProvider decoderInput({{"targets", targets},
                                                    {"target_length", targetLength},
                                                    {"h_in", decoderState.hiddenState},
                                                    {"c_in", decoderState.cellState}});
    coreml::MLPredictionOptions decoderOptions;
    // h_out and c_out get their own aligned arrays, so h_in and c_in are never overwritten and
    // every decoder run sees the same inputs.
    decoderOptions.outputBackings = {
        {"h_out",
         solvane::ANEMemoryUtils::createAlignedArray({2, 1, 640}, MLMultiArrayDataType::float32, true)},
        {"c_out",
         solvane::ANEMemoryUtils::createAlignedArray({2, 1, 640}, MLMultiArrayDataType::float32, true)}};
    for (auto _ : state) {
        // The predictions are grouped, all joints then all decoder runs, rather than interleaved
        // as in a decode. The counts match a decode.
        for (std::int64_t i = 0; i < joints; ++i)
            benchmark::DoNotOptimize(w.joint->prediction(jointInput, jointOptions));
        for (std::int64_t i = 0; i < decoderRuns; ++i)
            benchmark::DoNotOptimize(w.decoder->prediction(decoderInput, decoderOptions));
    }
    state.counters["joints"] = static_cast<double>(joints);
    state.counters["decoder_runs"] = static_cast<double>(decoderRuns);
    state.counters["us_per_joint"] =
        benchmark::Counter(static_cast<double>(joints * state.iterations()) * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareWindowPredictions)->Unit(benchmark::kMillisecond);

} // namespace
