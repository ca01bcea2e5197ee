// The sliding-window manager through the real runtime on the TDT v3 tone bundle: 30 s of tone speech in
// 20 ms buffers, each window's text, confirmation and promotion, stream-time token timings inside the tones;
// vocabulary boosting with the CTC piece-tone models.
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "Support/CtcToneBundle.hpp"
#include "Support/LogCapture.hpp"
#include "Support/ScriptedWindowRecognizer.hpp"
#include "Support/TdtToneBundle.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace ondrel::test {
namespace {

using foundation::environment::ScopedOverride;
using solvane::AsrModels;
using solvane::AsrModelVersion;
using solvane::CtcModels;
using solvane::CtcModelVariant;
using solvane::SlidingWindowAsrConfig;
using solvane::SlidingWindowAsrManager;

// Tones in no periodic order, seeded.
std::vector<int> irregularTones(std::size_t count) {
    std::vector<int> tones;
    std::uint32_t state = 12345;
    while (tones.size() < count) {
        state = state * 1103515245u + 12345u;
        const int tone = static_cast<int>((state >> 16) % 8);
        if (tones.empty() || tones.back() != tone) tones.push_back(tone);
    }
    return tones;
}

TEST(SlidingWindowAsrToneBundle, ThirtySecondsOfToneSpeechInThreeWindows) {
    const ScopedOverride delay("TDT_EMISSION_DELAY_FRAMES", "0");
    const foundation::ScopedTemporaryDirectory dir("sliding-window-tone");
    const auto folder = dir.path() / solvane::folderName(solvane::repo(AsrModelVersion::v3));
    writeTdtToneBundle(folder);
    const ToneSpeechWav speech = synthesizeToneSpeechWav({.tones = irregularTones(46), .seconds = 30.0});

    SlidingWindowAsrConfig config;
    config.confirmationThreshold = 0.5;
    const auto manager = SlidingWindowAsrManager::make(config);
    manager->loadModels(AsrModels::load(folder, nullptr, AsrModelVersion::v3));
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming(solvane::AudioSource::microphone);
    streamSamples(*manager, speech.samples);
    const std::string text = manager->finish();
    EXPECT_EQ(text, tdtToneText(AsrModelVersion::v3, speech.bursts));

    // Windows [0, 13 s), [9 s, 24 s) and the flush [20 s, 30 s): each gives the words that start in its new
    // audio ([0, 11 s), [11 s, 22 s), [22 s, 30 s); a window half a frame off the frame grid may time a burst
    // on the seam half a frame early), the bursts in order, each once.
    const double ownedFrom[] = {0.0, 11.0, 22.0}, ownedTo[] = {11.0, 22.0, 30.0};
    std::set<std::size_t> read;
    std::vector<std::string> texts;
    std::size_t next = 0;
    for (int w = 0; w < 3; ++w) {
        const auto update = updates.tryNext();
        ASSERT_TRUE(update);
        std::vector<ToneSpeechBurst> fresh;
        while (next < speech.bursts.size() && fresh.size() < update->tokenIds.size())
            fresh.push_back(speech.bursts[next++]);
        EXPECT_EQ(update->text, tdtToneText(AsrModelVersion::v3, fresh)) << w;
        EXPECT_TRUE(update->isConfirmed) << update->confidence;
        ASSERT_EQ(update->tokenTimings.size(), fresh.size());
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            read.insert(next - fresh.size() + i);
            // A word is the window's by its first token; a mark after it (no leading space) goes with it.
            const double burstStart = static_cast<double>(fresh[i].startFrame) * 0.08;
            if (update->tokenTimings[i].token.starts_with(" ")) {
                EXPECT_GE(burstStart, ownedFrom[w] - 0.04 - 1e-9) << w;
                EXPECT_LT(burstStart, ownedTo[w] + 0.04) << w;
            }
            // Stream time, inside the burst; a window starting mid-frame (9 s is frame 112.5) reads a burst
            // from the frame half covering it, reported one frame early.
            const double start = update->tokenTimings[i].startTime;
            EXPECT_GE(start, burstStart - 0.08 - 1e-9);
            EXPECT_LT(start, static_cast<double>(fresh[i].endFrame) * 0.08);
            EXPECT_EQ(update->tokenIds[i], tdtToneToken(AsrModelVersion::v3, fresh[i].tone).id);
        }
        texts.push_back(update->text);
    }
    EXPECT_FALSE(updates.tryNext());
    EXPECT_EQ(read.size(), speech.bursts.size());
    // Each confirmation promoted the window before it.
    EXPECT_EQ(manager->confirmedTranscript(), texts[0] + " " + texts[1]);
    EXPECT_EQ(manager->volatileTranscript(), texts[2]);
}

// Sliding windows with boosting for "Marigold" over the CTC piece-tone models, and the TDT bundle that reads
// both tone pairs as "mary gold": "\u2581mari" "gold" tones (0, 1) are the term, "\u2581mary" "\u2581gold"
// tones (2, 3) a look-alike, tones 4 to 6 filler words.
class BoostedSlidingWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        writeTdtToneBundle(tdtFolder, {.tonePieces = tdtMaryGoldPieces()});
        writeCtcPieceToneBundle(ctcFolder);
    }

    std::shared_ptr<SlidingWindowAsrManager> boostedManager() const {
        SlidingWindowAsrConfig config;
        config.confirmationThreshold = 0.5;
        const auto manager = SlidingWindowAsrManager::make(config);
        manager->configureVocabularyBoosting(
            {{solvane::CustomVocabularyTerm("Marigold", std::nullopt, std::nullopt, std::nullopt,
                                            solvane::CtcTokenizer::load(ctcFolder)->encode("Marigold"))}},
            CtcModels::loadDirect(ctcFolder, CtcModelVariant::ctc110m));
        manager->loadModels(AsrModels::load(tdtFolder, nullptr, AsrModelVersion::v3));
        return manager;
    }

    // What the tones say: each term pair read as the term, everything else as the bundle reads it.
    static std::string spoken(const std::vector<int>& tones) {
        static const char* const words[] = {"mary", "gold", "mary", "gold", "sol", "la", "ti"};
        std::string text;
        for (std::size_t i = 0; i < tones.size(); ++i) {
            text += (text.empty() ? "" : " ") + std::string(tones[i] == 0 ? "Marigold" : words[tones[i]]);
            if (tones[i] == 0) ++i;
        }
        return text;
    }

    // `count` tones: filler tones 4 to 6 in no periodic order, with a term pair starting at each index of
    // `terms` and a look-alike pair at each index of `lookAlikes`.
    static std::vector<int> tonesWithPairs(std::size_t count, const std::set<std::size_t>& terms,
                                           const std::set<std::size_t>& lookAlikes) {
        std::vector<int> tones;
        std::uint32_t state = 7;
        while (tones.size() < count) {
            if (terms.contains(tones.size()) || lookAlikes.contains(tones.size())) {
                const int first = terms.contains(tones.size()) ? 0 : 2;
                tones.push_back(first);
                tones.push_back(first + 1);
                continue;
            }
            int tone;
            do {
                state = state * 1103515245u + 12345u;
                tone = 4 + static_cast<int>((state >> 16) % 3);
            } while (!tones.empty() && tones.back() == tone);
            tones.push_back(tone);
        }
        return tones;
    }

    const ScopedOverride delay{"TDT_EMISSION_DELAY_FRAMES", "0"};
    const foundation::ScopedTemporaryDirectory dir{"sliding-window-boost"};
    const ScopedOverride dataHome{"XDG_DATA_HOME", dir.path().string()};
    const std::filesystem::path tdtFolder =
        dir.path() / "tdt" / solvane::folderName(solvane::repo(AsrModelVersion::v3));
    const std::filesystem::path ctcFolder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
};

// The windows hear the term tones as Marigold and keep the look-alike tones as they are.
TEST_F(BoostedSlidingWindow, ReadsTheTermOnlyOverItsOwnTones) {
    // Both pairs in each window's new audio.
    const std::vector<int> tones = tonesWithPairs(46, {2, 24, 40}, {8, 30, 44});
    const ToneSpeechWav speech = synthesizeToneSpeechWav({.tones = tones, .seconds = 30.0});
    const auto manager = boostedManager();
    auto updates = manager->transcriptionUpdates();
    LogCapture logs;
    manager->startStreaming(solvane::AudioSource::microphone);
    streamSamples(*manager, speech.samples);
    EXPECT_EQ(manager->finish(), spoken(tones));

    std::string joined;
    int windows = 0;
    while (const auto update = updates.tryNext()) {
        ++windows;
        EXPECT_TRUE(update->isConfirmed);
        // Every window holds both pairs: the term once and the look-alike once.
        EXPECT_NE(update->text.find("Marigold"), std::string::npos) << update->text;
        EXPECT_NE(update->text.find("mary gold"), std::string::npos) << update->text;
        joined += (joined.empty() ? "" : " ") + update->text;
    }
    EXPECT_EQ(windows, 3);
    EXPECT_EQ(joined, spoken(tones));
    const auto debug = logs.lines(solvane::AppLogger::Level::debug);
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "  'mary gold' \u2192 'Marigold'"), 3);
}

// A term at the end of a window's right context is read by that window; the next window hears it again in
// its own audio, before its first word. That detection is outside the next window's new region: it must not
// turn the next window's first word into the term as well.
TEST_F(BoostedSlidingWindow, ATermAtAWindowSeamIsReadOnceOverAMinute) {
    // Tone i sounds over [0.32 + 0.64 i, 0.72 + 0.64 i) s. The windows read audio up to 13, 24, 35, 46 and
    // 57 s (their right context reaches 2 s into the next window's new audio); the term pairs at 18, 35, 52,
    // 69 and 86 are the last whole bursts before those seams, ending at 12.88, 23.76, 34.64, 45.52 and
    // 56.4 s. Three more term pairs and two look-alikes lie inside windows.
    const std::vector<int> tones = tonesWithPairs(98, {5, 18, 35, 45, 52, 69, 78, 86}, {27, 60});
    const ToneSpeechWav speech = synthesizeToneSpeechWav({.tones = tones, .seconds = 64.0});
    const auto manager = boostedManager();
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming(solvane::AudioSource::microphone);
    streamSamples(*manager, speech.samples);
    const std::string text = manager->finish();
    EXPECT_EQ(text, spoken(tones));

    std::vector<std::string> windows;
    std::size_t terms = 0;
    while (const auto update = updates.tryNext()) {
        windows.push_back(update->text);
        for (std::size_t at = update->text.find("Marigold"); at != std::string::npos;
             at = update->text.find("Marigold", at + 1))
            ++terms;
    }
    EXPECT_EQ(windows.size(), 6u);
    EXPECT_EQ(terms, 8u) << ::testing::PrintToString(windows);
}


std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The CTC models' greedy reading of the tones: "marigold" for a term pair ("\u2581mari" "gold"), "mary gold"
// for a look-alike, nothing for the filler tones.
std::string ctcGreedyTranscript(const std::vector<int>& tones) {
    static const char* const pieces[] = {" mari", "gold", " mary", " gold", "", "", "", ""};
    std::string text;
    for (const int tone : tones)
        text += pieces[tone];
    return text;
}

// Over any length and any arrangement, the boosted text is the TDT reading with exactly the term pairs read
// as the term: as many "Marigold" as the CTC models hear "mari gold", as many "mary gold" as they hear "mary
// gold", and every word around them as the recognizer read it. Tone i sounds over [0.32 + 0.64 i, 0.72 +
// 0.64 i) s; the windows end at 13, 24, 35, ... s and read their new audio from 0, 11, 22, ... s.
TEST_F(BoostedSlidingWindow, AppliesTheTermExactlyWhereTheCtcModelsHearIt) {
    // The commands' token timing (one frame of emission delay), not the fixture's.
    const ScopedOverride commandDelay("TDT_EMISSION_DELAY_FRAMES", "1");
    const std::vector<int> speech{4, 6, 0, 1, 6, 4, 6, 5, 4, 2, 3, 6, 5, 6, 4, 6, 5, 6, 4, 5, 6, 0, 1,
                                  6, 4, 6, 5, 6, 2, 3, 5, 6, 5, 4, 6, 4, 6, 5, 0, 1, 6, 4, 5, 2, 3, 4};
    const auto repeated = [&](int copies) {
        std::vector<int> tones;
        for (int copy = 0; copy < copies; ++copy) {
            if (copy > 0) tones.push_back(6);
            tones.insert(tones.end(), speech.begin(), speech.end());
        }
        return tones;
    };
    // The pairs next to each other in every order, between a few filler tones.
    std::vector<int> adjacent;
    for (const std::vector<int>& group :
         {std::vector<int>{0, 1, 2, 3, 0, 1, 0, 1, 2, 3}, {2, 3, 0, 1, 2, 3, 2, 3, 0, 1}, {0, 1, 0, 1, 2, 3}}) {
        adjacent.push_back(adjacent.empty() || adjacent.back() != 4 ? 4 : 5);
        adjacent.insert(adjacent.end(), group.begin(), group.end());
    }
    adjacent.push_back(6);
    // A pair at every seam: over 5 minutes, one across every start of a window's new audio (11, 22, ... s;
    // term and look-alike in turn) and a look-alike across every window's end (13, 24, ... s: its halves read
    // by two windows); over 2 minutes, one whose bursts are the last whole ones of every window (heard again
    // by the next window), term and look-alike in turn.
    std::set<std::size_t> acrossTerms, acrossLookAlikes, endTerms, endLookAlikes;
    for (int k = 0; k < 26; ++k) {
        const auto across = static_cast<std::size_t>(std::floor((11.0 * (k + 1) - 0.72) / 0.64));
        (k % 2 ? acrossLookAlikes : acrossTerms).insert(across);
        acrossLookAlikes.insert(static_cast<std::size_t>(std::floor((13.0 + 11.0 * k - 0.72) / 0.64)));
        if (k < 10)
            (k % 2 ? endLookAlikes : endTerms)
                .insert(static_cast<std::size_t>(std::floor((13.0 + 11.0 * k - 1.36) / 0.64)));
    }
    struct Row {
        const char* name;
        std::vector<int> tones;
    };
    const Row rows[] = {
        {"S (30 s)", repeated(1)},
        {"S,6,S (60 s)", repeated(2)},
        {"S,6,S,6,S (90 s)", repeated(3)},
        {"S,6,S,6,S,6,S (120 s)", repeated(4)},
        {"adjacent pairs (20 s)", adjacent},
        {"no pair (10 s)", tonesWithPairs(15, {}, {})},
        {"pairs in the first and last windows only (45 s)", tonesWithPairs(70, {3, 63}, {9, 67})},
        {"a pair across every seam (5 min)", tonesWithPairs(468, acrossTerms, acrossLookAlikes)},
        {"a pair at the end of every window (2 min)", tonesWithPairs(186, endTerms, endLookAlikes)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToneSpeechWav audio = synthesizeToneSpeechWav({.tones = row.tones, .seconds = 0.0});
        const auto manager = boostedManager();
        manager->startStreaming(solvane::AudioSource::microphone);
        streamSamples(*manager, audio.samples);
        const std::string text = manager->finish();
        const std::string heard = ctcGreedyTranscript(row.tones);
        EXPECT_EQ(occurrences(text, "Marigold"), occurrences(heard, "marigold"));
        EXPECT_EQ(occurrences(text, "mary gold"), occurrences(heard, " mary gold"));
        EXPECT_EQ(text, spoken(row.tones));
    }
}

// Generated speech for the table below: `seconds` of tones whose bursts are `gapFrames` apart, filler tones 4
// to 6 in no periodic order, term pairs (0, 1) and look-alike pairs (2, 3) alone and next to each other in
// every order, and halves: a term's or a look-alike's pieces with fillers between them or paired crosswise
// (2, 1 the CTC models read "marygold"; 0, 3 "mari gold" with a word boundary). A pair lies across every
// window end (13, 24, 35, ... s) and every start of a window's new audio (11, 22, ... s), cut by it in its
// first tone, between its tones or in its second tone as the seed has it.
struct Arrangement {
    std::uint32_t seed;
    int gapFrames;
    std::vector<int> tones;
};

Arrangement generatedArrangement(std::uint32_t seed) {
    std::mt19937 random(seed);
    const auto below = [&](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
    Arrangement arrangement{seed, 2 + below(3), {}};
    const double period = (5 + arrangement.gapFrames) * 0.08, lead = 0.32, burst = 0.4;
    // Mostly short, so that the table stays quick; the first two seeds are the extremes.
    const double share = static_cast<double>(below(1001)) / 1000.0;
    const double seconds = seed == 1 ? 360.0 : seed == 2 ? 20.0 : 20.0 + 340.0 * share * share * share;
    const auto count = static_cast<std::size_t>((seconds - lead - burst - 0.32) / period) + 1;

    std::map<std::size_t, int> forced; // pair start -> its first tone
    for (double seam = 11.0; seam < seconds; seam += 11.0) {
        for (const double at : {seam, seam + 2.0}) {
            const auto before = static_cast<std::size_t>(std::floor((at - lead - burst) / period));
            const bool later = below(2) == 1;
            const bool earlier = below(3) == 0;
            const std::size_t start = before + (later ? 1 : 0) - (earlier && before > 0 ? 1 : 0);
            if (start + 1 >= count) continue;
            if (forced.contains(start) || forced.contains(start + 1) || (start > 0 && forced.contains(start - 1)))
                continue;
            forced[start] = below(2) ? 0 : 2;
        }
    }
    constexpr int F = -1; // a filler tone
    static const std::vector<std::vector<int>> segments = {
        {F}, {F}, {F}, {F}, {F}, {F}, {0, 1}, {2, 3}, {0, 1, 2, 3}, {2, 3, 0, 1}, {0, 1, 0, 1}, {2, 3, 2, 3},
        {0, F, 1}, {2, F, 3}, {0, F, 3}, {2, F, 1}, {0, F, F, 1}, {0, F}, {F, 1}, {2, 1}, {0, 3}, {F, 3}, {2, F},
    };
    std::vector<int>& tones = arrangement.tones;
    const auto filler = [&](int after) {
        int tone;
        do {
            tone = 4 + below(3);
        } while (tone == after);
        return tone;
    };
    while (tones.size() < count) {
        if (const auto pair = forced.find(tones.size()); pair != forced.end()) {
            tones.push_back(pair->second);
            tones.push_back(pair->second + 1);
            continue;
        }
        const auto next = forced.lower_bound(tones.size());
        const std::size_t room = std::min(count, next == forced.end() ? count : next->first) - tones.size();
        std::vector<int> segment = segments[static_cast<std::size_t>(below(static_cast<int>(segments.size())))];
        if (segment.size() > room) segment = {F};
        for (const int tone : segment)
            tones.push_back(tone == F ? filler(tones.empty() ? -1 : tones.back()) : tone);
    }
    tones.resize(count);
    return arrangement;
}

// The reading of the tones: every burst as the TDT bundle reads it, and with boosting each term pair (the
// CTC models' "marigold") as the term.
std::vector<std::string> expectedReading(const std::vector<int>& tones, bool boosted) {
    static const char* const words[] = {"mary", "gold", "mary", "gold", "sol", "la", "ti"};
    std::vector<std::string> reading;
    for (std::size_t i = 0; i < tones.size(); ++i) {
        if (boosted && tones[i] == 0 && i + 1 < tones.size() && tones[i + 1] == 1) {
            reading.emplace_back("Marigold");
            ++i;
        } else {
            reading.emplace_back(words[tones[i]]);
        }
    }
    return reading;
}

std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Words of `expected` found in order in `actual` (a longest common subsequence), all of them or only `word`.
std::size_t keptInOrder(const std::vector<std::string>& expected, const std::vector<std::string>& actual,
                        const std::string& word = {}) {
    std::vector<std::size_t> row(actual.size() + 1, 0), previous(actual.size() + 1, 0);
    for (const std::string& e : expected) {
        std::swap(row, previous);
        for (std::size_t j = 1; j <= actual.size(); ++j) {
            const bool counted = word.empty() || e == word;
            row[j] = std::max({previous[j], row[j - 1],
                               previous[j - 1] + (e == actual[j - 1] ? (counted ? 1u : 0u) : 0u)});
        }
    }
    return row[actual.size()];
}

// Over generated lengths (20 s to 6 minutes), gaps and arrangements (20 seeds), the boosted text is the tones' reading word
// for word: every word the recognizer heard kept, every term pair read as the term wherever the windows' seams
// fall, and nothing else changed (no look-alike, crosswise pieces or halves with a word between them boosted).
// The same speech without a vocabulary keeps every word.
TEST_F(BoostedSlidingWindow, GeneratedArrangementsReadWordForWordWithAndWithoutBoosting) {
    const ScopedOverride commandDelay("TDT_EMISSION_DELAY_FRAMES", "1");
    std::size_t terms = 0, termsRead = 0, words = 0, wordsKept = 0, plainWords = 0, plainKept = 0;
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        const Arrangement arrangement = generatedArrangement(seed);
        const ToneSpeechWav audio = synthesizeToneSpeechWav(
            {.tones = arrangement.tones, .seconds = 0.0, .gapFrames = arrangement.gapFrames, .seed = seed});
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << audio.samples.size() / 16000.0
                                        << " s, gap " << arrangement.gapFrames << " frames, tones "
                                        << testing::PrintToString(arrangement.tones));
        const auto run = [&](const std::shared_ptr<SlidingWindowAsrManager>& manager) {
            manager->startStreaming(solvane::AudioSource::microphone);
            streamSamples(*manager, audio.samples);
            return wordsOf(manager->finish());
        };

        const std::vector<std::string> expected = expectedReading(arrangement.tones, true);
        const std::vector<std::string> boosted = run(boostedManager());
        EXPECT_EQ(boosted, expected);
        terms += static_cast<std::size_t>(std::count(expected.begin(), expected.end(), "Marigold"));
        termsRead += keptInOrder(expected, boosted, "Marigold");
        words += expected.size();
        wordsKept += keptInOrder(expected, boosted);

        SlidingWindowAsrConfig config;
        config.confirmationThreshold = 0.5;
        const auto plainManager = SlidingWindowAsrManager::make(config);
        plainManager->loadModels(AsrModels::load(tdtFolder, nullptr, AsrModelVersion::v3));
        const std::vector<std::string> plainExpected = expectedReading(arrangement.tones, false);
        const std::vector<std::string> plain = run(plainManager);
        EXPECT_EQ(plain, plainExpected);
        plainWords += plainExpected.size();
        plainKept += keptInOrder(plainExpected, plain);
    }
    RecordProperty("terms_boosted", std::to_string(termsRead) + "/" + std::to_string(terms));
    RecordProperty("words_kept", std::to_string(wordsKept) + "/" + std::to_string(words));
    RecordProperty("words_kept_without_vocabulary", std::to_string(plainKept) + "/" + std::to_string(plainWords));
}

} // namespace
} // namespace ondrel::test
