// The rescoring passes: word by word through the candidate search (rescorers with a BK-tree), or term by term
// over every span of the words, then the rescue of spans the keyword spotter found; and the finalisation that
// resolves overlapping replacements.
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include "Platform/Foundation/Text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace solvane {

namespace {

// Lowest similarity that any span of two or more words must reach, whatever a term's own threshold
// is. Both passes take max(effective, 0.55), so a term set to 0.5 still needs 0.55 over two words.
constexpr float multiWordFloor = 0.55f;
// In the single-word search, a following word whose form already matches one of the term's
// single-word forms at 0.9 or more is never glued onto the current word.
constexpr float joinBlockingSimilarity = 0.9f;
// Score floor handed to the keyword spotter in the rescue pass. Its detections must still clear a
// similarity floor and evaluateCTCMatch afterwards.
constexpr float rescueMinScore = -10.0f;
// A spotter detection that maps onto more than four transcript words is not rescued.
constexpr std::int64_t rescueMaxWords = 4;

// Lengths are counted in graphemes, so the term-length checks count user-perceived characters
// rather than bytes.
std::int64_t characters(const std::string& text) {
    return static_cast<std::int64_t>(foundation::text::graphemeCount(text));
}

// Joins words [first, first + count) with single spaces. The caller keeps the range inside words,
// and a count of 0 gives an empty string.
std::string joinWords(const std::vector<WordTiming>& words, std::int64_t first, std::int64_t count) {
    std::string phrase;
    for (std::int64_t i = first; i < first + count; ++i) {
        if (i > first) phrase += ' ';
        phrase += words[static_cast<std::size_t>(i)].word;
    }
    return phrase;
}

// The CTC token ids win whenever the term has them, even when that list is empty. In that case
// tokenIds is not consulted and the term yields nullptr, and callers skip terms without tokens.
const std::vector<std::int64_t>* tokensOf(const CustomVocabularyTerm& term) {
    const auto& tokens = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
    return tokens && !tokens->empty() ? &*tokens : nullptr;
}

// Exact string match against each form's normalized text. It tells this term's own forms apart
// from another term's forms in the vocabulary set.
bool hasForm(const std::vector<rescoring::NormalizedForm>& forms, const std::string& form) {
    return std::any_of(forms.begin(), forms.end(),
                       [&](const rescoring::NormalizedForm& f) { return f.normalized == form; });
}

} // namespace

// Builds the word timings once and bundles every argument into PassInputs. The BK-tree setting
// picks the word-centric pass; otherwise the term-centric pass runs, and only that one can add
// spotter rescues. When ownedStarts is given, every kept candidate must also pass heardOverSpan.
rescoring::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                             const std::vector<TokenTiming>& tokenTimings,
                                                             const LogProbs& logProbs, double frameDuration,
                                                             float cbw, double marginSeconds,
                                                             float minSimilarity,
                                                             std::optional<TimeRange> ownedStarts) const {
    const std::vector<WordTiming> words = buildWordTimings(tokenTimings);
    const PassInputs in{words, logProbs, frameDuration, cbw, marginSeconds, minSimilarity, ownedStarts};
    return useBKTree_ ? rescoreWithConstrainedCTCWordCentric(transcript, in)
                      : rescoreWithConstrainedCTCTermCentric(transcript, in);
}

// Accepts a match only if every aligned token was heard and the tokens land on exactly the span's
// words. It needs ownedStarts to be set, and evaluateAndKeep calls it only then. It rejects an
// empty span, a term score below the spotter minimum and a non-positive frame duration; the
// negated comparisons also reject NaN.
bool VocabularyRescorer::heardOverSpan(const CTCMatchCandidate& candidate, const CTCMatchResult& result,
                                       const PassInputs& in) const {
    const auto& span = candidate.spanIndices;
    const auto& words = in.wordTimings;
    if (span.empty() || !(result.termScore >= ContextBiasingConstants::defaultMinSpotterScore) ||
        !(in.frameDuration > 0.0))
        return false;
    // A span that starts in words another window decides is that window's.
    const double firstStart = words[static_cast<std::size_t>(span.front())].startTime;
    // The range is half-open: a span starting exactly at ownedStarts->second is left to the next
    // window.
    if (!(firstStart >= in.ownedStarts->first && firstStart < in.ownedStarts->second)) return false;

    // Where each of the term's tokens was heard, in frames of the matrix.
    const std::int64_t from = std::max<std::int64_t>(0, result.searchStartFrame);
    const std::int64_t to = std::min<std::int64_t>(result.searchEndFrame, std::ssize(in.logProbs));
    if (to <= from) return false;
    const LogProbs rows(in.logProbs.begin() + from, in.logProbs.begin() + to);
    const auto tokens = CtcDPAlgorithm::alignTokens(rows, result.termTokens, spotter_.blankId());
    // No alignment at all counts as not heard.
    if (tokens.empty()) return false;
    // Every token heard on its own: an alignment that averages well can still pass a token over frames where
    // the model heard nothing like it (another word's piece before a heard one).
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        const std::int64_t id = result.termTokens[k];
        // Negative ids are not scored here.
        if (id < 0) continue;
        float best = -std::numeric_limits<float>::infinity();
        // Takes the token's best log-probability over its aligned frames. Ids wider than a row are
        // ignored, so a token with no usable frame stays at minus infinity and fails the check
        // below.
        for (std::int64_t f = tokens[k].startFrame; f < tokens[k].endFrame; ++f) {
            const auto& row = rows[static_cast<std::size_t>(f)];
            if (id < std::ssize(row)) best = std::max(best, row[static_cast<std::size_t>(id)]);
        }
        if (!(best >= ContextBiasingConstants::defaultMinSpotterScore)) return false;
    }

    // A word's frames run from its start to the next word's (its end for the last). Each token goes to the
    // word whose frames it shares most (a token time may be a frame off the CTC model's), or to the nearest.
    const auto frame = [&](double seconds) {
        return static_cast<std::int64_t>(std::floor(seconds / in.frameDuration));
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> wordFrames;
    for (const WordTiming& w : words) {
        const std::int64_t start = frame(w.startTime);
        // Each word gets at least one frame. With 0.08 s frames, a word from 0.40 s to 0.41 s has
        // start and end both at frame 5 and becomes [5, 6).
        wordFrames.emplace_back(start, std::max(start + 1, frame(w.endTime)));
    }
    std::vector<bool> heard(words.size(), false);
    for (const CtcDPAlgorithm::TokenSpan& token : tokens) {
        // Token frames shifted back to absolute matrix frames so they compare with wordFrames.
        const std::int64_t first = from + token.startFrame, last = from + token.endFrame;
        std::size_t best = 0;
        // Starting at the lowest value means some word is always picked, even when every word is a
        // gap away. The strict comparison below keeps the earlier word on a tie. For a token over
        // frames [10, 12), words at [8, 11) and [11, 15) each share 1 frame, so the first takes
        // it; a word at [14, 16) scores 12 - 14 = -2.
        std::int64_t bestShared = std::numeric_limits<std::int64_t>::min();
        for (std::size_t i = 0; i < wordFrames.size(); ++i) {
            const auto [start, end] = wordFrames[i];
            // Frames shared; negative: the gap between them.
            const std::int64_t shared = std::min(end, last) - std::max(start, first);
            if (shared > bestShared) {
                bestShared = shared;
                best = i;
            }
        }
        heard[best] = true;
    }
    // The heard words must equal the span exactly. A span word with no token, or a token landing
    // on a word outside the span, rejects the match.
    for (std::size_t i = 0; i < words.size(); ++i) {
        const bool inSpan = std::find(span.begin(), span.end(), static_cast<std::int64_t>(i)) != span.end();
        if (heard[i] != inSpan) return false;
    }
    return true;
}

// Takes the candidate by value so it can be moved into pending, and records its similarity as the
// key that finalizeReplacements sorts by. A candidate dropped here leaves no trace.
void VocabularyRescorer::evaluateAndKeep(CTCMatchCandidate candidate, const PassInputs& in,
                                         std::vector<PendingReplacement>& pending) const {
    CTCMatchResult result =
        evaluateCTCMatch(candidate, in.logProbs, in.frameDuration, in.cbw, in.marginSeconds);
    if (!result.shouldReplace) return;
    if (in.ownedStarts && !heardOverSpan(candidate, result, in)) return;
    const float similarity = candidate.similarity;
    pending.push_back({std::move(candidate), std::move(result), similarity});
}

// Starts a span at each word and asks the candidate search for terms near that word and up to
// three following ones. Each returned candidate must still pass the text checks and thresholds
// below before evaluateAndKeep.
rescoring::RescoreOutput
VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(const std::string& transcript,
                                                         const PassInputs& in) const {
    const auto& words = in.wordTimings;
    // With no words or no frames, the transcript comes back unchanged with no replacements.
    if (words.empty() || in.logProbs.empty()) return {transcript, {}, false};
    std::vector<ModifiedWord> modifiedWords;
    for (const WordTiming& w : words)
        modifiedWords.push_back({w.word, w.startTime, w.endTime});
    std::unordered_set<std::int64_t> replacedIndices;
    std::vector<RescoringResult> replacements;
    std::vector<PendingReplacement> pending;
    const auto vocabularySet = buildVocabularyNormalizedSet();

    // The lowest threshold of any term, or the pass's own if lower, is handed to the candidate
    // search so that terms with a lower per-term minimum are still returned. Each candidate is
    // then held to its own term's threshold below. With a pass minimum of 0.7 and one term at 0.6,
    // the floor is 0.6.
    float floor = in.minSimilarity;
    for (const CustomVocabularyTerm& term : vocabulary_.terms)
        floor = std::min(floor, term.minSimilarity().value_or(in.minSimilarity));
    std::vector<std::string> forms;
    for (const WordTiming& w : words)
        forms.push_back(normalizeForSimilarity(w.word));
    const auto count = static_cast<std::int64_t>(words.size());

    for (std::int64_t i = 0; i < count; ++i) {
        const std::string& form = forms[static_cast<std::size_t>(i)];
        // A word whose normalized form is empty starts no span.
        if (form.empty()) continue;
        std::vector<std::string> adjacent;
        // Collects up to three following forms, stopping early at the end or at the first empty
        // form, so a span never crosses an empty word.
        for (std::int64_t j = i + 1; j < count && j <= i + 3 && !forms[static_cast<std::size_t>(j)].empty();
             ++j)
            adjacent.push_back(forms[static_cast<std::size_t>(j)]);
        for (const CandidateMatch& c : findCandidateTermsForWord(form, adjacent, in.minSimilarity, floor)) {
            const CustomVocabularyTerm& term = c.term;
            if (characters(term.text()) < vocabulary_.minTermLength) continue;
            const auto* tokens = tokensOf(term);
            if (!tokens) continue;
            const std::int64_t n = c.spanLength;
            // The span's normalized forms joined with spaces. This is compared with the term's own
            // form and with the vocabulary set.
            const std::vector<std::string> spanForms(forms.begin() + i, forms.begin() + i + n);
            std::string phraseForm = spanForms.front();
            for (std::size_t k = 1; k < spanForms.size(); ++k)
                phraseForm += " " + spanForms[k];
            // Words that already read as the term are left alone.
            if (normalizeForSimilarity(term.text()) == phraseForm) continue;
            // A span that reads as another vocabulary term is not rewritten into this term.
            if (vocabularySet.contains(phraseForm) && !hasForm(buildNormalizedForms(term), phraseForm))
                continue;

            const float effective = term.minSimilarity().value_or(in.minSimilarity);
            // Spans of two or more words take at least multiWordFloor, and only single words go
            // through the length-ratio rules. The stopword rules may then skip the candidate or
            // change the threshold once more.
            float threshold = n > 1 ? std::max(effective, multiWordFloor) : effective;
            if (n == 1) threshold = checkLengthRatioRules(form, term.text(), c.similarity, threshold);
            const auto stop = checkStopwordRules(form, n, spanForms, term.text(), threshold);
            if (stop.shouldSkip) continue;
            threshold = stop.adjustedMinSimilarity;
            if (c.similarity < threshold) continue;

            std::vector<std::int64_t> indices;
            for (std::int64_t k = i; k < i + n; ++k)
                indices.push_back(k);
            // The candidate covers words i to i + n - 1, from the first word's start to the last
            // word's end. Overlapping candidates from different start words all go to pending.
            evaluateAndKeep({joinWords(words, i, n), term.text(), *tokens, c.similarity, n,
                             std::move(indices), words[static_cast<std::size_t>(i)].startTime,
                             words[static_cast<std::size_t>(i + n - 1)].endTime},
                            in, pending);
        }
    }
    // Overlaps among candidates are settled only here.
    return finalizeReplacements(std::move(pending), modifiedWords, replacedIndices, replacements);
}

// Same output shape as the word-centric pass, but each term is tried against the transcript
// directly instead of going through a candidate search.
rescoring::RescoreOutput
VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                         const PassInputs& in) const {
    const auto& words = in.wordTimings;
    if (words.empty() || in.logProbs.empty()) return {transcript, {}, false};
    std::vector<ModifiedWord> modifiedWords;
    for (const WordTiming& w : words)
        modifiedWords.push_back({w.word, w.startTime, w.endTime});
    std::unordered_set<std::int64_t> replacedIndices;
    std::vector<RescoringResult> replacements;
    std::vector<PendingReplacement> pending;
    const auto vocabularySet = buildVocabularyNormalizedSet();
    const auto count = static_cast<std::int64_t>(words.size());
    std::vector<std::string> wordForms;
    for (const WordTiming& w : words)
        wordForms.push_back(normalizeForSimilarity(w.word));
    const auto formAt = [&](std::int64_t i) -> const std::string& {
        return wordForms[static_cast<std::size_t>(i)];
    };
    // Builds a candidate over words [start, start + length) with the same layout the word-centric
    // pass uses.
    const auto candidateFor = [&](const CustomVocabularyTerm& term, const std::vector<std::int64_t>& tokens,
                                  float similarity, std::int64_t start, std::int64_t length) {
        std::vector<std::int64_t> indices;
        for (std::int64_t k = start; k < start + length; ++k)
            indices.push_back(k);
        return CTCMatchCandidate{joinWords(words, start, length),
                                 term.text(),
                                 tokens,
                                 similarity,
                                 length,
                                 std::move(indices),
                                 words[static_cast<std::size_t>(start)].startTime,
                                 words[static_cast<std::size_t>(start + length - 1)].endTime};
    };

    // Terms are the outer loop, and every term is tried against every span. The work therefore
    // grows with terms times words.
    for (const CustomVocabularyTerm& term : vocabulary_.terms) {
        const float effective = term.minSimilarity().value_or(in.minSimilarity);
        if (characters(term.text()) < vocabulary_.minTermLength) continue;
        const auto* tokens = tokensOf(term);
        if (!tokens) continue;
        const auto forms = buildNormalizedForms(term);
        // A term with no normalized forms is skipped.
        if (forms.empty()) continue;
        const std::string termForm = normalizeForSimilarity(term.text());
        std::vector<std::string> multiWord, singleWord;
        for (const NormalizedForm& f : forms)
            (f.wordCount >= 2 ? multiWord : singleWord).push_back(f.normalized);
        const auto otherTermsForm = [&](const std::string& form) {
            return vocabularySet.contains(form) && !hasForm(forms, form);
        };
        // Best similarity of text against the given forms, or 0 when the list is empty.
        const auto bestOver = [](const std::string& text, const std::vector<std::string>& over) {
            float best = 0.0f;
            for (const std::string& f : over)
                best = std::max(best, stringSimilarity(text, f));
            return best;
        };

        if (!multiWord.empty()) {
            // Every window whose length lies in multiWordSpanRange, capped at the word count, is
            // tried at every start. Only the multi-word floor applies on this path, with no
            // length-ratio or stopword rules.
            const auto [minSpan, maxSpan] = multiWordSpanRange(forms);
            for (std::int64_t length = minSpan; length <= std::min(maxSpan, count); ++length) {
                for (std::int64_t s = 0; s + length <= count; ++s) {
                    const std::string phrase = joinWords(words, s, length);
                    const std::string form = normalizeForSimilarity(phrase);
                    if (form.empty() || form == termForm || otherTermsForm(form)) continue;
                    const float similarity = bestOver(form, multiWord);
                    if (similarity >= std::max(effective, multiWordFloor))
                        evaluateAndKeep(candidateFor(term, *tokens, similarity, s, length), in, pending);
                }
            }
        }

        if (!singleWord.empty()) {
            const auto strongAlone = [&](const std::string& form) {
                return std::any_of(singleWord.begin(), singleWord.end(), [&](const std::string& f) {
                    return stringSimilarity(form, f) >= joinBlockingSimilarity;
                });
            };
            const std::int64_t termLength = characters(term.text());
            // Each word is tried alone, glued without a space to the next word, and glued to the
            // next two. This catches a term the recognizer split into pieces. A longer join
            // replaces the current best only if it scores strictly higher.
            for (std::int64_t i = 0; i < count; ++i) {
                const std::string& form = formAt(i);
                if (form.empty() || form == termForm || otherTermsForm(form)) continue;
                float best = bestOver(form, singleWord);
                std::int64_t length = 1;
                const std::string* next = i + 1 < count ? &formAt(i + 1) : nullptr;
                const std::string* after = i + 2 < count ? &formAt(i + 2) : nullptr;
                // Joining two words needs a term of at least 4 graphemes and a next word that is
                // not a strong match alone; joining three needs at least 8. A 5-grapheme term can
                // therefore join two words but never three.
                if (next && !next->empty() && termLength >= 4 && !strongAlone(*next)) {
                    const float joined = bestOver(form + *next, singleWord);
                    if (joined > best) {
                        best = joined;
                        length = 2;
                    }
                }
                // The three-word join competes with the best so far, which may already be the
                // two-word join.
                if (next && !next->empty() && after && !after->empty() && termLength >= 8 &&
                    !strongAlone(*next) && !strongAlone(*after)) {
                    const float joined = bestOver(form + *next + *after, singleWord);
                    if (joined > best) {
                        best = joined;
                        length = 3;
                    }
                }
                float threshold = length == 1 ? effective : std::max(effective, multiWordFloor);
                if (length == 1) {
                    threshold = checkLengthRatioRules(form, term.text(), best, threshold);
                    // A single word that is a stopword is skipped outright, whatever its
                    // similarity.
                    if (stopwords().contains(form)) continue;
                } else {
                    // Any stopword in a joined span raises the threshold to at least
                    // stopwordSpanSimilarity; one stopword is enough.
                    for (std::int64_t k = i; k < i + length; ++k)
                        if (multiWordStopwords().contains(formAt(k))) {
                            threshold = std::max(threshold, ContextBiasingConstants::stopwordSpanSimilarity);
                            break;
                        }
                }
                if (best < threshold) continue;
                evaluateAndKeep(candidateFor(term, *tokens, best, i, length), in, pending);
            }
        }
    }

    // Spotter rescue runs only when it is enabled and the vocabulary holds no more than
    // largeVocabThreshold terms. Its candidates join the same pending list and compete in
    // finalizeReplacements.
    if (config_.spotterRescueEnabled() &&
        static_cast<std::int64_t>(vocabulary_.terms.size()) <= ContextBiasingConstants::largeVocabThreshold)
        collectSpotterAnchoredCandidates(in, vocabularySet, pending);
    return finalizeReplacements(std::move(pending), modifiedWords, replacedIndices, replacements);
}

// Span lengths to try for a term's multi-word forms. The range runs from the fewest words of any
// multi-word form (at least 2) to one more than the most (at most 4). Forms of 2 and 3 words give
// [2, 4]; a lone 5-word form gives [5, 4], an empty range, so no window is tried.
std::pair<std::int64_t, std::int64_t>
VocabularyRescorer::multiWordSpanRange(const std::vector<NormalizedForm>& forms) {
    std::int64_t fewest = std::numeric_limits<std::int64_t>::max(), most = 0;
    for (const NormalizedForm& f : forms)
        if (f.wordCount >= 2) {
            fewest = std::min(fewest, f.wordCount);
            most = std::max(most, f.wordCount);
        }
    return {std::max<std::int64_t>(2, fewest), std::min<std::int64_t>(4, most + 1)};
}

// Maps a time window to the first contiguous run of words that touch it, endpoints included. The
// scan relies on words being in time order: it skips words ending before start and stops at the
// first word starting after end. Window [1.0, 1.5] over words [0.2, 0.9], [0.95, 1.2], [1.3, 1.6],
// [1.7, 2.0] gives indices 1 and 2. An empty word list, or a window whose start is not before its
// end, gives nothing.
std::vector<std::int64_t> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& words, double start,
                                                          double end) {
    if (words.empty() || !(start < end)) return {};
    std::vector<std::int64_t> recorded;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i].endTime < start) continue;
        if (words[i].startTime > end) break;
        recorded.push_back(static_cast<std::int64_t>(i));
    }
    if (recorded.empty()) {
        // A window in a pause, or past the last word, still belongs to the nearest word.
        const double middle = (start + end) / 2.0;
        // Picks the word whose midpoint is nearest the window's midpoint; on a tie the earlier
        // word is kept.
        std::size_t nearest = 0;
        double nearestDistance = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < words.size(); ++i) {
            const double distance = std::fabs((words[i].startTime + words[i].endTime) / 2.0 - middle);
            if (distance < nearestDistance) {
                nearestDistance = distance;
                nearest = i;
            }
        }
        return {static_cast<std::int64_t>(nearest)};
    }
    // Only the first unbroken run of indices is returned, so a gap in the recorded indices cuts
    // the span there.
    std::vector<std::int64_t> run{recorded.front()};
    for (std::size_t k = 1; k < recorded.size() && recorded[k] == run.back() + 1; ++k)
        run.push_back(recorded[k]);
    return run;
}

// Adds candidates anchored on where the keyword spotter heard a term, rather than found by text
// similarity alone. Each one must still clear a similarity floor and evaluateCTCMatch.
void VocabularyRescorer::collectSpotterAnchoredCandidates(
    const PassInputs& in, const std::unordered_set<std::string>& vocabularySet,
    std::vector<PendingReplacement>& pending) const {
    auto detections =
        spotter_.spotKeywordsFromLogProbs(in.logProbs, in.frameDuration, vocabulary_, rescueMinScore)
            .detections;
    if (detections.empty()) return;
    // Strongest detections come first. The stable sort keeps the spotter's order among equal
    // scores, which matters because only the first detection for each key is tried.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const KeywordDetection& a, const KeywordDetection& b) { return a.score > b.score; });
    const auto& words = in.wordTimings;
    std::unordered_set<std::string> keys;
    for (const KeywordDetection& detection : detections) {
        const CustomVocabularyTerm& term = detection.term;
        if (characters(term.text()) < vocabulary_.minTermLength) continue;
        const auto indices = wordIndices(words, detection.startTime, detection.endTime);
        if (indices.empty() || static_cast<std::int64_t>(indices.size()) > rescueMaxWords) continue;
        // A key is spent even when a later rule skips the detection: a weaker detection of the same term over
        // the same words is never tried.
        const std::string key = term.textLowercased() + ":" + std::to_string(indices.front()) + ":" +
                                std::to_string(indices.size());
        if (!keys.insert(key).second) continue;

        const auto length = static_cast<std::int64_t>(indices.size());
        const std::string phrase = joinWords(words, indices.front(), length);
        const std::string form = normalizeForSimilarity(phrase);
        const auto forms = buildNormalizedForms(term);
        // Skipped when the words already read as this term (its text or any of its forms) or as
        // another vocabulary term.
        if ((vocabularySet.contains(form) && !hasForm(forms, form)) ||
            form == normalizeForSimilarity(term.text()) || hasForm(forms, form))
            continue;
        const auto* tokens = tokensOf(term);
        if (!tokens) continue;
        // A span made only of stopwords is never rescued.
        if (std::all_of(indices.begin(), indices.end(), [&](std::int64_t k) {
                return stopwords().contains(normalizeForSimilarity(words[static_cast<std::size_t>(k)].word));
            }))
            continue;
        // Best similarity over all of the term's forms, single-word and multi-word alike.
        float similarity = 0.0f;
        for (const NormalizedForm& f : forms)
            similarity = std::max(similarity, stringSimilarity(form, f.normalized));
        // The floor is the larger of the term's own minimum (0 when unset) and the configured
        // rescue minimum for one word or for several. The pass's minSimilarity plays no part here.
        const float floor = std::max(term.minSimilarity().value_or(0.0f),
                                     length == 1 ? config_.spotterRescueMinSimilarity()
                                                 : config_.spotterRescueMultiWordMinSimilarity());
        if (similarity < floor) continue;
        evaluateAndKeep({phrase, term.text(), *tokens, similarity, length, indices,
                         words[static_cast<std::size_t>(indices.front())].startTime,
                         words[static_cast<std::size_t>(indices.back())].endTime},
                        in, pending);
    }
}

// Resolves overlapping candidates greedily: it sorts them by quality, then applies each one whose
// words are all still untouched. replacedIndices and replacements are filled in place. The text is
// rebuilt from modifiedWords rather than taken from the transcript, and the returned flag is true
// only when something was replaced.
rescoring::RescoreOutput VocabularyRescorer::finalizeReplacements(
    std::vector<PendingReplacement> pending, std::vector<ModifiedWord>& modifiedWords,
    std::unordered_set<std::int64_t>& replacedIndices, std::vector<RescoringResult>& replacements) {
    // Similarities within one 0.05 step count as equal; among those the shorter span is preferred.
    const auto bucket = [](float similarity) { return std::lround(similarity / 0.05f); };
    // 0.86 and 0.87 both round to bucket 17, so the shorter span of the two goes first. 0.88
    // rounds to 18 and beats both whatever its length. On a full tie the stable sort keeps
    // insertion order.
    std::stable_sort(pending.begin(), pending.end(),
                     [&](const PendingReplacement& a, const PendingReplacement& b) {
                         const long ka = bucket(a.similarity), kb = bucket(b.similarity);
                         if (ka != kb) return ka > kb;
                         if (a.candidate.spanLength != b.candidate.spanLength)
                             return a.candidate.spanLength < b.candidate.spanLength;
                         return a.similarity > b.similarity;
                     });
    for (const PendingReplacement& entry : pending) {
        const auto& span = entry.candidate.spanIndices;
        if (span.empty() || std::any_of(span.begin(), span.end(),
                                        [&](std::int64_t k) { return replacedIndices.contains(k); }))
            continue;
        // The replacement goes on the span's first word. The other words are emptied but keep
        // their timings, so word indices stay aligned with the input.
        modifiedWords[static_cast<std::size_t>(span.front())].word = entry.result.replacement;
        for (std::size_t k = 1; k < span.size(); ++k)
            modifiedWords[static_cast<std::size_t>(span[k])].word.clear();
        replacedIndices.insert(span.begin(), span.end());
        replacements.push_back({entry.candidate.originalPhrase, entry.result.originalScore,
                                entry.result.replacement, entry.result.boostedVocabScore, true,
                                entry.result.reason});
    }
    // Emptied words are left out of the text but kept in the returned words.
    std::string text;
    std::vector<WordTiming> words;
    for (const ModifiedWord& w : modifiedWords) {
        words.push_back({w.word, w.startTime, w.endTime});
        if (w.word.empty()) continue;
        if (!text.empty()) text += ' ';
        text += w.word;
    }
    return {std::move(text), replacements, !replacements.empty(), std::move(words)};
}

} // namespace solvane
