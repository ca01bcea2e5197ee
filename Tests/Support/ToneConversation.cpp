#include "Support/ToneConversation.hpp"

#include "Solvane/Diarizer/Core/RTTM.hpp"
#include "Support/FixtureFamilies.hpp"
#include "Support/ToneSpeakers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <stdexcept>

namespace ondrel::test {

namespace {

namespace ts = tonespeakers;

// Times are whole centiseconds, so segment bounds are exact in the RTTM and fall on sample boundaries.
std::int64_t uniform(std::mt19937& rng, std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}

void addTone(std::vector<float>& samples, std::size_t speaker, std::int64_t startCs, std::int64_t endCs) {
    const std::size_t first = static_cast<std::size_t>(startCs) * ts::kSampleRate / 100;
    const std::size_t last =
        std::min(samples.size(), static_cast<std::size_t>(endCs) * ts::kSampleRate / 100);
    const double w = 2.0 * std::numbers::pi * ts::kFrequenciesHz[speaker] / ts::kSampleRate;
    constexpr std::size_t kRamp = ts::kSampleRate / 200; // 5 ms fades, so no click spreads to other bands
    for (std::size_t n = first; n < last; ++n) {
        const std::size_t edge = std::min(n - first, last - 1 - n);
        const double fade = edge >= kRamp ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / kRamp);
        samples[n] += static_cast<float>(ts::kAmplitude * fade * std::sin(w * static_cast<double>(n)));
    }
}

} // namespace

ToneConversation makeToneConversation(double seconds, std::uint32_t seed) {
    if (!(seconds >= 5.0 && seconds <= 86400.0))
        throw std::invalid_argument("a tone conversation lasts from 5 s to 24 h");
    std::mt19937 rng(seed);
    const auto totalCs = static_cast<std::int64_t>(seconds * 100.0);
    ToneConversation c;
    c.samples.assign(static_cast<std::size_t>(totalCs) * ts::kSampleRate / 100, 0.0f);

    bool longSilenceDone = false;
    std::size_t previous = ts::kNames.size();
    std::int64_t t = 50;
    for (int turn = 0; t < totalCs - 100; ++turn) {
        std::size_t speaker = static_cast<std::size_t>(uniform(rng, 0, 1));
        if (previous < ts::kNames.size() && speaker >= previous) ++speaker; // never the one who just spoke
        const std::int64_t end = std::min(t + uniform(rng, 200, 800), totalCs - 50);
        if (end - t < 50) break;
        c.segments.push_back({std::string(ts::kNames[speaker]), t / 100.0, end / 100.0});
        addTone(c.samples, speaker, t, end);
        previous = speaker;
        if (!longSilenceDone && end * 5 >= totalCs * 2) {
            t = end + 400;
            longSilenceDone = true;
        } else if (turn % 3 == 2) {
            t = end - uniform(rng, 50, 150); // the next speaker cuts in
        } else {
            t = end + uniform(rng, 30, 100);
        }
    }
    std::sort(c.segments.begin(), c.segments.end(),
              [](const auto& a, const auto& b) { return a.start < b.start; });
    return c;
}

void writeToneConversation(const std::filesystem::path& folder, const ToneConversation& conversation) {
    std::filesystem::create_directories(folder);
    writeFixtureWav(folder / "conversation.wav", conversation.samples);
    solvane::RTTM::write(folder / "conversation.rttm", conversation.segments, "conversation");
}

void writeToneConversationCommand(const std::filesystem::path& folder,
                                  const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    const double seconds = read.number("--seconds").value_or(60.0);
    const double seed = read.number("--seed").value_or(1.0);
    read.finish();
    if (!(seconds >= 5.0 && seconds <= 86400.0))
        throw FixtureUsageError("--seconds must lie from 5 to 86400");
    if (!(seed >= 0.0 && seed <= 4294967295.0 && seed == std::floor(seed)))
        throw FixtureUsageError("--seed must be a whole number from 0 to 4294967295");

    const ToneConversation conversation = makeToneConversation(seconds, static_cast<std::uint32_t>(seed));
    writeToneConversation(folder, conversation);
    std::printf("Wrote %s and %s: %zu turns of the tone speakers over %.2f s\n",
                (folder / "conversation.wav").c_str(), (folder / "conversation.rttm").c_str(),
                conversation.segments.size(),
                static_cast<double>(conversation.samples.size()) / ts::kSampleRate);
}

} // namespace ondrel::test
