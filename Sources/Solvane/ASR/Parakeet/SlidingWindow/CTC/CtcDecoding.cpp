/*
 * Turns CTC output, which is per-frame log-probabilities over token ids, into text. `framesOf`
 * copies a CoreML multi-array into nested vectors, and the multi-array overloads decode those.
 * Greedy decoding takes each frame's best id and drops blanks and repeats. Beam search keeps
 * prefixes in a `BeamSet`, with separate blank-ending and non-blank-ending probabilities, and when
 * a language model is given it scores each word as a word-boundary piece closes it. Both paths end
 * in `decodeCtcTokenIds`, which joins the vocabulary pieces and turns markers into spaces.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"

#include "Platform/Foundation/Text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace solvane {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr std::string_view kWordBoundary = "\xE2\x96\x81"; // U+2581

// The frames of an array [1, T, V, ...]: element [0, t, v, 0, ...] through the strides. Empty below rank 3.
std::vector<std::vector<float>> framesOf(const coreml::MLMultiArray& array) {
    const auto& shape = array.shape();
    // A batch or trailing axis of size 0 has no element [0, t, v, 0, ...], so nothing is read. For
    // shape [2, 5, 3, 4], five frames of three values are read, all from batch 0 and index 0 of
    // the last axis.
    if (shape.size() < 3 || shape[0] < 1) return {};
    for (std::size_t d = 3; d < shape.size(); ++d)
        if (shape[d] < 1) return {};
    const std::int64_t frames = shape[1];
    const std::int64_t classes = shape[2];
    // Negative frame or class counts are clamped to 0, which gives no frames or empty frames.
    std::vector<std::vector<float>> out(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)));
    std::vector<std::int64_t> index(shape.size(), 0);
    for (std::int64_t t = 0; t < frames; ++t) {
        auto& row = out[static_cast<std::size_t>(t)];
        row.resize(static_cast<std::size_t>(std::max<std::int64_t>(classes, 0)));
        index[1] = t;
        for (std::int64_t v = 0; v < classes; ++v) {
            index[2] = v;
            row[static_cast<std::size_t>(v)] =
                static_cast<float>(array.storageValue(array.storageOffset(index)));
        }
    }
    return out;
}

struct PrefixHash {
    // Folds the ids in order, so the same ids in another order usually hash differently; the empty
    // prefix hashes to the start value.
    std::size_t operator()(const std::vector<std::int64_t>& prefix) const noexcept {
        std::size_t h = 0xCBF29CE484222325ull;
        for (const std::int64_t id : prefix)
            h = (h ^ static_cast<std::size_t>(id)) * 0x100000001B3ull;
        return h;
    }
};

// Hypotheses keyed by prefix that iterate in the order they were first inserted, so ties resolve the same
// way on every platform.
class BeamSet {
  public:
    std::vector<CtcBeam>& beams() { return beams_; }
    // The returned pointer stays valid only until the next insert or assign, since either may
    // reallocate `beams_`.
    CtcBeam* find(const std::vector<std::int64_t>& prefix) {
        const auto it = index_.find(prefix);
        return it == index_.end() ? nullptr : &beams_[it->second];
    }
    // emplace leaves an existing index entry alone, so callers look a prefix up with `find` first
    // and insert each prefix once.
    void insert(CtcBeam beam) {
        index_.emplace(beam.prefix, beams_.size());
        beams_.push_back(std::move(beam));
    }
    // Sorting and truncation move beams to new positions, so the index is rebuilt from scratch.
    void assign(std::vector<CtcBeam> beams) {
        beams_ = std::move(beams);
        index_.clear();
        for (std::size_t i = 0; i < beams_.size(); ++i)
            index_.emplace(beams_[i].prefix, i);
    }

  private:
    std::vector<CtcBeam> beams_;
    std::unordered_map<std::vector<std::int64_t>, std::size_t, PrefixHash> index_;
};

std::string joinedPieces(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& piece : pieces)
        out += piece;
    return out;
}

// NaN sorts below every number, so the candidate order is a strict weak order whatever the frame holds.
bool ranksAbove(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

} // namespace

// Ids missing from the vocabulary are skipped. For example, pieces "▁he", "llo", "▁world" join to
// "▁hello▁world", then " hello world", then "hello world" after trimming horizontal whitespace.
std::string decodeCtcTokenIds(std::span<const std::int64_t> ids, const CtcVocabulary& vocabulary) {
    std::string joined;
    for (const std::int64_t id : ids) {
        if (const auto it = vocabulary.find(id); it != vocabulary.end()) joined += it->second;
    }
    std::string spaced;
    spaced.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size();) {
        if (joined.compare(i, kWordBoundary.size(), kWordBoundary) == 0) {
            spaced += ' ';
            i += kWordBoundary.size();
        } else {
            spaced += joined[i++];
        }
    }
    return foundation::text::trimmingHorizontalWhitespace(spaced);
}

// Ties keep the lowest id because the comparison is strict. `previous` also records blanks, so ids
// 5, 5, blank, 5 give 5, 5. An empty frame is skipped without resetting `previous`, so repeats on
// either side of it collapse.
std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            std::int64_t blankId) {
    std::vector<std::int64_t> ids;
    std::int64_t previous = -1;
    for (const auto& frame : logProbs) {
        if (frame.empty()) continue;
        std::size_t best = 0;
        for (std::size_t v = 1; v < frame.size(); ++v)
            if (frame[v] > frame[best]) best = v;
        const auto id = static_cast<std::int64_t>(best);
        if (id != blankId && id != previous) ids.push_back(id);
        previous = id;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcGreedyDecode(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                            std::int64_t blankId) {
    if (logProbs.shape().size() < 3) return "";
    std::vector<std::int64_t> ids;
    std::int64_t previous = -1;
    for (const auto& frame : framesOf(logProbs)) {
        // Starting from negative infinity at index 0, so an empty row or one of only NaN gives 0.
        std::size_t best = 0;
        float bestValue = kNegInf;
        for (std::size_t v = 0; v < frame.size(); ++v) {
            if (frame[v] > bestValue) {
                bestValue = frame[v];
                best = v;
            }
        }
        const auto id = static_cast<std::int64_t>(best);
        if (id != blankId && id != previous) ids.push_back(id);
        previous = id;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

// Returns log(e^a + e^b), with the exponents taken relative to the larger value so they cannot
// overflow. The -inf shortcuts keep two -inf inputs from giving (-inf) - (-inf), which is NaN. For
// example, a = b = 0 gives ln 2 ≈ 0.693.
float logAddExp(float a, float b) {
    if (a == kNegInf) return b;
    if (b == kNegInf) return a;
    const float m = std::max(a, b);
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, std::int64_t beamWidth, float lmWeight,
                          float wordBonus, std::int64_t blankId, std::int64_t tokenCandidates) {
    // The number of classes is fixed by the first frame. A beam width of 0 or less empties the
    // beams after the first frame, and the result is then "".
    if (logProbs.empty() || logProbs.front().empty()) return "";
    const std::size_t classes = logProbs.front().size();
    const std::size_t width = static_cast<std::size_t>(std::max<std::int64_t>(beamWidth, 0));
    const std::size_t candidateLimit = static_cast<std::size_t>(std::max<std::int64_t>(tokenCandidates, 0));

    BeamSet beams;
    // The search starts from the empty prefix with blank-ending log-probability 0, which is
    // probability 1, and no non-blank mass.
    beams.insert(CtcBeam{{}, 0.0f, kNegInf, 0.0f, {}, std::nullopt});

    std::vector<std::int64_t> ids;
    ids.reserve(classes);
    for (const auto& frame : logProbs) {
        // Entries past the end of a short frame have probability 0.
        const auto at = [&frame](std::int64_t id) {
            return id >= 0 && static_cast<std::size_t>(id) < frame.size()
                       ? frame[static_cast<std::size_t>(id)]
                       : kNegInf;
        };
        const float blank = at(blankId);

        // Candidates are every id except blank. Only the `tokenCandidates` best of them per frame
        // extend beams, which bounds the work at width × candidates per frame.
        ids.clear();
        for (std::size_t v = 0; v < classes; ++v)
            if (static_cast<std::int64_t>(v) != blankId) ids.push_back(static_cast<std::int64_t>(v));
        const std::size_t keep = std::min(candidateLimit, ids.size());
        // Ties keep ascending id order, as a stable sort of the ascending list would.
        std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(keep), ids.end(),
                          [&](std::int64_t a, std::int64_t b) {
                              const float va = at(a), vb = at(b);
                              if (ranksAbove(va, vb)) return true;
                              if (ranksAbove(vb, va)) return false;
                              return a < b;
                          });
        ids.resize(keep);

        BeamSet next;
        // Emitting a blank keeps the prefix and moves the beam's whole mass, plus the blank's,
        // into `pBlank`.
        for (const CtcBeam& h : beams.beams()) {
            const float a = h.totalAcoustic();
            if (CtcBeam* same = next.find(h.prefix)) {
                same->pBlank = logAddExp(same->pBlank, blank + a);
            } else {
                next.insert(CtcBeam{h.prefix, blank + a, kNegInf, h.lmScore, h.wordPieces, h.prevWord});
            }

            for (const std::int64_t c : ids) {
                const float p = at(c);
                float f = 0.0f;
                std::vector<std::string> pieces = h.wordPieces;
                std::optional<std::string> prevWord = h.prevWord;
                // A piece starting with the marker closes the word built so far. That word is
                // scored against the previous word, and the result is added to the extended beam's
                // LM score. For example, pieces {"he", "llo"} followed by "▁world" score "hello",
                // make it `prevWord`, and leave {"world"}.
                if (lm) {
                    const auto entry = vocabulary.find(c);
                    const std::string piece = entry != vocabulary.end() ? entry->second : std::string();
                    if (piece.starts_with(kWordBoundary)) {
                        const std::string word = joinedPieces(h.wordPieces);
                        if (!word.empty()) {
                            f = wordBonus + lmWeight * lm->score(word, h.prevWord);
                            prevWord = word;
                        }
                        pieces.clear();
                        // The piece without its first character, the marker.
                        if (piece.size() > kWordBoundary.size())
                            pieces.push_back(piece.substr(kWordBoundary.size()));
                    } else {
                        pieces.push_back(piece);
                    }
                }

                float gained = a + p;
                // CTC collapses a repeated token unless a blank separates the two. The non-blank
                // mass of this beam therefore stays on the same prefix, and only its blank-ending
                // mass extends to prefix + c. For example, a prefix ending in 7 with c = 7 splits
                // in exactly this way.
                if (h.lastToken() == c) {
                    if (CtcBeam* same = next.find(h.prefix)) {
                        same->pNonBlank = logAddExp(same->pNonBlank, h.pNonBlank + p);
                    } else {
                        next.insert(
                            CtcBeam{h.prefix, kNegInf, h.pNonBlank + p, h.lmScore, h.wordPieces, h.prevWord});
                    }
                    gained = h.pBlank + p;
                }
                std::vector<std::int64_t> extended = h.prefix;
                extended.push_back(c);
                // A later path reaching the same prefix only adds probability; the LM score and
                // word state stay those of the path that first created it.
                if (CtcBeam* existing = next.find(extended)) {
                    existing->pNonBlank = logAddExp(existing->pNonBlank, gained);
                } else {
                    next.insert(CtcBeam{std::move(extended), kNegInf, gained, h.lmScore + f,
                                        std::move(pieces), std::move(prevWord)});
                }
            }
        }

        std::vector<CtcBeam>& all = next.beams();
        // The stable sort keeps insertion order among equal totals, and NaN totals go last.
        std::stable_sort(all.begin(), all.end(),
                         [](const CtcBeam& x, const CtcBeam& y) { return ranksAbove(x.total(), y.total()); });
        all.resize(std::min(width, all.size()));
        beams.assign(std::move(all));
        // The beams can be empty only when the width is 0.
        if (beams.beams().empty()) break;
    }

    const CtcBeam* best = nullptr;
    // The last word has no following marker to close it, so it is scored here before the beams are
    // compared. On equal totals, the first beam wins.
    for (CtcBeam& h : beams.beams()) {
        if (lm) {
            const std::string word = joinedPieces(h.wordPieces);
            if (!word.empty()) h.lmScore += wordBonus + lmWeight * lm->score(word, h.prevWord);
        }
        if (!best || h.total() > best->total()) best = &h;
    }
    return best ? decodeCtcTokenIds(best->prefix, vocabulary) : "";
}

std::string ctcBeamSearch(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, std::int64_t beamWidth, float lmWeight,
                          float wordBonus, std::int64_t blankId, std::int64_t tokenCandidates) {
    // Copies the array into frames through `framesOf` and runs the same search on them.
    return ctcBeamSearch(framesOf(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId,
                         tokenCandidates);
}

} // namespace solvane
