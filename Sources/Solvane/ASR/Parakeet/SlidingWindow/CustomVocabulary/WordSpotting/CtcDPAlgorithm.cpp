/*
 * Finds where one keyword of CTC token ids lies in a frame-by-class log-probability matrix, using
 * Viterbi passes over the keyword expanded with blanks around its tokens and a free waiting state
 * before it. fillDPTable runs the forward pass and carries, for each cell, the frame where the
 * path entered the keyword and the end of its last non-blank frame. It then folds each token's own
 * state and its trailing blank into one column per token. ctcWordSpotMultiple reads the last
 * column row by row, averages over non-wildcard ids, keeps local maxima and can merge overlapping
 * spans. alignTokens repeats the pass with predecessor pointers and walks back to give each token
 * its frames.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include <algorithm>

namespace solvane::CtcDPAlgorithm {

namespace {

// At or below half the unreachable value a predecessor counts as unreachable, so sums of unreachable scores
// and emissions never pass for a path.
constexpr float unreachableBound = unreachable / 2.0f;

enum class SymbolKind { token, blank, wildcard };
struct ExpandedSymbol {
    SymbolKind kind;
    std::int64_t id = 0;
};

// blank, s1, blank, s2, ..., blank, sn, blank.
std::vector<ExpandedSymbol> buildExpandedSequence(const std::vector<std::int64_t>& tokens) {
    // The leading blank becomes state 0, the free waiting state of both passes. Token j (counted
    // from 1) lands at index 2j - 1 and its trailing blank at 2j, so n tokens give 2n + 1 states;
    // for example [7, -1] gives blank, 7, blank, wildcard, blank.
    std::vector<ExpandedSymbol> symbols{{SymbolKind::blank}};
    for (const std::int64_t id : tokens) {
        symbols.push_back(id == -1 ? ExpandedSymbol{SymbolKind::wildcard}
                                   : ExpandedSymbol{SymbolKind::token, id});
        symbols.push_back({SymbolKind::blank});
    }
    return symbols;
}

// Decides whether a path may jump from state s - 2 straight to s, skipping the blank between them.
// A token may not directly follow the same token id, because CTC collapses repeats that have no
// blank between them. Two wildcards in a row must also pass through the blank, and a blank target
// never skips.
bool maySkipFrom(const ExpandedSymbol& to, const ExpandedSymbol& from) {
    if (to.kind == SymbolKind::token) return !(from.kind == SymbolKind::token && from.id == to.id);
    if (to.kind == SymbolKind::wildcard) return from.kind != SymbolKind::wildcard;
    return false;
}

// A token id outside this row is unreachable. A blank outside the row costs nothing, and so does
// every wildcard, so neither lowers a path's score.
float emission(const std::vector<float>& row, const ExpandedSymbol& symbol, std::int64_t blankId) {
    const auto size = static_cast<std::int64_t>(row.size());
    switch (symbol.kind) {
    case SymbolKind::token:
        return symbol.id >= 0 && symbol.id < size ? row[static_cast<std::size_t>(symbol.id)] : unreachable;
    case SymbolKind::blank:
        return blankId >= 0 && blankId < size ? row[static_cast<std::size_t>(blankId)] : 0.0f;
    case SymbolKind::wildcard:
        return 0.0f;
    }
    return unreachable;
}

} // namespace

// For example [-1, 5, 7] gives 2. Scores are divided by this count, so wildcards, which add
// nothing, leave the average unchanged.
std::int64_t nonWildcardCount(const std::vector<std::int64_t>& tokens) {
    return static_cast<std::int64_t>(
        std::count_if(tokens.begin(), tokens.end(), [](auto id) { return id != -1; }));
}

DPTables fillDPTable(const std::vector<std::vector<float>>& logProbs,
                     const std::vector<std::int64_t>& keywordTokens, std::int64_t blankId) {
    const std::size_t frames = logProbs.size();
    const std::size_t n = keywordTokens.size();
    DPTables tables;
    tables.rows = frames + 1;
    tables.columns = n + 1;
    // Column 0 is then set to 0 in every row, because finishing no tokens costs nothing at any
    // frame.
    tables.dp.assign(tables.rows * tables.columns, unreachable);
    tables.backtrack.assign(tables.rows * tables.columns, 0);
    tables.lastMatch.assign(tables.rows * tables.columns, 0);
    for (std::size_t t = 0; t < tables.rows; ++t)
        tables.dp[t * tables.columns] = 0.0f;
    if (n == 0) return tables;

    const std::vector<ExpandedSymbol> symbols = buildExpandedSequence(keywordTokens);
    const std::size_t length = symbols.size();
    // These working tables run over expanded states, one row per frame count. `starts` holds the
    // frame where a path took its first keyword symbol, and `lasts` holds one past the last frame
    // it spent on a token or wildcard.
    std::vector<float> scores(tables.rows * length, unreachable);
    std::vector<std::int64_t> starts(tables.rows * length, 0);
    std::vector<std::int64_t> lasts(tables.rows * length, 0);
    for (std::size_t t = 0; t < tables.rows; ++t) {
        scores[t * length] = 0.0f; // waiting before the keyword is free
        starts[t * length] = static_cast<std::int64_t>(t);
    }

    // Row k consumes frame k - 1, so each cell is the best predecessor in row k - 1 plus this
    // frame's emission.
    for (std::size_t k = 1; k < tables.rows; ++k) {
        const std::vector<float>& row = logProbs[k - 1];
        const std::size_t previous = (k - 1) * length;
        const std::size_t current = k * length;
        for (std::size_t s = 1; s < length; ++s) {
            const float stay = scores[previous + s];
            const float advance = scores[previous + s - 1];
            const float skip =
                s >= 2 && maySkipFrom(symbols[s], symbols[s - 2]) ? scores[previous + s - 2] : unreachable;
            // Ties keep stay, then advance.
            std::size_t from = s;
            float best = stay;
            if (advance > best) {
                best = advance;
                from = s - 1;
            }
            if (skip > best) {
                best = skip;
                from = s - 2;
            }
            if (best <= unreachableBound) {
                scores[current + s] = unreachable;
                continue;
            }
            scores[current + s] = best + emission(row, symbols[s], blankId);
            // Entering state 1 from the waiting state marks frame k - 1 as the keyword's start.
            // Every other move inherits its predecessor's start, so a path keeps the frame where
            // it first left state 0.
            starts[current + s] =
                (from == s - 1 && s == 1) ? static_cast<std::int64_t>(k - 1) : starts[previous + from];
            // Blank frames carry the previous end forward, while a token or wildcard frame sets it
            // to k, so trailing blanks are excluded. For example, frame 0 waiting, frame 1 on a,
            // frames 2 and 3 on b and frame 4 on the trailing blank give start 1 and end 4.
            lasts[current + s] =
                symbols[s].kind == SymbolKind::blank ? lasts[previous + from] : static_cast<std::int64_t>(k);
        }
    }

    // Column j takes the better of token j's own state 2j - 1 and its trailing blank 2j,
    // preferring the token state on ties. So dp[t][j] is the best path that has finished j tokens
    // after t frames, whether it is still on the token or already on the blank.
    for (std::size_t t = 0; t < tables.rows; ++t) {
        for (std::size_t j = 1; j <= n; ++j) {
            const std::size_t onToken = t * length + 2 * j - 1;
            const std::size_t afterToken = onToken + 1;
            const std::size_t source = scores[afterToken] > scores[onToken] ? afterToken : onToken;
            const std::size_t cell = t * tables.columns + j;
            tables.dp[cell] = scores[source];
            tables.backtrack[cell] = starts[source];
            tables.lastMatch[cell] = lasts[source];
        }
    }
    return tables;
}

std::vector<Detection> ctcWordSpotMultiple(const std::vector<std::vector<float>>& logProbs,
                                           const std::vector<std::int64_t>& keywordTokens, float minScore,
                                           bool mergeOverlap, std::int64_t blankId) {
    const std::size_t n = keywordTokens.size();
    const std::size_t frames = logProbs.size();
    // A keyword of more tokens than frames cannot be emitted: no table (its size grows with the keyword).
    if (n == 0 || frames == 0 || frames < n) return {};
    const DPTables tables = fillDPTable(logProbs, keywordTokens, blankId);
    const std::int64_t counted = nonWildcardCount(keywordTokens);
    // A keyword made only of wildcards divides by 1, so its raw score stands.
    const float divisor = counted >= 1 ? static_cast<float>(counted) : 1.0f;

    const auto scoreAt = [&](std::size_t i) { return tables.score(i, n) / divisor; };
    std::vector<Detection> detections;
    // Rows below n can't hold all n tokens, since each token takes at least one frame. A row
    // counts when it is no lower than the row before and strictly higher than the row after, so a
    // plateau reports only its last row. For example, scores -9, -4, -4, -7 give one detection, at
    // the second -4.
    for (std::size_t i = n; i <= frames; ++i) {
        const float e = scoreAt(i);
        const float previous = i > n ? scoreAt(i - 1) : unreachable;
        const float next = i < frames ? scoreAt(i + 1) : unreachable;
        if (previous <= e && next < e && e >= minScore)
            detections.push_back({e, tables.start(i, n), tables.end(i, n)});
    }
    // When there is no local maximum, the earliest row with the highest score is tried against
    // minScore instead.
    if (detections.empty()) {
        std::size_t best = n;
        for (std::size_t i = n + 1; i <= frames; ++i)
            if (scoreAt(i) > scoreAt(best)) best = i;
        if (scoreAt(best) >= minScore)
            detections.push_back({scoreAt(best), tables.start(best, n), tables.end(best, n)});
    }
    // Without merging, detections stay in the row order of the scan.
    if (!mergeOverlap) return detections;

    // The stable sort keeps detections with equal starts in scan order, which decides which one
    // wins a score tie when merging.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& a, const Detection& b) { return a.startFrame < b.startFrame; });
    std::vector<Detection> merged;
    for (const Detection& detection : detections) {
        // Spans merge when the last merged end is at or past the next start, so touching spans
        // merge too, since ends are exclusive. The result keeps the higher score, the start of
        // whichever scored higher (the earlier one on ties) and the later end; for example {-3, 2,
        // 6} and {-1, 5, 9} become {-1, 5, 9}.
        if (!merged.empty() && merged.back().endFrame >= detection.startFrame) {
            Detection& last = merged.back();
            const bool laterWins = detection.score > last.score;
            last = {std::max(last.score, detection.score), laterWins ? detection.startFrame : last.startFrame,
                    std::max(last.endFrame, detection.endFrame)};
        } else {
            merged.push_back(detection);
        }
    }
    return merged;
}

std::vector<TokenSpan> alignTokens(const std::vector<std::vector<float>>& logProbs,
                                   const std::vector<std::int64_t>& keywordTokens, std::int64_t blankId) {
    const std::size_t frames = logProbs.size();
    const std::size_t n = keywordTokens.size();
    if (n == 0 || frames < n) return {};
    const std::vector<ExpandedSymbol> symbols = buildExpandedSequence(keywordTokens);
    const std::size_t length = symbols.size();
    // Row t: after t frames. State 0 (before the keyword) is free at every row; `from` is the predecessor
    // state of each cell on its best path.
    std::vector<float> scores((frames + 1) * length, unreachable);
    std::vector<std::uint32_t> from((frames + 1) * length, 0);
    for (std::size_t t = 0; t <= frames; ++t)
        scores[t * length] = 0.0f;
    for (std::size_t k = 1; k <= frames; ++k) {
        const std::vector<float>& row = logProbs[k - 1];
        const std::size_t previous = (k - 1) * length;
        const std::size_t current = k * length;
        for (std::size_t s = 1; s < length; ++s) {
            // Transitions and tie order match fillDPTable: stay, then advance, then skip, each
            // replacing the best only when strictly higher.
            std::size_t source = s;
            float best = scores[previous + s];
            if (scores[previous + s - 1] > best) {
                best = scores[previous + s - 1];
                source = s - 1;
            }
            if (s >= 2 && maySkipFrom(symbols[s], symbols[s - 2]) && scores[previous + s - 2] > best) {
                best = scores[previous + s - 2];
                source = s - 2;
            }
            // Unreachable cells keep predecessor 0 and their initial score. The walk back only
            // passes through reachable cells, because a reachable cell's predecessor scored above
            // the bound.
            if (best <= unreachableBound) continue;
            scores[current + s] = best + emission(row, symbols[s], blankId);
            from[current + s] = static_cast<std::uint32_t>(source);
        }
    }
    // The best end: on the last token, or in the blank after it.
    std::size_t endRow = 0, endState = 0;
    float best = unreachable;
    // The search starts at row n. The strict comparison keeps the earliest row and, within a row,
    // the last token over its trailing blank.
    for (std::size_t t = n; t <= frames; ++t)
        for (const std::size_t s : {length - 2, length - 1})
            if (scores[t * length + s] > best) {
                best = scores[t * length + s];
                endRow = t;
                endState = s;
            }
    if (best <= unreachableBound) return {};
    // -1 marks a token not yet seen on the walk back.
    std::vector<TokenSpan> spans(n, TokenSpan{-1, -1});
    std::size_t state = endState;
    // Odd states are tokens, with index (state - 1) / 2. Walking backwards, the first visit to a
    // token is its last frame and fixes endFrame, and each later visit moves startFrame earlier.
    // The walk stops once the path falls into waiting state 0.
    for (std::size_t t = endRow; t >= 1 && state >= 1; --t) {
        // Frame t - 1 was spent in `state`.
        if (state % 2 == 1) {
            TokenSpan& span = spans[(state - 1) / 2];
            const auto frame = static_cast<std::int64_t>(t - 1);
            if (span.endFrame < 0) span.endFrame = frame + 1;
            span.startFrame = frame;
        }
        state = from[t * length + state];
    }
    // A token left without a frame empties the whole result instead of returning a partial
    // alignment.
    for (const TokenSpan& span : spans)
        if (span.startFrame < 0) return {};
    return spans;
}

} // namespace solvane::CtcDPAlgorithm
