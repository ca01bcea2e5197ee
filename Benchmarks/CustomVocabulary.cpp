// Speed of the vocabulary-boosting text side. BPE encoding of 10,000 and 20,000 terms (linear: doubling
// should cost at most 2.2x); loading a 1,000,000-line ARPA file beside a plain read-and-split-lines pass over
// the same file (the load should stay within 3x of it); prefix beam search over 188 frames of 1,025 classes
// with 16 candidates at widths 8 and 16 (at most 2.2x).
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/BpeTokenizer.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <random>

namespace {

// One temporary directory holds both the tokenizer and the ARPA fixtures. As a function-local
// static it is created on first use and removed only at program exit, so files written into it
// stay in place for every benchmark that reads them.
const foundation::ScopedTemporaryDirectory& folder() {
    static const foundation::ScopedTemporaryDirectory dir("bench-vocabulary");
    return dir;
}

// The length is drawn uniformly from minLength to maxLength inclusive: for 4 to 10, rng() % 7
// gives 0..6, plus 4. This needs maxLength >= minLength.
std::string randomWord(std::mt19937& rng, std::size_t minLength, std::size_t maxLength) {
    std::string word;
    const std::size_t length = minLength + rng() % (maxLength - minLength + 1);
    for (std::size_t i = 0; i < length; ++i)
        word += static_cast<char>('a' + rng() % 26);
    return word;
}

// A tokenizer of the 26 letters, every letter pair and 200 three-letter pieces, with and without "▁".
std::shared_ptr<const solvane::BpeTokenizer> tokenizer() {
    // Built once per process by the immediately invoked lambda, so both term counts share one
    // tokenizer. tokenizer.json must be written before BpeTokenizer::load reads the folder.
    static const auto loaded = [] {
        foundation::OrderedJson vocab = foundation::OrderedJson::object();
        foundation::OrderedJson merges = foundation::OrderedJson::array();
        const std::string marker = "\u2581";
        // Ids follow insertion order. <unk> is 0 and the marker is 1, then letters and marked
        // letters take 2..53 and the 676 pairs take 54..729, so the first random piece gets 730.
        std::int64_t id = 0;
        vocab["<unk>"] = id++;
        vocab[marker] = id++;
        for (char a = 'a'; a <= 'z'; ++a) {
            vocab[std::string(1, a)] = id++;
            vocab[marker + a] = id++;
            // A merge is its two parts separated by a space; this one joins the marker and a
            // letter into the marked-letter entry added just above.
            merges.push_back(marker + " " + a);
        }
        for (char a = 'a'; a <= 'z'; ++a)
            for (char b = 'a'; b <= 'z'; ++b) {
                vocab[std::string{a, b}] = id++;
                merges.push_back(std::string{a, ' ', b});
            }
        std::mt19937 rng(3);
        for (int i = 0; i < 200; ++i) {
            // A repeated random piece overwrites its earlier id in vocab while id still advances,
            // and its merge is pushed again.
            const std::string piece = randomWord(rng, 3, 3);
            vocab[piece] = id++;
            // The first two letters are already a pair token, so merging them with the third
            // builds the piece: "xyz" gives the merge "xy z".
            merges.push_back(piece.substr(0, 2) + " " + piece.substr(2));
        }
        foundation::OrderedJson root{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
        std::ofstream(folder().path() / "tokenizer.json") << root.dump();
        return solvane::BpeTokenizer::load(folder().path());
    }();
    return loaded;
}

void BM_BpeEncodeTerms(benchmark::State& state) {
    const auto bpe = tokenizer();
    // The seed is fixed, so the 20,000-term list begins with exactly the 10,000 terms of the
    // smaller run, and the doubling compares like with like.
    std::mt19937 rng(5);
    std::vector<std::string> terms;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        terms.push_back(randomWord(rng, 4, 10));
        // Every third term (i = 0, 3, 6, ...) gets a second word after a space, so about a third
        // are two-word phrases.
        if (i % 3 == 0) terms.back().append(" ").append(randomWord(rng, 3, 8));
    }
    for (auto _ : state)
        for (const auto& term : terms)
            benchmark::DoNotOptimize(bpe->encode(term, false, true));
    state.SetLabel(std::to_string(state.range(0)) + " terms");
}
BENCHMARK(BM_BpeEncodeTerms)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

// 1,000,000 lines: 200,000 unigrams and 800,000 bigrams over them.
const std::filesystem::path& arpaFile() {
    // Written once and shared by BM_ArpaLoad and BM_ReadAndSplitLines, so the load and the plain
    // line pass read the same bytes.
    static const std::filesystem::path file = [] {
        const auto path = folder().path() / "large.arpa";
        std::ofstream out(path, std::ios::binary);
        std::mt19937 rng(7);
        std::vector<std::string> words;
        for (int i = 0; i < 200000; ++i)
            words.push_back(randomWord(rng, 3, 9) + std::to_string(i));
        out << "\\data\\\nngram 1=200000\nngram 2=800000\n\n\\1-grams:\n";
        for (const auto& w : words)
            out << "-" << (rng() % 5000) / 1000.0 << '\t' << w << "\t-0.3\n";
        out << "\n\\2-grams:\n";
        for (int i = 0; i < 799994; ++i)
            out << "-" << (rng() % 3000) / 1000.0 << '\t' << words[rng() % words.size()] << '\t'
                << words[rng() % words.size()] << '\n';
        out << "\n\\end\\\n";
        return path;
    }();
    return file;
}

void BM_ArpaLoad(benchmark::State& state) {
    const auto& file = arpaFile();
    // The timing covers the whole load, file reading included, which is what the 3x comparison
    // with BM_ReadAndSplitLines measures against.
    for (auto _ : state)
        benchmark::DoNotOptimize(solvane::ARPALanguageModel::load(file));
}
BENCHMARK(BM_ArpaLoad)->Unit(benchmark::kMillisecond);

void BM_ReadAndSplitLines(benchmark::State& state) {
    const auto& file = arpaFile();
    for (auto _ : state) {
        std::ifstream in(file, std::ios::binary);
        std::string line;
        std::size_t count = 0;
        // Summing line sizes into count, which goes to DoNotOptimize, keeps the read loop from
        // being dropped.
        while (std::getline(in, line))
            count += line.size();
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_ReadAndSplitLines)->Unit(benchmark::kMillisecond);

void BM_CtcBeamSearch(benchmark::State& state) {
    constexpr std::size_t frames = 188, classes = 1025;
    std::mt19937 rng(9);
    std::vector<std::vector<float>> logProbs(frames, std::vector<float>(classes));
    // Each frame is filled with exp(k/100) for k in 0..999, then divided by its sum and logged.
    // The result is a log-softmax whose probabilities sum to 1 within float rounding.
    for (auto& frame : logProbs) {
        float sum = 0.0f;
        for (auto& value : frame)
            sum += (value = std::exp(static_cast<float>(rng() % 1000) / 100.0f));
        for (auto& value : frame)
            value = std::log(value / sum);
    }
    solvane::CtcVocabulary vocabulary;
    // Ids 0..1023 get text, and every fourth one (0, 4, 8, ...) starts with the word marker. Class
    // 1024, the last of 1,025, has none; it is the 1024 passed to ctcBeamSearch.
    for (std::int64_t id = 0; id < 1024; ++id)
        vocabulary[id] = (id % 4 == 0 ? "\u2581" : "") + std::to_string(id);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            solvane::ctcBeamSearch(logProbs, vocabulary, nullptr, state.range(0), 1.0f, 0.0f, 1024, 16));
    state.SetLabel("width " + std::to_string(state.range(0)));
}
BENCHMARK(BM_CtcBeamSearch)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

// This repeats the frame construction of BM_CtcBeamSearch, with the seed as a parameter.
std::vector<std::vector<float>> randomLogProbs(std::size_t frames, std::size_t classes, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<float>> logProbs(frames, std::vector<float>(classes));
    for (auto& frame : logProbs) {
        float sum = 0.0f;
        for (auto& value : frame)
            sum += (value = std::exp(static_cast<float>(rng() % 1000) / 100.0f));
        for (auto& value : frame)
            value = std::log(value / sum);
    }
    return logProbs;
}

void BM_CtcWordSpotMultiple(benchmark::State& state) {
    const auto logProbs = randomLogProbs(static_cast<std::size_t>(state.range(0)), 1025, 11);
    std::vector<std::int64_t> keyword;
    for (std::int64_t i = 0; i < state.range(1); ++i)
        keyword.push_back(17 * i + 3);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            solvane::CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, keyword, -15.0f, true, 1024));
    state.SetLabel(std::to_string(state.range(0)) + " frames, " + std::to_string(state.range(1)) + " tokens");
}
// Each case doubles one argument against 188 frames x 4 tokens: the frames (376) or the keyword
// length (8).
BENCHMARK(BM_CtcWordSpotMultiple)
    ->Args({188, 4})
    ->Args({376, 4})
    ->Args({188, 8})
    ->Unit(benchmark::kMicrosecond);

} // namespace
