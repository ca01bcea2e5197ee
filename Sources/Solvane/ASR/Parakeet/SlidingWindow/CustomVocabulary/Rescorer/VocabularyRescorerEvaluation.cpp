// The CTC comparison of one span against one term, and the two threshold rules the passes apply before it.
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Platform/Foundation/Text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace solvane {

namespace {

// Used as the phrase score in every early verdict, so those verdicts never replace.
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// "%.2f" whatever the process locale; "-inf" and "nan" as printf writes them.
std::string twoDecimals(float value) {
    char buffer[64];
    // `to_chars` ignores the locale. Example: 3.14159 becomes "3.14", and -9.0 becomes "-9.00".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return std::string(buffer, result.ptr);
}

// Seconds over the frame duration, truncated; none when the quotient is not a frame number (a duration that
// is not positive, a time that is not finite, or a number of frames no matrix can have).
std::optional<std::int64_t> framesOf(double seconds, double frameDuration) {
    // Truncation goes toward zero. Example: 0.25 s at 0.08 s per frame is 3.125, so frame 3.
    // Negative times give negative frames, which the window clamps to 0.
    const double frames = std::trunc(seconds / frameDuration);
    constexpr double limit = 4.0e18; // leaves room for adding two such numbers in 64 bits
    if (!std::isfinite(frames) || std::fabs(frames) > limit) return std::nullopt;
    return static_cast<std::int64_t>(frames);
}

} // namespace

rescoring::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                               const LogProbs& logProbs, double frameDuration,
                                                               float cbw, double marginSeconds) const {
    // The duration is checked before any division, so a zero, negative or infinite duration gives
    // the invalid-timing verdict.
    const bool durationUsable = frameDuration > 0.0 && std::isfinite(frameDuration);
    const auto margin = durationUsable ? framesOf(marginSeconds, frameDuration) : std::nullopt;
    const auto start = durationUsable ? framesOf(candidate.spanStartTime, frameDuration) : std::nullopt;
    const auto end = durationUsable ? framesOf(candidate.spanEndTime, frameDuration) : std::nullopt;
    if (!margin || !start || !end)
        return {false, negativeInfinity, negativeInfinity, candidate.vocabTerm,
                "Invalid timing: frame duration " + std::to_string(frameDuration) + " s, span " +
                    std::to_string(candidate.spanStartTime) + " to " + std::to_string(candidate.spanEndTime) +
                    " s, margin " + std::to_string(marginSeconds) + " s"};
    // The window is the span's frames widened by the margin and clipped to the matrix. Example:
    // span 1.0–1.5 s, 0.08 s frames and 0.16 s margin give frames 12–18, margin 2, and window
    // 10–20 when there are at least 20 rows.
    const std::int64_t windowStart = std::max<std::int64_t>(0, *start - *margin);
    const std::int64_t windowEnd =
        std::min<std::int64_t>(*end + *margin, static_cast<std::int64_t>(logProbs.size()));
    const auto align = [&](const std::vector<std::int64_t>& tokens) {
        return spotter_.ctcWordSpotConstrained(logProbs, tokens, windowStart, windowEnd);
    };
    const auto score = [&](const std::vector<std::int64_t>& tokens) { return align(tokens).score; };

    // The term is aligned before the tokenizer check, so the no-tokenizer verdict still reports
    // the term's score.
    CtcKeywordSpotter::ConstrainedMatch term = align(candidate.vocabTokens);
    float vocabScore = term.score;
    std::size_t bestTokenCount = candidate.vocabTokens.size();
    const std::vector<std::int64_t>* termTokens = &candidate.vocabTokens;
    if (!ctcTokenizer_)
        return {false, negativeInfinity, vocabScore, candidate.vocabTerm, "No tokenizer available"};

    // The term may also read without a word boundary in front (inside a compound, after a prefix).
    const auto unmarked = ctcTokenizer_->encodeWithoutBoundary(candidate.vocabTerm);
    // The encoding without a boundary is tried only when it is non-empty and differs. If it scores
    // higher, it supplies the alignment, the token count used for the weight, and the tokens
    // returned.
    if (!unmarked.empty() && unmarked != candidate.vocabTokens) {
        const CtcKeywordSpotter::ConstrainedMatch unmarkedMatch = align(unmarked);
        if (unmarkedMatch.score > vocabScore) {
            term = unmarkedMatch;
            vocabScore = unmarkedMatch.score;
            bestTokenCount = unmarked.size();
            termTokens = &unmarked;
        }
    }

    // The phrase is encoded with its word boundary. A phrase that yields no tokens gives a verdict
    // that does not replace.
    const auto phraseTokens = ctcTokenizer_->encode(candidate.originalPhrase);
    if (phraseTokens.empty())
        return {false, negativeInfinity, vocabScore, candidate.vocabTerm, "Empty tokens for original phrase"};
    const float phraseScore = score(phraseTokens);

    // Example: a term score of -12.0 and a weight of 3.0 give -9.0. A phrase score of -10.5 is
    // lower than that, so the term replaces the phrase.
    const float weight = config_.adaptiveCbw(cbw, static_cast<std::int64_t>(bestTokenCount));
    const float boosted = vocabScore + weight;
    // A comparison with a value that is not a number is false, so such a term never wins.
    const bool shouldReplace = phraseScore < boosted;

    // Leading spaces are skipped, and the first word decides the capitalization of the
    // replacement. A phrase made only of spaces is passed on unchanged.
    std::string firstWord = candidate.originalPhrase;
    const std::size_t begin = firstWord.find_first_not_of(' ');
    if (begin != std::string::npos) {
        const std::size_t stop = firstWord.find(' ', begin);
        firstWord = firstWord.substr(begin, stop == std::string::npos ? std::string::npos : stop - begin);
    }
    std::string replacement = preserveCapitalization(firstWord, candidate.vocabTerm);

    const std::string label = candidate.spanLength <= 1 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)";
    std::string reason = label + ": '" + candidate.vocabTerm + "'=" + twoDecimals(boosted) + " > '" +
                         candidate.originalPhrase + "'=" + twoDecimals(phraseScore);
    // The term's alignment frames are converted back to seconds on the same axis as the span.
    return {shouldReplace,
            phraseScore,
            boosted,
            std::move(replacement),
            std::move(reason),
            vocabScore,
            static_cast<double>(term.startFrame) * frameDuration,
            static_cast<double>(term.endFrame) * frameDuration,
            *termTokens,
            windowStart,
            windowEnd};
}

float VocabularyRescorer::checkLengthRatioRules(const std::string& normalizedWord,
                                                const std::string& vocabTerm, float /*currentSimilarity*/,
                                                float minSimilarity) {
    const std::size_t termLength = foundation::text::graphemeCount(vocabTerm);
    // With an empty term, the caller's floor stands unchanged; the similarity argument is never
    // read.
    if (termLength == 0) return minSimilarity;
    const std::size_t wordLength = foundation::text::graphemeCount(normalizedWord);
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(termLength);
    // Only a word that is both much shorter than the term and short in itself has its threshold
    // raised, and never lowered. Example: a 2-character word against a 10-character term has a
    // ratio of 0.2.
    if (ratio < ContextBiasingConstants::lengthRatioThreshold &&
        static_cast<std::int64_t>(wordLength) <= ContextBiasingConstants::shortWordMaxLength)
        return std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
    return minSimilarity;
}

VocabularyRescorer::StopwordVerdict
VocabularyRescorer::checkStopwordRules(const std::string& normalizedWord, std::int64_t spanLength,
                                       const std::vector<std::string>& spanWords,
                                       const std::string& /*vocabTerm*/, float currentSimilarity) {
    // A one-word stopword is skipped outright. In a longer span, the first function word found
    // raises the threshold to at least `stopwordSpanSimilarity`. Span lengths below 1 pass through
    // unchanged.
    if (spanLength == 1 && stopwords().contains(normalizedWord)) return {true, currentSimilarity};
    if (spanLength >= 2)
        for (const std::string& word : spanWords)
            if (multiWordStopwords().contains(word))
                return {false, std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity)};
    return {false, currentSimilarity};
}

} // namespace solvane
