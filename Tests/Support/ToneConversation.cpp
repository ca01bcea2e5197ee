/*
 * Builds a seeded conversation of tone voices and its RTTM reference, for diarization tests and
 * the `make-tone-bundle` conversation fixture. planConversation draws every turn on a centisecond
 * grid from one mt19937, and renderBlock turns any sample range of that plan into summed sine
 * tones with raised-cosine edges. Because a block depends only on the plan and its offset, the
 * same plan can be rendered whole in memory (makeToneConversation) or a minute at a time straight
 * into a WAV (writeToneConversation with seconds). The command entry point checks its arguments as
 * usage errors before planning, then reports the turn count read back from the RTTM.
 */
#include "Support/ToneConversation.hpp"

#include "Solvane/Diarizer/Core/RTTM.hpp"
#include "Support/FixtureFamilies.hpp"
#include "Support/SortformerToneModel.hpp"
#include "Support/ToneSpeakers.hpp"
#include "Tools/Support/OutputFile.hpp"

#include "Solvane/Shared/AudioWAV.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ondrel::test {

namespace {

namespace ts = tonespeakers;

// Times are whole centiseconds, so segment bounds are exact in the RTTM and fall on sample boundaries.
std::int64_t uniform(std::mt19937& rng, std::int64_t lo, std::int64_t hi) {
    // Both bounds are inclusive, so uniform(rng, 30, 100) gives a pause of 0.30 to 1.00 s.
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}

// One speaker's sine: its frequency in Hz, its peak amplitude and how many samples each fade in
// and fade out take.
struct Voice {
    double hz;
    double amplitude;
    std::size_t ramp; // samples of each raised-cosine edge
};

// At 16 kHz the tone speakers' ramp is 16000 / 200 = 80 samples and the band voices' ramp is 3 *
// 16000 / 100 = 480 samples. `speaker` indexes the voice set's frequency table directly, so it
// must stay below that table's size; planConversation checks this before drawing any turn.
Voice voiceOf(const ToneConversationShape& shape, std::size_t speaker) {
    // 5 ms fades, so no click spreads to other bands; the band tones take 30 ms.
    if (shape.voices == ToneConversationShape::Voices::toneSpeakers)
        return {ts::kFrequenciesHz[speaker], ts::kAmplitude, ts::kSampleRate / 200};
    return {ondrel::test::sortformerToneFrequencies[speaker], 0.4, 3 * ts::kSampleRate / 100};
}

// A turn spans [startCs, endCs) in centiseconds; renderBlock turns each bound into a sample index
// by multiplying by 160.
struct Turn {
    Voice voice;
    std::int64_t startCs, endCs;
};

// The turns and the reference; the samples are rendered from the turns, all at once or block by block.
struct Plan {
    // Always a whole number of centiseconds times 160 samples.
    std::size_t sampleCount = 0;
    std::vector<Turn> turns; // in order of start
    std::vector<solvane::DERSpeakerSegment> segments;
};

// Validates the arguments, then walks a cursor `t` through the recording, appending one turn per
// step and moving `t` to the next start as a pause, an overlap or the single long silence.
Plan planConversation(double seconds, std::uint32_t seed, const ToneConversationShape& shape) {
    if (!(seconds >= 5.0 && seconds <= 86400.0))
        throw std::invalid_argument("a tone conversation lasts from 5 s to 24 h");
    const int voices = shape.voices == ToneConversationShape::Voices::toneSpeakers
                           ? static_cast<int>(ts::kNames.size())
                           : static_cast<int>(ondrel::test::sortformerToneFrequencies.size());
    if (shape.speakers < 2 || shape.speakers > voices)
        throw std::invalid_argument("a tone conversation of these voices has 2 to " + std::to_string(voices) +
                                    " speakers");
    if (!(shape.minTurnSeconds >= 0.5 && shape.minTurnSeconds <= shape.maxTurnSeconds &&
          shape.maxTurnSeconds <= 60.0))
        throw std::invalid_argument("tone conversation turns last from 0.5 to 60 s, the shortest first");
    // Speaker index i is written to the RTTM as kNames[i], so speaker 0 is "A".
    static constexpr std::array<std::string_view, 4> kNames = {"A", "B", "C", "D"};
    const auto speakers = static_cast<std::size_t>(shape.speakers);
    // Rounded to the nearest centisecond: 2.0 s gives 200 and 8.0 s gives 800.
    const auto minTurnCs = static_cast<std::int64_t>(std::lround(shape.minTurnSeconds * 100.0));
    const auto maxTurnCs = static_cast<std::int64_t>(std::lround(shape.maxTurnSeconds * 100.0));
    std::mt19937 rng(seed);
    // Truncated, not rounded: 60.004 s gives 6000 cs, and sampleCount is then 6000 * 160 = 960000.
    const auto totalCs = static_cast<std::int64_t>(seconds * 100.0);
    Plan plan;
    plan.sampleCount = static_cast<std::size_t>(totalCs) * ts::kSampleRate / 100;

    bool longSilenceDone = false;
    // `speakers` is an out-of-range index meaning nobody has spoken yet, which turns off the skip
    // below for the first turn.
    std::size_t previous = speakers;
    // The first turn starts at 0.5 s, and no turn starts in the last second of the recording.
    std::int64_t t = 50;
    for (int turn = 0; t < totalCs - 100; ++turn) {
        // Draws among speakers - 1 indices, then shifts past the previous speaker. With 3 speakers
        // and previous = 1, a draw of 0 stays 0 and a draw of 1 becomes 2.
        std::size_t speaker =
            static_cast<std::size_t>(uniform(rng, 0, static_cast<std::int64_t>(speakers) - 2));
        if (previous < speakers && speaker >= previous) ++speaker; // never the one who just spoke
        // Capped so the last 0.5 s is silent. A turn left shorter than 0.5 s by that cap ends the
        // plan, so no turn is ever shorter than 50 cs.
        const std::int64_t end = std::min(t + uniform(rng, minTurnCs, maxTurnCs), totalCs - 50);
        if (end - t < 50) break;
        plan.segments.push_back({std::string(kNames[speaker]), t / 100.0, end / 100.0});
        plan.turns.push_back({voiceOf(shape, speaker), t, end});
        previous = speaker;
        // The first turn ending at or after 40% of the length (end >= 2400 cs in a 6000 cs
        // recording) is followed by a 4 s silence, and this happens only once.
        if (!longSilenceDone && end * 5 >= totalCs * 2) {
            t = end + 400;
            longSilenceDone = true;
        } else if (turn % 3 == 2) {
            t = end - uniform(rng, 50, 150); // the next speaker cuts in
        } else {
            t = end + uniform(rng, 30, 100);
        }
    }
    // Sorts the reference by start time, because an overlapping turn starts before the previous
    // segment ends.
    std::sort(plan.segments.begin(), plan.segments.end(),
              [](const auto& a, const auto& b) { return a.start < b.start; });
    return plan;
}

// The samples [offset, offset + block.size()) of the recording: the tones of the turns that reach into them,
// added in turn order, so a block is exactly that stretch of the whole recording.
void renderBlock(const Plan& plan, std::size_t offset, std::span<float> block) {
    std::fill(block.begin(), block.end(), 0.0f);
    const std::size_t blockEnd = offset + block.size();
    for (const Turn& turn : plan.turns) {
        // A centisecond is 160 samples. The end is clamped to the recording's length.
        const std::size_t first = static_cast<std::size_t>(turn.startCs) * ts::kSampleRate / 100;
        const std::size_t last =
            std::min(plan.sampleCount, static_cast<std::size_t>(turn.endCs) * ts::kSampleRate / 100);
        // The break relies on `turns` being in order of start, as the Plan field states. Turns
        // that ended before this block are skipped.
        if (first >= blockEnd) break;
        if (last <= offset) continue;
        const Voice& voice = turn.voice;
        const double w = 2.0 * std::numbers::pi * voice.hz / ts::kSampleRate;
        for (std::size_t n = std::max(first, offset); n < std::min(last, blockEnd); ++n) {
            // `edge` is the distance to the nearer end of the turn. The raised-cosine fade climbs
            // from 0 at the edge to 1 after `ramp` samples; with ramp 80 and edge 40 it is 0.5.
            const std::size_t edge = std::min(n - first, last - 1 - n);
            const double fade =
                edge >= voice.ramp ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / voice.ramp);
            // The phase comes from the absolute sample index n, so splitting the recording into
            // blocks changes no sample. Overlapping turns add.
            block[n - offset] +=
                static_cast<float>(voice.amplitude * fade * std::sin(w * static_cast<double>(n)));
        }
    }
}

// 16-bit PCM as AudioWAV::data writes it, one block of samples at a time, put in place when whole.
void writeConversationWav(const std::filesystem::path& file, const Plan& plan) {
    tools::OutputFile out(file);
    // The header of an empty recording, whose size fields are then set by hand. Byte 4 holds the
    // RIFF size (36 + data) and byte 40 the data size, as in a 44-byte header. A day is 86400 *
    // 16000 * 2 = 2,764,800,000 bytes, which still fits in 32 bits.
    std::vector<std::uint8_t> header = solvane::AudioWAV::data({}, ts::kSampleRate, false);
    const std::uint64_t dataSize = 2ull * plan.sampleCount;
    const auto put32 = [&](std::size_t at, std::uint64_t value) {
        for (int i = 0; i < 4; ++i) header[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    put32(4, 36 + dataSize);
    put32(40, dataSize);
    out.write(header);
    // 60 s blocks of 960000 floats; the last block takes whatever remains.
    std::vector<float> block(static_cast<std::size_t>(ts::kSampleRate) * 60);
    for (std::size_t offset = 0; offset < plan.sampleCount; offset += block.size()) {
        const std::span<float> part(block.data(), std::min(block.size(), plan.sampleCount - offset));
        renderBlock(plan, offset, part);
        // Each block is encoded with its own header, which subspan(header.size()) drops, so only
        // PCM bytes follow the single header written above.
        const std::vector<std::uint8_t> bytes = solvane::AudioWAV::data(part, ts::kSampleRate, false);
        out.write(std::span(bytes).subspan(header.size()));
    }
    out.commit();
}

void writeRttm(const std::filesystem::path& file, const std::vector<solvane::DERSpeakerSegment>& segments) {
    tools::writeOutputFile(file, solvane::RTTM::format(segments, "conversation"));
}

} // namespace

ToneConversation makeToneConversation(double seconds, std::uint32_t seed,
                                      const ToneConversationShape& shape) {
    // Renders the whole recording in one pass, so it holds every sample in memory.
    Plan plan = planConversation(seconds, seed, shape);
    ToneConversation c;
    c.samples.resize(plan.sampleCount);
    renderBlock(plan, 0, c.samples);
    c.segments = std::move(plan.segments);
    return c;
}

void writeToneConversation(const std::filesystem::path& folder, const ToneConversation& conversation) {
    std::filesystem::create_directories(folder);
    // The in-memory variant goes through writeFixtureWav; the streaming overload writes its own
    // header and blocks instead.
    writeFixtureWav(folder / "conversation.wav", conversation.samples);
    writeRttm(folder / "conversation.rttm", conversation.segments);
}

void writeToneConversation(const std::filesystem::path& folder, double seconds, std::uint32_t seed,
                           const ToneConversationShape& shape) {
    // Keeps only the plan in memory; samples exist one minute-long block at a time.
    const Plan plan = planConversation(seconds, seed, shape);
    std::filesystem::create_directories(folder);
    writeConversationWav(folder / "conversation.wav", plan);
    writeRttm(folder / "conversation.rttm", plan.segments);
}

void writeToneConversationCommand(const std::filesystem::path& folder,
                                  const std::vector<std::string>& arguments) {
    // Every option is read before finish(). The checks below repeat planConversation's limits as
    // FixtureUsageError, so a bad value fails before any file is written.
    FixtureArguments read(arguments);
    const double seconds = read.number("--seconds").value_or(60.0);
    // Read as a double and accepted only when whole and within 0 to 4294967295, so the cast to
    // uint32 below is exact.
    const double seed = read.number("--seed").value_or(1.0);
    ToneConversationShape shape;
    const double speakers = read.number("--speakers").value_or(3.0);
    shape.minTurnSeconds = read.number("--min-turn").value_or(shape.minTurnSeconds);
    shape.maxTurnSeconds = read.number("--max-turn").value_or(shape.maxTurnSeconds);
    const std::string voices = read.value("--voices").value_or("tone-speakers");
    read.finish();
    if (!(seconds >= 5.0 && seconds <= 86400.0))
        throw FixtureUsageError("--seconds must lie from 5 to 86400");
    if (!(seed >= 0.0 && seed <= 4294967295.0 && seed == std::floor(seed)))
        throw FixtureUsageError("--seed must be a whole number from 0 to 4294967295");
    if (voices != "tone-speakers" && voices != "sortformer")
        throw FixtureUsageError("--voices is tone-speakers or sortformer");
    shape.voices = voices == "sortformer" ? ToneConversationShape::Voices::sortformerBands
                                          : ToneConversationShape::Voices::toneSpeakers;
    // The band voices allow up to 4 speakers and the tone speakers up to 3, which matches the
    // sizes planConversation checks.
    const int most = voices == "sortformer" ? 4 : 3;
    if (!(speakers >= 2.0 && speakers <= most && speakers == std::floor(speakers)))
        throw FixtureUsageError("--speakers must be a whole number from 2 to " + std::to_string(most));
    shape.speakers = static_cast<int>(speakers);
    if (!(shape.minTurnSeconds >= 0.5 && shape.minTurnSeconds <= shape.maxTurnSeconds &&
          shape.maxTurnSeconds <= 60.0))
        throw FixtureUsageError("--min-turn and --max-turn must lie from 0.5 to 60 s, the shortest first");

    // Written in blocks: a day of audio is 1.4 billion samples, far more than should be held at once.
    writeToneConversation(folder, seconds, static_cast<std::uint32_t>(seed), shape);
    // The turn count comes from reading the written RTTM back, not from the plan.
    const auto turns = solvane::RTTM::read(folder / "conversation.rttm").size();
    // The printed length is truncated to centiseconds, the same way planConversation computes
    // totalCs.
    std::printf("Wrote %s and %s: %zu turns of %d speakers over %.2f s\n",
                (folder / "conversation.wav").c_str(), (folder / "conversation.rttm").c_str(), turns,
                shape.speakers, static_cast<double>(static_cast<std::int64_t>(seconds * 100.0)) / 100.0);
}

} // namespace ondrel::test
