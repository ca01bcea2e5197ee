// English G2P speed on the letter-copy models. G2PModel::phonemize of a 12-letter word beside the same
// predictions made directly on prepared inputs (one encoder run, then the decoder over prefixes of 1 to 13
// ids): the input building around them should keep phonemize within 1.5x of the bare predictions. And a
// 24-letter word beside the 12-letter one: the decoder runs over the whole prefix each step, so the cost
// grows with the square of the length; it should stay within 4.5x.
#include "Solvane/TTS/G2P/G2PModel.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Repo.hpp"
#include "Support/G2PToneModels.hpp"

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

const std::string kWord12 = "abcdefghijkl";
const std::string kWord24 = "abcdefghijklmnopqrstuvwx";

// The models in a cache folder of their own, which the process-wide environment points at.
const fs::path& folder() {
    static foundation::ScopedTemporaryDirectory dir("g2p-bench");
    static foundation::environment::ScopedOverride cache("XDG_CACHE_HOME", dir.path().string());
    static const fs::path kokoro = [] {
        const fs::path f = dir.path() / "solvane" / "Models" / solvane::folderName(solvane::Repo::kokoro);
        ondrel::test::writeLetterCopyG2P(f);
        return f;
    }();
    return kokoro;
}

void phonemize(benchmark::State& state, const std::string& word) {
    folder();
    solvane::G2PModel model;
    model.ensureModelsAvailable();
    for (auto _ : state)
        benchmark::DoNotOptimize(model.phonemize(word));
}

void BM_Phonemize12(benchmark::State& state) {
    phonemize(state, kWord12);
}
void BM_Phonemize24(benchmark::State& state) {
    phonemize(state, kWord24);
}
BENCHMARK(BM_Phonemize12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Phonemize24)->Unit(benchmark::kMicrosecond);

std::shared_ptr<MLMultiArray> ints(const std::vector<std::int32_t>& values) {
    auto array =
        MLMultiArray::make({1, static_cast<std::int64_t>(values.size())}, MLMultiArrayDataType::int32);
    coreml::writeInt32s(*array, values);
    return array;
}

// The predictions phonemize makes for the 12-letter word, on inputs built before the timing.
void BM_BarePredictions12(benchmark::State& state) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    const auto encoder = coreml::MLModel::load(folder() / "G2PEncoder.mlmodelc", configuration);
    const auto decoder = coreml::MLModel::load(folder() / "G2PDecoder.mlmodelc", configuration);

    std::vector<std::int32_t> ids{1};
    for (const char c : kWord12)
        ids.push_back(ondrel::test::letterCopyFirstId + (c - 'a'));
    ids.push_back(2);
    const coreml::MLDictionaryFeatureProvider encoderInput(
        {{"input_ids", coreml::MLFeatureValue::withMultiArray(ints(ids))}});
    const auto hidden =
        coreml::multiArrayFeature(*encoder->prediction(encoderInput), "encoder_hidden_states");
    std::vector<coreml::MLDictionaryFeatureProvider> steps;
    std::vector<std::int32_t> decoded{1};
    for (std::size_t step = 0; step <= kWord12.size(); ++step) {
        const auto length = static_cast<std::int64_t>(decoded.size());
        std::vector<std::int32_t> positions(decoded.size());
        for (std::size_t i = 0; i < positions.size(); ++i)
            positions[i] = static_cast<std::int32_t>(i + 2);
        auto mask = MLMultiArray::make({1, length, length}, MLMultiArrayDataType::float32);
        steps.emplace_back(std::map<std::string, coreml::MLFeatureValue>{
            {"decoder_input_ids", coreml::MLFeatureValue::withMultiArray(ints(decoded))},
            {"encoder_hidden_states", coreml::MLFeatureValue::withMultiArray(hidden)},
            {"position_ids", coreml::MLFeatureValue::withMultiArray(ints(positions))},
            {"causal_mask", coreml::MLFeatureValue::withMultiArray(mask)},
        });
        if (step < kWord12.size()) decoded.push_back(ondrel::test::letterCopyFirstId + (kWord12[step] - 'a'));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(encoder->prediction(encoderInput));
        for (const auto& input : steps)
            benchmark::DoNotOptimize(decoder->prediction(input));
    }
}
BENCHMARK(BM_BarePredictions12)->Unit(benchmark::kMicrosecond);

} // namespace
