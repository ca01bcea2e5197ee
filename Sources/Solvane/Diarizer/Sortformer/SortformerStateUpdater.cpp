/*
 * Advances a Sortformer streaming state by one model step and, when the speaker cache overflows,
 * rebuilds that cache from a score ranking. streamingUpdate validates the state through
 * checkState. It slices the step's flat probabilities (S values per row: cache rows, then FIFO
 * rows, then chunk rows) into FIFO, final and provisional parts. It then moves overflowing FIFO
 * rows into the cache after feeding them to updateSilenceProfile. compressSpkcache runs
 * getLogPredScores, disableLowScores, two boostTopKScores passes and getTopKIndices in that order,
 * each reading the scores the previous one left. TopBuffer is the k-best selector behind both
 * rankings.
 */
#include "Solvane/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include "Solvane/Diarizer/Sortformer/SortformerError.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace solvane {
namespace {

// Boost sizes for compressSpkcache: ln4 for the strong per-speaker pass, ln2 for the weak one; ln2
// is also the constant term added to every log score.
constexpr float ln4 = 1.3862944f;
constexpr float ln2 = 0.6931472f;
// Marks a disabled score; adding a finite boost leaves it at -inf, boostTopKScores skips it and
// getTopKIndices leaves its slot disabled.
constexpr float negInf = -std::numeric_limits<float>::infinity();

// Shortest text that reads back as the same float, used in error messages; 32 bytes hold any
// float's shortest form.
std::string shortest(float value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

// Renders a failed size check as "required > given".
std::string shortfall(std::int64_t required, std::size_t given) {
    return std::to_string(required) + " > " + std::to_string(given);
}

// Not-a-number ranks with the disabled scores, below every number.
inline float rankValue(float score) {
    return std::isnan(score) ? negInf : score;
}

// Keeps the k best values seen so far, highest first; an offered value enters only when it beats the
// last kept one strictly, so among equal values the one offered first stays ahead.
class TopBuffer {
  public:
    explicit TopBuffer(std::size_t k) : k_(k) {
        values_.reserve(k);
        ids_.reserve(k);
    }
    // With k of 0 nothing is ever kept, so ids() stays empty.
    void offer(float value, std::int64_t id) {
        if (k_ == 0) return;
        if (values_.size() == k_) {
            // A full buffer admits only a strictly larger value and drops its smallest; a NaN
            // compares false and never enters, which is why both callers pass values through
            // rankValue.
            if (!(value > values_.back())) return;
            values_.pop_back();
            ids_.pop_back();
        }
        // upper_bound under greater lands after every kept value >= the new one: with [5, 3, 3] a
        // new 3 goes to position 3 and a 4 to position 1, so ties keep offer order.
        const auto pos =
            std::upper_bound(values_.begin(), values_.end(), value, std::greater<float>()) - values_.begin();
        values_.insert(values_.begin() + pos, value);
        ids_.insert(ids_.begin() + pos, id);
    }
    const std::vector<float>& values() const { return values_; }
    const std::vector<std::int64_t>& ids() const { return ids_; }

  private:
    std::size_t k_;
    std::vector<float> values_;
    std::vector<std::int64_t> ids_;
};

} // namespace

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config)
    : logger_("SortformerStateUpdater"), config_(config) {}

// Elementwise logistic 1/(1+e^-x): 0 gives 0.5, 2 gives about 0.881; a large negative x drives
// e^-x to infinity and the result to 0.
std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        out[i] = 1.0f / (1.0f + std::exp(-values[i]));
    return out;
}

void SortformerStateUpdater::checkState(const SortformerStreamingState& state) const {
    const std::int64_t S = config_.numSpeakers, D = config_.preEncoderDims;
    // Written as a negated <= so a NaN threshold is rejected too; a threshold above 1 would make
    // hi = 1 - t negative in getLogPredScores, and std::clamp needs its lower bound not above its
    // upper.
    if (!(config_.predScoreThreshold <= 1.0f))
        throw SortformerError::configurationError("predScoreThreshold must be at most 1, got " +
                                                  shortest(config_.predScoreThreshold));
    // Every offset below is a row count times S or D, so both must be positive.
    if (S <= 0 || D <= 0)
        throw SortformerError::configurationError("numSpeakers and preEncoderDims must be positive");
    // Flat buffers must match their row counts exactly (D floats per embedding row, S per
    // probability row); probability buffers may be absent, which streamingUpdate and
    // compressSpkcache treat as not yet known.
    if (state.spkcacheLength < 0 || state.fifoLength < 0 ||
        state.spkcache.size() != static_cast<std::size_t>(state.spkcacheLength * D) ||
        state.fifo.size() != static_cast<std::size_t>(state.fifoLength * D) ||
        (state.spkcachePreds &&
         state.spkcachePreds->size() != static_cast<std::size_t>(state.spkcacheLength * S)) ||
        (state.fifoPreds && state.fifoPreds->size() != static_cast<std::size_t>(state.fifoLength * S)))
        throw SortformerError::invalidState("speaker cache or FIFO out of step with their lengths");
    // compressSpkcache copies D floats from the silence mean into each silence slot, so a shorter
    // mean is refused here instead of being read past its end.
    if (state.meanSilenceEmbedding.size() < static_cast<std::size_t>(D))
        throw SortformerError::invalidState("streaming state was cleaned up; create a new one");
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds,
                                                              std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
    const std::int64_t S = config_.numSpeakers, D = config_.preEncoderDims;
    checkState(state);
    if (leftContext < 0 || rightContext < 0)
        throw SortformerError::invalidState("negative chunk context (" + std::to_string(leftContext) + ", " +
                                            std::to_string(rightContext) + ")");
    // C0 and F0 are taken before any change, so every slice of preds below is placed by the
    // lengths the model was run with.
    const std::int64_t C0 = state.spkcacheLength, F0 = state.fifoLength;
    const std::size_t given = preds.size();

    // 1. The FIFO rows' probabilities as the model sees them now.
    if (F0 > 0) {
        // Rows C0 up to C0+F0 of preds: with C0 = 2, F0 = 3, S = 4 the FIFO takes preds[8, 20).
        // When F0 is 0 the stored FIFO probabilities stay as they were.
        const std::int64_t required = (C0 + F0) * S;
        if (given < static_cast<std::size_t>(required))
            throw SortformerError::insufficientPredsLength(
                "Not enough predictions for FIFO in streaming update: " + shortfall(required, given));
        if (state.fifoPreds)
            state.fifoPreds->assign(preds.begin() + C0 * S, preds.begin() + required);
        else
            state.fifoPreds = std::vector<float>(preds.begin() + C0 * S, preds.begin() + required);
    }

    // 2. The chunk's core rows. A chunk shorter than its two contexts has no core at all.
    const std::int64_t g = static_cast<std::int64_t>(chunk.size()) / D;
    // g counts whole D-float rows, dropping any partial tail; core is what remains after both
    // contexts, and 0 is allowed, in which case nothing is appended.
    const std::int64_t core = g - leftContext - rightContext;
    if (core < 0)
        throw SortformerError::insufficientChunkLength(
            "Not enough chunk embeddings for streaming update: " +
            shortfall((leftContext + rightContext) * D, chunk.size()));

    // 3. Final and provisional probabilities of the chunk.
    const std::int64_t E = C0 + F0 + leftContext;
    const std::int64_t H = (E + core) * S;
    const std::int64_t I = (E + core + rightContext) * S;
    // H is checked before I (I >= H since the right context is non-negative) so the message names
    // which part falls short.
    if (given < static_cast<std::size_t>(H))
        throw SortformerError::insufficientPredsLength(
            "Not enough predictions for chunk in streaming update: " + shortfall(H, given));
    if (given < static_cast<std::size_t>(I))
        throw SortformerError::insufficientPredsLength(
            "Not enough predictions for tentative predictions in streaming update: " + shortfall(I, given));
    std::vector<float> confirmed(preds.begin() + E * S, preds.begin() + H);
    std::vector<float> tentative(preds.begin() + H, preds.begin() + I);

    // 4. Append the core to the FIFO.
    state.fifo.insert(state.fifo.end(), chunk.begin() + leftContext * D,
                      chunk.begin() + (leftContext + core) * D);
    // The core embeddings were appended just above; their final probabilities follow the FIFO's
    // refreshed ones so both buffers stay row-aligned.
    state.fifoLength = F0 + core;
    if (state.fifoPreds)
        state.fifoPreds->insert(state.fifoPreds->end(), confirmed.begin(), confirmed.end());
    else
        state.fifoPreds = confirmed;

    // 5. Move the oldest FIFO rows into the speaker cache when the FIFO overflows.
    if (state.fifoLength > config_.fifoLen) {
        if (!state.fifoPreds) {
            logger_.error("FIFO predictions are nil immediately after updating them during streaming update. "
                          "THIS SHOULD NEVER HAPPEN!");
        } else {
            // Pops at least enough to bring the FIFO back to fifoLen, at least
            // spkcacheUpdatePeriod rows, never more than it holds: fifoLen 10, length 13, period 4
            // pops 4 (leaving 9); period 2 pops 3 (leaving 10).
            const std::int64_t pop = std::min(
                state.fifoLength, std::max(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
            auto& fifoPreds = *state.fifoPreds;
            // Runs before the erase below, since both spans point into state.fifo and its
            // probabilities.
            updateSilenceProfile(state, std::span(state.fifo).first(static_cast<std::size_t>(pop * D)),
                                 std::span(fifoPreds).first(static_cast<std::size_t>(pop * S)), pop);
            const auto embEnd = state.fifo.begin() + pop * D;
            const auto predEnd = fifoPreds.begin() + pop * S;
            state.spkcache.insert(state.spkcache.end(), state.fifo.begin(), embEnd);
            state.spkcacheLength += pop;
            // Before the first overflow the cache's probabilities stay absent and only its
            // embeddings grow.
            if (state.spkcachePreds)
                state.spkcachePreds->insert(state.spkcachePreds->end(), fifoPreds.begin(), predEnd);
            if (state.spkcacheLength > config_.spkcacheLen && !state.spkcachePreds) {
                // First overflow: the cache's probabilities are the ones the model gave for it this step.
                std::vector<float> cachePreds;
                cachePreds.reserve(static_cast<std::size_t>(state.spkcacheLength * S));
                // preds holds at least C0 * S values because H >= C0 * S was checked above; the
                // popped FIFO rows follow so the buffer covers all spkcacheLength rows.
                cachePreds.assign(preds.begin(), preds.begin() + C0 * S);
                cachePreds.insert(cachePreds.end(), fifoPreds.begin(), predEnd);
                state.spkcachePreds = std::move(cachePreds);
            }
            state.fifo.erase(state.fifo.begin(), embEnd);
            fifoPreds.erase(fifoPreds.begin(), predEnd);
            state.fifoLength -= pop;
            // spkcachePreds is present whenever this fires, from earlier steps or the branch
            // above, so compressSpkcache does not return early.
            if (state.spkcacheLength > config_.spkcacheLen) compressSpkcache(state);
        }
    }

    // Hands back the chunk's final and provisional probabilities with the speaker count S.
    return StreamingUpdateResult(std::move(confirmed), std::move(tentative), S);
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state,
                                                  std::span<const float> embs, std::span<const float> preds,
                                                  std::int64_t frameCount) const {
    const std::size_t S = static_cast<std::size_t>(config_.numSpeakers),
                      D = static_cast<std::size_t>(config_.preEncoderDims);
    auto& mean = state.meanSilenceEmbedding;
    // A negative frameCount visits no frames; sums and copies stop at the ends of preds and embs.
    for (std::size_t i = 0; i < static_cast<std::size_t>(std::max<std::int64_t>(frameCount, 0)); ++i) {
        float sum = 0.0f;
        for (std::size_t s = 0; s < S && i * S + s < preds.size(); ++s)
            sum += preds[i * S + s];
        // A NaN sum fails the comparison and counts as speech.
        if (!(sum < config_.silenceThreshold)) continue;
        // Running mean over all silent frames so far, mean = (mean*n + x)/(n+1): with n = 3, mean
        // 2, x 6 it becomes 3. The count grows even if embs ended early.
        const float n = static_cast<float>(state.silenceFrameCount);
        const float n1 = n + 1.0f;
        const std::size_t count = std::min(mean.size(), D);
        for (std::size_t j = 0; j < count && i * D + j < embs.size(); ++j) {
            const float scaled = mean[j] * n;
            const float summed = scaled + embs[i * D + j];
            mean[j] = summed / n1;
        }
        state.silenceFrameCount += 1;
    }
}

std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds,
                                                            std::int64_t frameCount) const {
    const std::size_t S = static_cast<std::size_t>(config_.numSpeakers);
    const std::size_t n =
        std::min(preds.size(), static_cast<std::size_t>(std::max<std::int64_t>(frameCount, 0)) * S);
    const float t = config_.predScoreThreshold;
    const float hi = 1.0f - t;
    std::vector<float> scores(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float p = preds[i];
        // Each probability is floored at t before its log, and 1 - p is floored at t too (hi = 1 -
        // t), so both logs stay at or above log(t).
        const float a = std::log(std::clamp(p, t, std::numeric_limits<float>::max()));
        b[i] = std::log1p(-std::clamp(p, 0.0f, hi));
        scores[i] = (a - b[i]) + ln2;
    }
    // Adding the frame's sum of log(1 - p) cancels the speaker's own b, leaving log p_s + ln2 +
    // the other speakers' log(1 - p). With p = (0.8, 0.1): log(0.8*0.9*2) ≈ 0.365 and
    // log(0.1*0.2*2) ≈ -3.219.
    for (std::size_t f = 0; f * S < n; ++f) {
        float sumB = 0.0f;
        for (std::size_t s = 0; s < S; ++s)
            sumB += b[f * S + s];
        for (std::size_t s = 0; s < S; ++s)
            scores[f * S + s] += sumB;
    }
    return scores;
}

void SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::span<float> scores,
                                              std::int64_t frameCount, std::int64_t minPosScores) const {
    const std::size_t S = static_cast<std::size_t>(config_.numSpeakers);
    const std::size_t n = std::min(
        {preds.size(), scores.size(), static_cast<std::size_t>(std::max<std::int64_t>(frameCount, 0)) * S});
    std::vector<std::int64_t> positive(S, 0);
    // Counts per speaker (i % S, since rows are frame-major) the frames that are both active and
    // scored positive.
    for (std::size_t i = 0; i < n; ++i)
        if (preds[i] > 0.5f && scores[i] > 0.0f) ++positive[i % S];
    // Inactive frames (p <= 0.5) are always disabled; a non-positive score on an active frame is
    // disabled only once its speaker has minPosScores positive frames, so a speaker short of that
    // keeps its weaker frames.
    for (std::size_t i = 0; i < n; ++i) {
        if (preds[i] <= 0.5f)
            scores[i] = negInf;
        else if (scores[i] <= 0.0f && positive[i % S] >= minPosScores)
            scores[i] = negInf;
    }
}

void SortformerStateUpdater::boostTopKScores(std::span<float> scores, std::int64_t frameCount, std::int64_t k,
                                             float scaleFactor) const {
    const std::size_t S = static_cast<std::size_t>(config_.numSpeakers);
    if (k <= 0 || frameCount <= 0) return;
    // Bounded by the whole rows present in scores, so a short buffer is not read past.
    const std::size_t frames = std::min(static_cast<std::size_t>(frameCount), scores.size() / S);
    for (std::size_t s = 0; s < S; ++s) {
        // Each speaker ranks only its own frames; disabled ones never enter and ties go to the
        // earlier frame. A frame picked by both compressSpkcache passes gains ln4 + ln2.
        TopBuffer best(static_cast<std::size_t>(k));
        for (std::size_t f = 0; f < frames; ++f) {
            const float v = rankValue(scores[f * S + s]);
            if (v != negInf) best.offer(v, static_cast<std::int64_t>(f));
        }
        for (const auto f : best.ids())
            scores[static_cast<std::size_t>(f) * S + s] += scaleFactor;
    }
}

SortformerStateUpdater::TopK SortformerStateUpdater::getTopKIndices(std::span<const float> scores,
                                                                    std::int64_t frameCount,
                                                                    std::int64_t k) const {
    if (k < 1) return {};
    const std::int64_t S = config_.numSpeakers, N = frameCount;
    const std::int64_t sil = config_.spkcacheSilFramesPerSpk;
    // Candidates never exceed the whole rows present; the buffer holds min(k, candidates) while
    // the result always has k slots.
    const std::int64_t candidates =
        std::min(N * S, static_cast<std::int64_t>(scores.size() / static_cast<std::size_t>(S)) * S);
    TopBuffer best(static_cast<std::size_t>(std::min(k, std::max<std::int64_t>(candidates, 0))));
    // Ids are speaker-major (s*N + i) and scanned speaker by speaker, so among equal scores the
    // lower speaker and then the earlier frame win.
    for (std::int64_t s = 0; s < S; ++s)
        for (std::int64_t i = 0; i < N && i * S + s < static_cast<std::int64_t>(scores.size()); ++i)
            best.offer(rankValue(scores[static_cast<std::size_t>(i * S + s)]), s * N + i);

    TopK out;
    // Slots no candidate fills, or filled only by a disabled score, keep maxIndex and end up
    // disabled below.
    out.indices.assign(static_cast<std::size_t>(k), config_.maxIndex);
    for (std::size_t r = 0; r < best.ids().size(); ++r)
        if (best.values()[r] != negInf) out.indices[r] = best.ids()[r];
    // Sorting the flat ids before the modulo orders slots by speaker, then by frame within a
    // speaker.
    std::sort(out.indices.begin(), out.indices.end());
    out.isDisabled.resize(out.indices.size());
    for (std::size_t j = 0; j < out.indices.size(); ++j) {
        bool disabled = out.indices[j] == config_.maxIndex;
        if (!disabled) {
            // id % N recovers the frame; the last sil positions are padding. With N = 13, sil = 3,
            // id 2*13 + 11 gives frame 11 >= 10, so the slot is disabled.
            out.indices[j] %= N;
            disabled = out.indices[j] >= N - sil;
        }
        out.isDisabled[j] = disabled;
        // Disabled slots point at frame 0 so every index stays in range.
        if (disabled) out.indices[j] = 0;
    }
    return out;
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    if (!state.spkcachePreds) return;
    const std::int64_t S = config_.numSpeakers, D = config_.preEncoderDims;
    const std::int64_t L = state.spkcacheLength, K = config_.spkcacheLen,
                       sil = config_.spkcacheSilFramesPerSpk;
    const auto& preds = *state.spkcachePreds;

    // q is the per-speaker share of the cache less its silence slots, after integer division: K =
    // 40, S = 4, sil = 2 gives 8; rates 0.75 and 0.5 then give strongK 6 and minPos 4.
    const float q = static_cast<float>(K / S - sil);
    const auto strongK = static_cast<std::int64_t>(q * config_.strongBoostRate);
    const auto weakK = static_cast<std::int64_t>(q * config_.weakBoostRate);
    const auto minPos = static_cast<std::int64_t>(q * config_.minPosScoresRate);

    std::vector<float> scores = getLogPredScores(preds, L);
    disableLowScores(preds, scores, L, minPos);
    // Rows from K onward are the newest arrivals from the FIFO; disabled ones stay at -inf.
    for (std::int64_t i = K * S; i < L * S; ++i)
        scores[static_cast<std::size_t>(i)] += config_.scoresBoostLatest;
    if (S > 0 && L > 0) {
        // The strong pass runs first, so the weak pass ranks on already boosted scores; each k is
        // capped at the row count.
        if (strongK > 0) boostTopKScores(scores, L, std::min(strongK, L), ln4);
        if (weakK > 0) boostTopKScores(scores, L, std::min(weakK, L), ln2);
    }
    // The silence slots outrank every frame.
    scores.resize(static_cast<std::size_t>((L + sil) * S), std::numeric_limits<float>::infinity());
    // Each speaker gets sil padding frames scoring +inf, so up to sil*S slots go to them and come
    // back disabled; N = L + sil lets getTopKIndices tell them apart.
    const TopK top = getTopKIndices(scores, L + sil, K);

    // Rows start zeroed; silence slots take the mean silence embedding and keep zero
    // probabilities.
    std::vector<float> rows(static_cast<std::size_t>(K * D), 0.0f);
    std::vector<float> rowPreds(static_cast<std::size_t>(K * S), 0.0f);
    for (std::size_t j = 0; j < top.indices.size(); ++j) {
        float* row = rows.data() + j * static_cast<std::size_t>(D);
        if (top.isDisabled[j]) {
            std::copy_n(state.meanSilenceEmbedding.begin(), D, row);
        } else {
            const auto f = static_cast<std::size_t>(top.indices[j]);
            // A frame chosen for two speakers is copied into two rows.
            std::copy_n(state.spkcache.begin() + static_cast<std::ptrdiff_t>(f * D), D, row);
            std::copy_n(preds.begin() + static_cast<std::ptrdiff_t>(f * S), S,
                        rowPreds.begin() + static_cast<std::ptrdiff_t>(j * S));
        }
    }
    // The cache becomes exactly K rows, in the slot order getTopKIndices returned.
    state.spkcache.assign(rows.begin(), rows.end());
    state.spkcacheLength = K;
    state.spkcachePreds->assign(rowPreds.begin(), rowPreds.end());
}

} // namespace solvane
