// Speech-synthesis front end speed. The text helpers run on 10,000 and 20,000 words of mixed text (their
// times should differ by about 2x: linear); each output filter runs on 60 s of 24 kHz audio on one thread,
// with "x_realtime" the seconds of audio per second of wall time.
#include "Solvane/TTS/G2P/EnglishTextNormalizer.hpp"
#include "Solvane/TTS/SSML/SSMLProcessor.hpp"
#include "Solvane/TTS/Shared/AudioPostProcessor.hpp"
#include "Solvane/TTS/Shared/PhonemeChunker.hpp"
#include "Support/AudioFixtures.hpp"

#include <benchmark/benchmark.h>

namespace {

// Words with numbers, times, ordinals and decimals in every sentence, and SSML elements now and then.
std::string mixedText(std::size_t words, bool markup) {
    static const char* pieces[] = {
        "The",   "meeting", "starts", "at",    "3:05 pm", "on",    "the",
        "21st",  "and",     "costs",  "42",    "dollars", "or",    "3.14",
        "each,", "café",    "naïve",  "1,000", "mp3",     "files", "\xF0\x9F\x98\x80"};
    std::string text;
    for (std::size_t i = 0; i < words; ++i) {
        if (markup && i % 25 == 10) {
            text += "<phoneme ph=\"t\xC9\x99\xCB\x88me\xC9\xAAto\xCA\x8A\">tomato</phoneme> ";
        } else if (markup && i % 25 == 20) {
            text += "<say-as interpret-as=\"date\">12/25/2024</say-as> <sub alias=\"doctor\">Dr.</sub> ";
        } else {
            text += pieces[i % std::size(pieces)];
            text += ' ';
        }
    }
    return text;
}

// A long phoneme string with blanks and punctuation, as the phonemizer hands it to the chunker.
std::string phonemeText(std::size_t words) {
    static const char* pieces[] = {"ðə",  "mˈiːtɪŋ,", "stˈɑːɹts", "æt",  "θɹˈiː.",
                                   "ˈoʊ", "fˈaɪv—",   "pˈiː",     "ˈɛm;"};
    std::string text;
    for (std::size_t i = 0; i < words; ++i) {
        text += pieces[i % std::size(pieces)];
        text += ' ';
    }
    return text;
}

void BM_EnglishTextNormalizer(benchmark::State& state) {
    const auto text = mixedText(static_cast<std::size_t>(state.range(0)), false);
    for (auto _ : state)
        benchmark::DoNotOptimize(solvane::EnglishTextNormalizer::normalize(text));
}
BENCHMARK(BM_EnglishTextNormalizer)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_SSMLProcessor(benchmark::State& state) {
    const auto text = mixedText(static_cast<std::size_t>(state.range(0)), true);
    for (auto _ : state)
        benchmark::DoNotOptimize(solvane::SSMLProcessor::process(text));
}
BENCHMARK(BM_SSMLProcessor)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_PhonemeChunker(benchmark::State& state) {
    const auto text = phonemeText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(solvane::PhonemeChunker::chunk(text, 510));
}
BENCHMARK(BM_PhonemeChunker)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

template <typename Filter> void filterBenchmark(benchmark::State& state, Filter filter) {
    const auto source = ondrel::test::sine(220.0, 24000.0, 60 * 24000, 0.3);
    std::vector<float> samples = source;
    for (auto _ : state) {
        filter(samples);
        benchmark::DoNotOptimize(samples.data());
        benchmark::ClobberMemory();
    }
    state.counters["x_realtime"] = benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate);
}

namespace post = solvane::AudioPostProcessor;
void BM_RemoveRumble60s(benchmark::State& state) {
    filterBenchmark(state, [](std::vector<float>& s) { post::removeRumble(s, 24000, 80); });
}
void BM_DeEss60s(benchmark::State& state) {
    filterBenchmark(state, [](std::vector<float>& s) { post::deEss(s, 24000, 6000, -6); });
}
void BM_SmoothHighFrequencies60s(benchmark::State& state) {
    filterBenchmark(state, [](std::vector<float>& s) { post::smoothHighFrequencies(s, 24000, 10000); });
}
void BM_ApplyTtsPostProcessing60s(benchmark::State& state) {
    filterBenchmark(state, [](std::vector<float>& s) { post::applyTtsPostProcessing(s, 24000, -6, true); });
}
BENCHMARK(BM_RemoveRumble60s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeEss60s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmoothHighFrequencies60s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyTtsPostProcessing60s)->Unit(benchmark::kMillisecond);

} // namespace
