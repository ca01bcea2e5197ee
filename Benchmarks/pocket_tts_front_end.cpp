// PocketTTS text and voice loading speed. Encoding with a 4,000-piece vocabulary and chunking are linear:
// doubling the text (4,000 to 8,000 characters for encode, 20,000 to 40,000 for chunkTextWithMetadata) should
// cost at most 2.2x. Loading a 24-layer voice file with T = 512 (96 MiB) should stay within 1.5x of reading
// the same file's bytes. The *Ratio benchmarks print the ratios as counters.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/TextChunking.hpp"
#include "Support/PocketTtsFixtures.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>

namespace {

using namespace solvane;

// The tokenizer is built once, on first use, and shared by every benchmark here, so its
// construction is never part of a timed run. Its vocabulary starts with one boundary piece scored
// -2, then 94 single-character pieces '!' to '~' scored -8, then generated pieces until it holds
// 4,000.
const SentencePieceTokenizer& tokenizer() {
    static const SentencePieceTokenizer instance = [] {
        ondrel::test::TokenizerPieces pieces{{"\xE2\x96\x81", -2}};
        for (char c = '!'; c <= '~'; ++c) pieces.push_back({std::string(1, c), -8});
        // Each generated piece spells i in base 26 with lowercase letters, least significant digit
        // first, and every third one is prefixed with the boundary piece's bytes. For example, i =
        // 27 gives "b" then "b", so "bb", prefixed because 27 % 3 == 0, with score -3 - 27/10 =
        // -5.7.
        for (int i = 0; pieces.size() < 4000; ++i) {
            std::string piece = (i % 3 == 0) ? "\xE2\x96\x81" : "";
            for (int n = i; ; n /= 26) {
                piece += static_cast<char>('a' + n % 26);
                if (n < 26) break;
            }
            pieces.push_back({piece, -3.0f - static_cast<float>(i % 97) / 10.0f});
        }
        return SentencePieceTokenizer(ondrel::test::tokenizerModelBytes(pieces));
    }();
    return instance;
}

// Builds text of exactly `characters` bytes by cycling the 18 words with stride 7 (indices 0, 7,
// 14, 3, ...). Since 7 and 18 share no factor, every word appears once in each 18 steps. The final
// resize cuts the last word, so the length is exact.
std::string text(std::size_t characters) {
    static const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dogs,", "and",
                                  "Dr.", "Smith", "said", "3.5", "times!", "Really?", "yes.", "1,000", "then"};
    std::string out;
    for (std::size_t i = 0; out.size() < characters; ++i) out += std::string(words[(i * 7) % 18]) + " ";
    out.resize(characters);
    return out;
}

// Runs the work `runs` times and returns the middle of the sorted times (index 2 of 5), so one
// disturbed run cannot move the result. With an even count it takes the upper of the two middle
// times.
double medianSeconds(const std::function<void()>& work, int runs = 5) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The argument is the text length in characters, so the two registered sizes show how time grows
// when the input doubles.
void BM_Encode(benchmark::State& state) {
    const std::string input = text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer().encode(input));
}
BENCHMARK(BM_Encode)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_ChunkText(benchmark::State& state) {
    const std::string input = text(static_cast<std::size_t>(state.range(0)));
    // Uses the same arguments as BM_ChunkTextRatio, so its absolute times match the ratio's
    // inputs.
    for (auto _ : state)
        benchmark::DoNotOptimize(PocketTtsSynthesizer::chunkTextWithMetadata(input, tokenizer(), 50,
                                                                             PocketTtsLanguage::english));
}
BENCHMARK(BM_ChunkText)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

// Each iteration overwrites the ratio, so the counter holds the last one. Each side is the median
// of five runs, with the large text timed before the small one.
void BM_EncodeRatio(benchmark::State& state) {
    const std::string small = text(4000), large = text(8000);
    double ratio = 0;
    for (auto _ : state)
        ratio = medianSeconds([&] { benchmark::DoNotOptimize(tokenizer().encode(large)); }) /
                medianSeconds([&] { benchmark::DoNotOptimize(tokenizer().encode(small)); });
    state.counters["ratio_8k_over_4k"] = ratio; // at most 2.2
}
BENCHMARK(BM_EncodeRatio)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ChunkTextRatio(benchmark::State& state) {
    const std::string small = text(20000), large = text(40000);
    const auto chunk = [](const std::string& input) {
        benchmark::DoNotOptimize(
            PocketTtsSynthesizer::chunkTextWithMetadata(input, tokenizer(), 50, PocketTtsLanguage::english));
    };
    double ratio = 0;
    for (auto _ : state) ratio = medianSeconds([&] { chunk(large); }) / medianSeconds([&] { chunk(small); });
    state.counters["ratio_40k_over_20k"] = ratio; // at most 2.2
}
BENCHMARK(BM_ChunkTextRatio)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_VoiceLoadRatio(benchmark::State& state) {
    // The voice file is written once before any timing, so loading and plain reading work on the
    // same bytes on disk.
    const foundation::ScopedTemporaryDirectory root("pocket-voice-bench");
    const auto path = root.path() / "constants_bin" / "alba.safetensors";
    ondrel::test::writePocketTtsBytes(path,
                                      ondrel::test::pocketTtsVoiceBytes(ondrel::test::pocketTtsVoiceLayers(24, 512)));
    // The baseline sizes a buffer from the file size and fills it with one read, with no parsing,
    // so the ratio shows what loading adds on top of I/O.
    const auto readBytes = [&] {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes(std::filesystem::file_size(path));
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        benchmark::DoNotOptimize(bytes.data());
    };
    const auto load = [&] { benchmark::DoNotOptimize(PocketTtsConstantsLoader::loadVoice("alba", root.path())); };
    double ratio = 0;
    for (auto _ : state) ratio = medianSeconds(load) / medianSeconds(readBytes);
    state.counters["load_over_read"] = ratio; // at most 1.5
}
// Only one iteration, because each ratio already takes ten reads of a 96 MiB file.
BENCHMARK(BM_VoiceLoadRatio)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
