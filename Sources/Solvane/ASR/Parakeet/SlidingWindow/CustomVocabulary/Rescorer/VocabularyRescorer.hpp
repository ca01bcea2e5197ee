// Decides from CTC evidence whether recognised words should read as a user's vocabulary term: a span that
// looks like a term is replaced when the term's constrained CTC alignment, plus a context-biasing weight,
// beats the recognised words' alignment over the same frames. A value: copies share the spotter's models and
// the tokenizer, and nothing changes after construction.
#pragma once

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerRecords.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorerConfig.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace solvane {

// True when the token text starts a word (the marker U+2581 or a space in front).
bool isWordBoundary(std::string_view text);
// The text without one leading U+2581 or space.
std::string stripWordBoundaryPrefix(std::string_view text);

class VocabularyRescorer {
  public:
    using Config = VocabularyRescorerConfig;
    using WordTiming = solvane::WordTiming;
    using CandidateMatch = rescoring::CandidateMatch;
    using CTCMatchCandidate = rescoring::CTCMatchCandidate;
    using CTCMatchResult = rescoring::CTCMatchResult;
    using PendingReplacement = rescoring::PendingReplacement;
    using NormalizedForm = rescoring::NormalizedForm;
    using RescoringResult = rescoring::RescoringResult;
    using RescoreOutput = rescoring::RescoreOutput;
    using LogProbs = std::vector<std::vector<float>>;

    // Loads the CTC tokenizer from `ctcModelDirectory` (the default CTC model folder when absent). Throws
    // VocabularyRescorerError for a configuration that fails `Config::validate`, and the tokenizer's
    // CtcTokenizer::Error unchanged.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                     Config config,
                                     const std::optional<std::filesystem::path>& ctcModelDirectory);

    // Seconds [start, end) on the time axis of the log-probabilities.
    using TimeRange = std::pair<double, double>;

    // The rescored transcript: words from the token timings, then the term-centric pass (or the word-centric
    // pass for a rescorer with a BK-tree). `logProbs` rows are CTC frames of `frameDuration` seconds whose
    // frame 0 is the time origin of the token timings.
    // `ownedStarts` is for log-probabilities that cover more audio than the words the caller decides (a
    // streaming window's contexts, whose words other windows decide). With it, only a span whose first word
    // starts in `ownedStarts` is replaced (it may reach past the range, into audio the caller heard), and only
    // where the CTC model heard the term over exactly the span's words: the term's alignment in the span's
    // frames must score as a spotter detection would (the default spotter threshold, before any weight), and
    // its tokens, each given to the word its frames fall in, must land on every word of the span and on no
    // other. Without that, a weak term beats a phrase the CTC model cannot spell (a neighbour swallowed with
    // it), a term heard next to the span lands on the span, and the halves of a term with a word between them
    // take that word along.
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const LogProbs& logProbs, double frameDuration, float cbw,
                                  double marginSeconds, float minSimilarity,
                                  std::optional<TimeRange> ownedStarts = std::nullopt) const;

    // Judges one span against one term inside the span's frames widened by the margin. Never throws; a
    // missing tokenizer, a phrase without tokens or an unusable timing gives a verdict that does not replace.
    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const LogProbs& logProbs,
                                    double frameDuration, float cbw, double marginSeconds) const;

    // The threshold a one-word span must reach: short words against much longer terms need 0.8.
    static float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                       float currentSimilarity, float minSimilarity);
    struct StopwordVerdict {
        bool shouldSkip = false;
        float adjustedMinSimilarity = 0.0f;
    };
    // A lone stopword is never replaced; a longer span holding a function word needs 0.85.
    static StopwordVerdict checkStopwordRules(const std::string& normalizedWord, std::int64_t spanLength,
                                              const std::vector<std::string>& spanWords,
                                              const std::string& vocabTerm, float currentSimilarity);

    // Terms resembling a word alone or glued to / phrased with up to three following words, best first.
    std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                          const std::vector<std::string>& adjacentNormalized,
                                                          float minSimilarity,
                                                          std::optional<float> searchFloor) const;

    std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& from) const;
    // Lower case, letters, marks, numbers, apostrophes and hyphens kept, spaces, tabs and line feeds as
    // single spaces, everything else dropped.
    static std::string normalizeForSimilarity(std::string_view text);
    // 1 - edit distance / longer length over lower-cased user-perceived characters; 1 for two empty texts.
    static float stringSimilarity(std::string_view a, std::string_view b);
    // `replacement` with its first character upper-cased when `original` starts with a capital and
    // `replacement` with a small letter.
    std::string preserveCapitalization(std::string_view original, std::string_view replacement) const;
    // The comparison forms of every term's text and aliases.
    std::unordered_set<std::string> buildVocabularyNormalizedSet() const;
    // The term's own forms: its text, the aliases of every term with the same lower-cased text, its own
    // aliases; first-seen order, no repeats, no empty form.
    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;

    // Words that never stand alone for a term, and the smaller set that raises a longer span's threshold.
    static const std::unordered_set<std::string>& stopwords();
    static const std::unordered_set<std::string>& multiWordStopwords();

    const Config& config() const { return config_; }
    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }

  private:
    friend struct VocabularyRescorerTestAccess;

    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config, bool useBKTree,
                       std::optional<BKTree> bkTree);

    struct ModifiedWord {
        std::string word;
        double startTime = 0.0;
        double endTime = 0.0;
    };
    struct PassInputs {
        const std::vector<WordTiming>& wordTimings;
        const LogProbs& logProbs;
        double frameDuration;
        float cbw;
        double marginSeconds;
        float minSimilarity;
        std::optional<TimeRange> ownedStarts = std::nullopt;
    };

    RescoreOutput rescoreWithConstrainedCTCWordCentric(const std::string& transcript,
                                                       const PassInputs& in) const;
    RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                       const PassInputs& in) const;
    void collectSpotterAnchoredCandidates(const PassInputs& in,
                                          const std::unordered_set<std::string>& vocabularyNormalizedSet,
                                          std::vector<PendingReplacement>& pendingReplacements) const;
    // The span lengths the term-centric pass tries for a term's multi-word forms: from the fewest words (at
    // least 2) to one more than the most (at most 4); empty when the first exceeds the second.
    static std::pair<std::int64_t, std::int64_t> multiWordSpanRange(const std::vector<NormalizedForm>& forms);
    static std::vector<std::int64_t> wordIndices(const std::vector<WordTiming>& words, double start,
                                                 double end);
    static RescoreOutput finalizeReplacements(std::vector<PendingReplacement> pendingReplacements,
                                              std::vector<ModifiedWord>& modifiedWords,
                                              std::unordered_set<std::int64_t>& replacedIndices,
                                              std::vector<RescoringResult>& replacements);
    // Whether the span starts in the pass's owned range and the term was heard over exactly its words.
    bool heardOverSpan(const CTCMatchCandidate& candidate, const CTCMatchResult& result,
                       const PassInputs& in) const;
    // Evaluates the candidate and keeps it when the term wins (and, with own audio, was heard over the span).
    void evaluateAndKeep(CTCMatchCandidate candidate, const PassInputs& in,
                         std::vector<PendingReplacement>& pending) const;

    AppLogger logger_;
    CtcKeywordSpotter spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer_; // none: no comparison is made
    bool useBKTree_ = false;
    std::optional<BKTree> bkTree_;
    std::int64_t bkTreeMaxDistance_;
    Config config_;
};

} // namespace solvane
