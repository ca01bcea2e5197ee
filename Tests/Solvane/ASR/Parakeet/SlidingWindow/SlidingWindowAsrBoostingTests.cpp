// Vocabulary boosting in the sliding-window manager over a scripted recognizer and the CTC piece-tone models:
// the thresholds by vocabulary size, which windows reach the spotter, a failing spotter, configurations that
// fail (the previous one stays whole), and two replacements in one window.
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "Support/CtcToneBundle.hpp"
#include "Support/LogCapture.hpp"
#include "Support/ScriptedWindowRecognizer.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ondrel::test {
namespace {

using foundation::environment::ScopedOverride;
using solvane::AppLogger;
using solvane::AudioSource;
using solvane::ContextBiasingConstants;
using solvane::CtcModels;
using solvane::CtcModelVariant;
using solvane::CustomVocabularyContext;
using solvane::CustomVocabularyTerm;
using solvane::SlidingWindowAsrConfig;
using solvane::SlidingWindowAsrManager;

constexpr int kMary = 501, kGold = 502; // the scripted recognizer's "▁mary" and "▁gold"

// The CTC piece-tone models in their default folder (where boosting finds the tokenizer), below a data home
// of their own; also a copy whose encoder names its output so that the spotter cannot read it.
class SlidingWindowAsrBoosting : public testing::Test {
  protected:
    void SetUp() override {
        const auto folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
        writeCtcPieceToneBundle(folder);
        models = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
        writeCtcPieceToneBundle(dir.path() / "unreadable", {.headName = "logits"});
        unreadable = CtcModels::loadDirect(dir.path() / "unreadable", CtcModelVariant::ctc110m);
        marigold = {{CustomVocabularyTerm("Marigold", std::nullopt, std::nullopt, std::nullopt,
                                          solvane::CtcTokenizer::load(folder)->encode("Marigold"))}};
    }

    // A scripted manager whose recognizer also reads "▁mary" and "▁gold".
    std::shared_ptr<SlidingWindowAsrManager> manager(SlidingWindowAsrConfig config = {}) {
        auto made = SlidingWindowAsrManager::make(config, scriptedWindowFactory(script));
        auto asrModels = scriptedWindowModels();
        asrModels.vocabulary[kMary] = "\u2581mary";
        asrModels.vocabulary[kGold] = "\u2581gold";
        made->loadModels(asrModels);
        return made;
    }

    // Recognizer tokens "mary gold" at each burst of `speech`, in order.
    void hearMaryGold(const ToneSpeechWav& speech, float confidence = 0.9f) {
        ScriptedWindowAnswer answer;
        for (std::size_t i = 0; i < speech.bursts.size(); ++i) {
            answer.tokens.push_back(i % 2 == 0 ? kMary : kGold);
            answer.frames.push_back(static_cast<int>(speech.bursts[i].startFrame));
            answer.confidences.push_back(confidence);
        }
        script->answer = [answer](int, const ScriptedWindowPass&, std::stop_token) { return answer; };
    }

    const foundation::ScopedTemporaryDirectory dir{"sliding-boosting"};
    const ScopedOverride dataHome{"XDG_DATA_HOME", dir.path().string()};
    std::shared_ptr<ScriptedWindowScript> script = std::make_shared<ScriptedWindowScript>();
    CtcModels models, unreadable;
    CustomVocabularyContext marigold;
};

CustomVocabularyContext termsOf(std::size_t count, float minSimilarity) {
    CustomVocabularyContext vocabulary;
    for (std::size_t i = 0; i < count; ++i)
        vocabulary.terms.emplace_back("term" + std::to_string(i));
    vocabulary.minSimilarity = minSimilarity;
    return vocabulary;
}

TEST_F(SlidingWindowAsrBoosting, ThresholdsFollowTheVocabularySize) {
    struct Row {
        std::size_t terms;
        float minSimilarity;
        const char* large;
    };
    for (const Row row :
         {Row{10, 0.5f, "false"}, Row{11, 0.55f, "true"}, Row{100, 0.55f, "true"}, Row{101, 0.6f, "true"}}) {
        SCOPED_TRACE(row.terms);
        const auto boosted = manager();
        LogCapture logs;
        boosted->configureVocabularyBoosting(termsOf(row.terms, 0.0f), models);
        EXPECT_TRUE(logs.contains(AppLogger::Level::info, "Vocabulary boosting configured with " +
                                                              std::to_string(row.terms) +
                                                              " terms (isLargeVocab: " + row.large + ")"));
        ASSERT_TRUE(boosted->boostingParameters());
        EXPECT_EQ(*boosted->boostingParameters(),
                  (SlidingWindowAsrManager::RescoringParameters{4.5f, row.minSimilarity, 0.5}));
    }
    // The vocabulary's own minimum counts when it is the larger one.
    const auto fifty = ContextBiasingConstants::rescorerConfig(50);
    EXPECT_FLOAT_EQ(SlidingWindowAsrManager::rescoringParameters(0.7f, fifty).minSimilarity, 0.7f);
    EXPECT_FLOAT_EQ(SlidingWindowAsrManager::rescoringParameters(0.3f, fifty).minSimilarity, 0.55f);
    EXPECT_EQ(SlidingWindowAsrManager::rescoringParameters(0.3f, std::nullopt),
              (SlidingWindowAsrManager::RescoringParameters{4.5f, 0.5f, 0.5}));
}

TEST_F(SlidingWindowAsrBoosting, OnlyConfirmedWindowsWithTokensReachTheSpotter) {
    struct Row {
        const char* name;
        double seconds; // one flushed window
        bool tokens;
        float confidence;
        double threshold;
        bool confirmed;
    };
    const Row rows[] = {
        {"confirmed", 10.5, true, 0.9f, 0.85, true},
        {"low confidence", 10.5, true, 0.5f, 0.85, false},
        {"too little audio", 5.0, true, 0.99f, 0.85, false},
        {"confirmed without tokens", 10.5, false, 0.0f, 0.05, true},
    };
    const ToneSpeechWav speech = ctcPieceToneSpeech({kCtcPieceMari, kCtcPieceGold});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SlidingWindowAsrConfig config;
        config.confirmationThreshold = row.threshold;
        const auto boosted = manager(config);
        // The unreadable models make every spotting fail with a warning: a window that reached the spotter
        // says so, and keeps its text.
        boosted->configureVocabularyBoosting(marigold, unreadable);
        hearMaryGold(speech, row.confidence);
        if (!row.tokens) script->answer = {};
        auto updates = boosted->transcriptionUpdates();
        LogCapture logs;
        boosted->startStreaming(AudioSource::microphone);
        std::vector<float> audio = speech.samples;
        audio.resize(static_cast<std::size_t>(row.seconds * 16000), 0.0f);
        streamSamples(*boosted, audio);
        boosted->finish();
        const auto update = updates.tryNext();
        ASSERT_TRUE(update);
        EXPECT_EQ(update->isConfirmed, row.confirmed);
        const bool spotted = row.confirmed && row.tokens;
        EXPECT_EQ(logs.contains(AppLogger::Level::warning,
                                "Vocabulary rescoring failed: ASR processing failed: "
                                "Missing CTC head output from encoder model"),
                  spotted);
        EXPECT_EQ(update->text, row.tokens ? "mary gold" : "");
    }
}

TEST_F(SlidingWindowAsrBoosting, AFailedConfigurationLeavesThePreviousOneWhole) {
    // Windows of 0.9, 0.5 and 0.9: the confirmed and volatile transcripts show only "w2" and "w3" (the low
    // window replaced "w1"), but the final text keeps every window.
    const auto stream = [&](SlidingWindowAsrManager& target) {
        script->answer = [](int index, const ScriptedWindowPass&, std::stop_token) {
            index %= 3; // the script is shared by both managers
            return ScriptedWindowAnswer{{index + 1}, {5}, {index == 1 ? 0.5f : 0.9f}};
        };
        target.startStreaming(AudioSource::microphone);
        streamSamples(target, rampSamples(30 * 16000));
        return target.finish();
    };
    // The other variant's folder has no tokenizer: the rescorer cannot be built.
    CtcModels elsewhere = models;
    elsewhere.variant = CtcModelVariant::ctc06b;

    const auto first = manager();
    EXPECT_ANY_THROW(first->configureVocabularyBoosting(marigold, elsewhere));
    EXPECT_FALSE(first->boostingParameters());
    EXPECT_EQ(stream(*first), "w1 w2 w3"); // boosting off: every token decoded at once

    const auto second = manager();
    second->configureVocabularyBoosting(termsOf(11, 0.0f), models);
    EXPECT_ANY_THROW(second->configureVocabularyBoosting(termsOf(101, 0.0f), elsewhere));
    ASSERT_TRUE(second->boostingParameters());
    EXPECT_FLOAT_EQ(second->boostingParameters()->minSimilarity, 0.55f); // the 11 terms, not the 101
    EXPECT_EQ(stream(*second), "w1 w2 w3"); // boosting on: every window's text
    EXPECT_EQ(second->confirmedTranscript() + " " + second->volatileTranscript(), "w2 w3");
}

TEST_F(SlidingWindowAsrBoosting, TwoReplacementsInOneWindowAreBothRecorded) {
    const ToneSpeechWav speech = ctcPieceToneSpeech(
        {kCtcPieceMari, kCtcPieceGold, kCtcPieceMary, kCtcPieceSpacedGold, kCtcPieceMari, kCtcPieceGold});
    const auto boosted = manager();
    boosted->configureVocabularyBoosting(marigold, models);
    hearMaryGold(speech);
    auto updates = boosted->transcriptionUpdates();
    LogCapture logs;
    boosted->startStreaming(AudioSource::system);
    std::vector<float> audio = speech.samples;
    audio.resize(10 * 16000 + 8000, 0.0f);
    streamSamples(*boosted, audio);
    EXPECT_EQ(boosted->finish(), "Marigold mary gold Marigold");

    const auto update = updates.tryNext();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->text, "Marigold mary gold Marigold");
    EXPECT_EQ(update->tokenIds, (std::vector<std::int64_t>{kMary, kGold, kMary, kGold, kMary, kGold}));
    const auto result = boosted->lastWindowResult();
    ASSERT_TRUE(result);
    const std::vector<std::string> both{"Marigold", "Marigold"};
    EXPECT_EQ(result->ctcDetectedTerms, both);
    EXPECT_EQ(result->ctcAppliedTerms, both);
    EXPECT_TRUE(logs.contains(AppLogger::Level::info,
                              "Vocabulary rescoring applied 2 replacement(s) in streaming chunk"));
    const auto debug = logs.lines(AppLogger::Level::debug);
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "  'mary gold' \u2192 'Marigold'"), 2);
}

} // namespace
} // namespace ondrel::test
