// Mandarin front-end speed. MandarinG2P::phonemize without the polyphone model on 2,000 and 4,000 characters,
// MandarinJiebaHmm::segment on 10,000 and 20,000, and MandarinNumberNormalizer::normalize on one run of
// 16,000 and 32,000 digits (read digit by digit): doubling the text should cost at most 2.2x (all are
// linear). And the polyphone model: disambiguate with ten targets beside the ten bare predictions on prepared
// inputs; the work around the runs (encoding, filling the arrays, reading the logits) should stay under 10%.
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinG2P.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Support/MandarinAssets.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace solvane;

// The ten characters every test text is built from. "行" and "了" get two readings in the dictionary
// below, and tenTargets picks exactly these two as polyphonic targets.
const std::vector<std::string> kCharacters{"行", "业", "我", "很", "好", "你", "银", "了", "解", "走"};

// Returns exactly `characters` characters. Each position with i % 17 == 16 is a full-width comma.
// Every other position takes kCharacters[(7i + i/3) % 10]: i = 0 gives "行", i = 1 gives index 7
// "了", and i = 3 gives (21 + 1) % 10 = 2 "我". The length grows linearly with the argument, so the
// doubled arguments double the work.
std::string text(std::size_t characters) {
    std::string out;
    for (std::size_t i = 0; i < characters; ++i) {
        out += (i % 17 == 16) ? "，" : kCharacters[(i * 7 + i / 3) % kCharacters.size()];
    }
    return out;
}

// Readings line up with kCharacters index by index. Each is keyed by the code point of its
// character, which nextScalar decodes from offset 0. Three two-character phrases are added beside
// the single readings.
MandarinPinyinDict dictionary() {
    MandarinPinyinDict::Singles singles;
    const std::vector<std::vector<std::string>> readings{{"xíng", "háng"}, {"yè"}, {"wǒ"},  {"hěn"},
                                                         {"hǎo"},          {"nǐ"}, {"yín"}, {"le", "liǎo"},
                                                         {"jiě"},          {"zǒu"}};
    for (std::size_t i = 0; i < kCharacters.size(); ++i) {
        std::size_t offset = 0;
        singles[static_cast<std::uint32_t>(foundation::text::nextScalar(kCharacters[i], offset))] =
            readings[i];
    }
    return MandarinPinyinDict({{"你好", {"nǐ", "hǎo"}}, {"银行", {"yín", "háng"}}, {"了解", {"liǎo", "jiě"}}},
                              singles);
}

// Four-state tables: start log-probabilities, a 4x4 transition matrix of all -1, and one emission
// row per character. The -1e9 starts make states 1 and 2 practically unreachable at the first
// character. Emission for state 0 falls from -1 to -1.9 as the index rises, while state 2 rises
// from -1.9 to -1, so the best state changes along the text; for example, "行" (i = 0) gets {-1,
// -2, -1.9, -1.5}.
MandarinJiebaHmmTables tables() {
    std::unordered_map<std::string, std::vector<double>> emit;
    for (std::size_t i = 0; i < kCharacters.size(); ++i) {
        const double d = static_cast<double>(i);
        emit[kCharacters[i]] = {-1 - d / 10, -2, -1 - (9 - d) / 10, -1.5};
    }
    return MandarinJiebaHmmTables({-0.5, -1e9, -1e9, -1},
                                  std::vector<std::vector<double>>(4, {-1, -1, -1, -1}), emit);
}

void BM_Phonemize(benchmark::State& state) {
    // The null third argument leaves out the polyphone model, so only dictionary lookup and
    // segmentation are timed.
    const MandarinG2P g2p(dictionary(), MandarinJiebaHmm(tables()), nullptr);
    // The input is built before the loop, so building it is not timed.
    const std::string input = text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(g2p.phonemize(input));
}
BENCHMARK(BM_Phonemize)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_HmmSegment(benchmark::State& state) {
    const MandarinJiebaHmm hmm(tables());
    const std::string input = text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(hmm.segment(input));
}
BENCHMARK(BM_HmmSegment)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_NormalizeDigitRun(benchmark::State& state) {
    std::string digits;
    // Digit i is 7i mod 10, which cycles 0,7,4,1,8,5,2,9,6,3. Because 7 and 10 share no factor,
    // every ten positions contain all ten digits.
    for (std::int64_t i = 0; i < state.range(0); ++i)
        digits += static_cast<char>('0' + (i * 7) % 10);
    // The run sits between two non-digit characters, so it forms one run of exactly range(0)
    // digits.
    const std::string input = "共" + digits + "个";
    for (auto _ : state)
        benchmark::DoNotOptimize(MandarinNumberNormalizer::normalize(input));
}
BENCHMARK(BM_NormalizeDigitRun)->Arg(16000)->Arg(32000)->Unit(benchmark::kMillisecond);

// Writes the g2pw files into a temporary directory and loads the compiled model from it. The
// directory lives as long as the fixture, so vocab.txt and POLYPHONIC_CHARS.txt can still be read
// by later loads.
struct Fixture {
    foundation::ScopedTemporaryDirectory dir{"g2pw-bench"};
    std::shared_ptr<coreml::MLModel> model;
    Fixture() {
        ondrel::test::writeG2pwFixture(dir.path());
        model = coreml::MLModel::load(dir.path() / "g2pw.mlmodelc");
    }
};
// A function-local static, built on first use and shared by both polyphone benchmarks, so loading
// the model stays out of every timed loop.
const Fixture& fixture() {
    static const Fixture f;
    return f;
}
// Splits 80 characters into grapheme clusters, so the indexes in targets count characters, not
// bytes.
std::vector<std::string> sentence() {
    return foundation::text::graphemeClusters(text(80));
}
// Collects the indexes of the first ten "行" or "了". It returns fewer when the sentence holds
// fewer; with text(80), indexes 0 ("行") and 1 ("了") come first.
std::vector<std::ptrdiff_t> tenTargets(const std::vector<std::string>& chars) {
    std::vector<std::ptrdiff_t> targets;
    for (std::size_t i = 0; i < chars.size() && targets.size() < 10; ++i) {
        if (chars[i] == "行" || chars[i] == "了") targets.push_back(static_cast<std::ptrdiff_t>(i));
    }
    return targets;
}

void BM_Disambiguate10(benchmark::State& state) {
    const auto& f = fixture();
    MandarinG2pwModel g2pw(f.model, MandarinBertTokenizer::load(f.dir.path() / "vocab.txt"),
                           MandarinPolyphoneCatalog::load(f.dir.path() / "POLYPHONIC_CHARS.txt"));
    const auto chars = sentence();
    const auto targets = tenTargets(chars);
    // After SkipWithError the benchmark loop runs no iteration, so a short target list gives no
    // misleading figure.
    if (targets.size() != 10) state.SkipWithError("the sentence needs ten polyphonic characters");
    for (auto _ : state)
        benchmark::DoNotOptimize(g2pw.disambiguate(chars, targets));
}
BENCHMARK(BM_Disambiguate10)->Unit(benchmark::kMicrosecond);

// Encodes and fills the arrays up front, so the loop times only the ten predictions. Its figure is
// the floor for BM_Disambiguate10.
void BM_BarePredictions10(benchmark::State& state) {
    const auto& f = fixture();
    const auto tokenizer = MandarinBertTokenizer::load(f.dir.path() / "vocab.txt");
    const auto chars = sentence();
    const auto encoded = tokenizer.encode(chars);
    // Wraps int32 values in a multi-array of the given shape. The {1, 512} shapes below rely on
    // the encoder returning 512 values per field.
    const auto array = [](const std::vector<std::int32_t>& values, std::vector<std::int64_t> shape) {
        auto a = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::int32);
        coreml::writeInt32s(*a, values);
        return coreml::MLFeatureValue::withMultiArray(a);
    };
    std::vector<coreml::MLDictionaryFeatureProvider> inputs;
    for (const auto target : tenTargets(chars)) {
        inputs.emplace_back(std::map<std::string, coreml::MLFeatureValue>{
            {"input_ids", array(encoded.inputIds, {1, 512})},
            {"attention_mask", array(encoded.attentionMask, {1, 512})},
            {"token_type_ids", array(encoded.tokenTypeIds, {1, 512})},
            {"target_position", array({static_cast<std::int32_t>(
                                          encoded.tokenPositionForChar[static_cast<std::size_t>(target)])},
                                      {1})},
        });
    }
    // One iteration makes all ten predictions, matching one disambiguate call with ten targets.
    for (auto _ : state) {
        for (const auto& input : inputs)
            benchmark::DoNotOptimize(f.model->prediction(input));
    }
}
BENCHMARK(BM_BarePredictions10)->Unit(benchmark::kMicrosecond);

} // namespace
