// The rescorer on real CTC evidence: log-probabilities of piece-tone speech computed through the runtime,
// and a recognizer's "mary gold" timed at the tones.
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Support/CtcToneBundle.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

using namespace solvane;
using namespace ondrel::test;

namespace {

TEST(VocabularyRescorerOnTones, TheTermReplacesTheLookAlikeOnlyWhereTheAudioHoldsIt) {
    const foundation::ScopedTemporaryDirectory dir("rescorer-tones");
    // Writes a model bundle and tokenizer into the temporary folder; the spotter, tokenizer and
    // rescorer below all load from it.
    writeCtcPieceToneBundle(dir.path());
    const CtcKeywordSpotter spotter(CtcModels::loadDirect(dir.path(), CtcModelVariant::ctc110m),
                                    kCtcPieceBlank);
    const auto tokenizer = CtcTokenizer::load(dir.path());
    // The term's CTC tokens come from the same tokenizer that the evidence is scored with.
    const CustomVocabularyContext vocabulary{{CustomVocabularyTerm(
        "Marigold", std::nullopt, std::nullopt, std::nullopt, tokenizer->encode("Marigold"))}};
    const auto rescorer =
        VocabularyRescorer::create(spotter, vocabulary, VocabularyRescorer::Config::defaults(), dir.path());

    // Each pass plays one of two piece sequences: the term's "▁mari" "gold", or the look-alike
    // "▁mary" "▁gold".
    for (const bool termSpoken : {true, false}) {
        SCOPED_TRACE(termSpoken ? "\u2581mari gold tones" : "\u2581mary \u2581gold tones");
        const ToneSpeechWav speech =
            ctcPieceToneSpeech(termSpoken ? std::vector<std::int64_t>{kCtcPieceMari, kCtcPieceGold}
                                          : std::vector<std::int64_t>{kCtcPieceMary, kCtcPieceSpacedGold});
        const auto evidence = spotter.computeWithStagedModels(speech.samples);
        // What the recognizer heard either way, one piece per burst.
        const auto at = [&](std::size_t burst) {
            // Burst frames times 0.08 s give the span the recognizer reports for each piece.
            return std::pair{double(speech.bursts[burst].startFrame) * 0.08,
                             double(speech.bursts[burst].endFrame) * 0.08};
        };
        // The recognised tokens are identical in both passes, so only the audio evidence decides
        // whether "Marigold" replaces them.
        const std::vector<TokenTiming> heard{
            {"\u2581mary", int(kCtcPieceMary), at(0).first, at(0).second, 0.9f},
            {"\u2581gold", int(kCtcPieceSpacedGold), at(1).first, at(1).second, 0.9f}};
        const auto out = rescorer.ctcTokenRescore("mary gold", heard, evidence.logProbs,
                                                  evidence.frameDuration, ContextBiasingConstants::defaultCbw,
                                                  ContextBiasingConstants::defaultMarginSeconds, 0.5f);
        if (termSpoken) {
            EXPECT_EQ(out.text, "Marigold");
            ASSERT_EQ(out.replacements.size(), 1u);
            EXPECT_EQ(out.replacements[0].originalWord, "mary gold");
            // The single replacement covers both words, and its term score must beat the phrase's.
            EXPECT_GT(*out.replacements[0].replacementScore, out.replacements[0].originalScore);
        } else {
            EXPECT_EQ(out.text, "mary gold");
            // When the look-alike was spoken the text is kept as heard and nothing is marked
            // modified.
            EXPECT_FALSE(out.wasModified);
        }
    }
}

} // namespace
