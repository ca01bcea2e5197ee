// Vocabulary boosting of SlidingWindowAsrManager: a confirmed window's audio through the CTC keyword spotter,
// and its text through the vocabulary rescorer's term-centric pass.
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"
#include "Solvane/Shared/NumberFormat.hpp"

#include <algorithm>

namespace solvane {

// The bias weight (cbw) comes from the size config, or 4.5 without one. The similarity floor is
// the larger of the vocabulary's own value and the size config's value (0.5 without one), so the
// size-based floor can raise a user's threshold but never lower it. For example, a vocabulary at
// 0.3 with a size config at 0.7 gives 0.7, and a vocabulary at 0.6 with no size config gives 0.6.
// The margin is always 0.5 s.
SlidingWindowAsrManager::RescoringParameters SlidingWindowAsrManager::rescoringParameters(
    float vocabularyMinSimilarity,
    const std::optional<ContextBiasingConstants::VocabSizeConfig>& sizeConfig) {
    RescoringParameters parameters;
    parameters.cbw = sizeConfig ? sizeConfig->cbw : 4.5f;
    parameters.minSimilarity =
        std::max(vocabularyMinSimilarity, sizeConfig ? sizeConfig->minSimilarity : 0.5f);
    parameters.marginSeconds = 0.5;
    return parameters;
}

void SlidingWindowAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                          const CtcModels& ctcModels,
                                                          std::optional<VocabularyRescorer::Config> config) {
    // The spotter is sized by the CTC model's own vocabulary, not by the number of custom terms.
    CtcKeywordSpotter spotter(ctcModels, static_cast<std::int64_t>(ctcModels.vocabulary.size()));
    const auto terms = static_cast<std::int64_t>(vocabulary.terms.size());
    // Chosen from the term count. It may be empty, and then rescoringParameters falls back to its
    // built-in values.
    const auto sizeConfig = ContextBiasingConstants::rescorerConfig(terms);
    // The rescorer is built first: if that fails, the previous configuration stays whole, so an old rescorer
    // never judges a new CTC model's log-probabilities with the wrong token ids.
    VocabularyRescorer rescorer = VocabularyRescorer::create(
        spotter, vocabulary, config.value_or(VocabularyRescorer::Config::defaults()),
        CtcModels::defaultCacheDirectory(ctcModels.variant));
    {
        // All four fields are replaced under one lock, so code that holds mutex_ sees either the
        // old set or the new one, never a mix of spotter, vocabulary and rescorer.
        const std::lock_guard lock(mutex_);
        customVocabulary_ = vocabulary;
        ctcSpotter_ = std::move(spotter);
        vocabSizeConfig_ = sizeConfig;
        vocabularyRescorer_ = std::move(rescorer);
    }
    // isLargeVocab (more than 10 terms) appears only in this log line.
    logger_.info("Vocabulary boosting configured with " + std::to_string(terms) +
                 " terms (isLargeVocab: " + (terms > 10 ? "true" : "false") + ")");
    // These travel with a vocabulary, but no boosting stage reads them: a user's setting is never silently
    // ignored.
    std::string unused;
    // Appends "key value" only when a value differs from its default, joining entries with ", "
    // after the first. For example, a changed alpha and a changed minCtcScore give "alpha …,
    // minCtcScore …".
    const auto note = [&](const char* key, float value, float standard) {
        if (value == standard) return;
        unused += std::string(unused.empty() ? "" : ", ") + key + " " + formatNumber(value);
    };
    note("alpha", vocabulary.alpha, ContextBiasingConstants::defaultAlpha);
    note("minCtcScore", vocabulary.minCtcScore, ContextBiasingConstants::defaultMinVocabCtcScore);
    note("minCombinedConfidence", vocabulary.minCombinedConfidence,
         ContextBiasingConstants::defaultMinCombinedConfidence);
    if (!unused.empty())
        logger_.warning("Vocabulary settings kept but not used by boosting (it does not read them): " + unused);
}

std::optional<SlidingWindowAsrManager::RescoringParameters>
SlidingWindowAsrManager::boostingParameters() const {
    // Reports nullopt unless both a vocabulary and a rescorer are set. It uses the same parameter
    // rule that applyVocabularyRescoring applies.
    const std::lock_guard lock(mutex_);
    if (!customVocabulary_ || !vocabularyRescorer_) return std::nullopt;
    return rescoringParameters(customVocabulary_->minSimilarity, vocabSizeConfig_);
}

std::optional<VocabularyRescorer::RescoreOutput> SlidingWindowAsrManager::applyVocabularyRescoring(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings,
    const std::vector<float>& windowSamples, const std::optional<VocabularyRescorer::TimeRange>& ownedStarts) {
    // Without a spotter, rescorer, vocabulary or any token timings there is nothing to align terms
    // to, so the caller keeps the window's own text.
    if (!ctcSpotter_ || !vocabularyRescorer_ || !customVocabulary_ || tokenTimings.empty())
        return std::nullopt;
    SpotKeywordsResult spotted;
    try {
        // A spotter error is logged and the window goes unrescored; it does not fail the window.
        spotted = ctcSpotter_->spotKeywordsWithLogProbs(windowSamples, *customVocabulary_, std::nullopt);
    } catch (const std::exception& e) {
        logger_.warning(std::string("Vocabulary rescoring failed: ") + e.what());
        return std::nullopt;
    }
    if (spotted.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }
    const RescoringParameters parameters =
        rescoringParameters(customVocabulary_->minSimilarity, vocabSizeConfig_);
    // The rescorer builds the word timings and runs its term-centric pass (it has no BK-tree).
    VocabularyRescorer::RescoreOutput output = vocabularyRescorer_->ctcTokenRescore(
        text, tokenTimings, spotted.logProbs, spotted.frameDuration, parameters.cbw, parameters.marginSeconds,
        parameters.minSimilarity, ownedStarts);
    // An unchanged result is reported as nullopt, so callers never see a rescore that changed
    // nothing.
    if (!output.wasModified) return std::nullopt;
    logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                 " replacement(s) in streaming chunk");
    for (const auto& replacement : output.replacements) {
        // Rejected candidates are counted in the info line above but not listed one by one.
        if (!replacement.shouldReplace) continue;
        logger_.debug("  '" + replacement.originalWord + "' \u2192 '" +
                      replacement.replacementWord.value_or("") + "'");
    }
    return output;
}

} // namespace solvane
