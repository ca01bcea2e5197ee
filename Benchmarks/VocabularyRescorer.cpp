// The rescorer's term-centric pass over one 15 s window (188 CTC frames of 1,025 classes, 40 recognised
// words) against 100 and 200 vocabulary terms, in times real time on one thread (at least 50x wanted);
// doubling the terms should cost at most 2.2x the time.
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Support/CtcToneBundle.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <random>

namespace {

std::string randomWord(std::mt19937& rng, std::size_t minLength, std::size_t maxLength) {
    std::string word;
    const std::size_t length = minLength + rng() % (maxLength - minLength + 1);
    for (std::size_t i = 0; i < length; ++i)
        word += static_cast<char>('a' + rng() % 26);
    return word;
}

void BM_TermCentricPass(benchmark::State& state) {
    const auto termCount = static_cast<std::size_t>(state.range(0));
    std::mt19937 rng(7);
    const foundation::ScopedTemporaryDirectory dir("bench-rescorer");
    std::ofstream(dir.path() / "tokenizer.json") << ondrel::test::kCtcPieceTokenizerJson;

    solvane::CustomVocabularyContext vocabulary;
    for (std::size_t i = 0; i < termCount; ++i) {
        // A quarter of the terms have two words, as product and person names often do.
        std::string text = randomWord(rng, 5, 10);
        if (i % 4 == 0) text.append(" ").append(randomWord(rng, 4, 8));
        std::vector<std::int64_t> ids;
        for (int k = 0; k < 4; ++k)
            ids.push_back(static_cast<std::int64_t>(rng() % 1024));
        vocabulary.terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, ids);
    }
    const solvane::CtcKeywordSpotter spotter(1024);
    const auto rescorer = solvane::VocabularyRescorer::create(
        spotter, vocabulary, solvane::VocabularyRescorer::Config::defaults(), dir.path());

    // 40 words of 0.375 s, and 188 frames of random log-probabilities.
    std::vector<solvane::TokenTiming> tokens;
    std::string transcript;
    for (int w = 0; w < 40; ++w) {
        const std::string word = randomWord(rng, 3, 9);
        tokens.push_back({"\u2581" + word, 0, 0.375 * w, 0.375 * (w + 1), 0.9f});
        transcript += (w ? " " : "") + word;
    }
    std::uniform_real_distribution<float> uniform(-12.0f, -0.1f);
    std::vector<std::vector<float>> logProbs(188, std::vector<float>(1025));
    for (auto& row : logProbs)
        for (auto& v : row)
            v = uniform(rng);

    double seconds = 0.0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(
            rescorer.ctcTokenRescore(transcript, tokens, logProbs, 0.08, 3.0f, 0.1, 0.5f));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    state.counters["xRealTime"] = 15.0 * double(state.iterations()) / seconds;
}
BENCHMARK(BM_TermCentricPass)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
