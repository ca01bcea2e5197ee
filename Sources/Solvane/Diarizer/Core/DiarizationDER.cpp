/*
 * Scores a hypothesis diarization against a reference on one shared frame grid. Both segment lists
 * are numbered into speaker indices and turned into byte activity matrices with the same frame
 * count, which compute checks against the size limits before anything is allocated. The frame
 * overlap of each hypothesis and reference pair feeds a minimum-cost assignment that gives the
 * speaker mapping. Each frame that collarMask keeps is then counted as miss, false alarm or
 * confusion, and the counts become seconds at one step per frame.
 */
#include "Solvane/Diarizer/Core/DiarizationDER.hpp"

#include "Solvane/Diarizer/Core/Hungarian.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace solvane::DiarizationDER {

namespace {

// Speakers numbered 0, 1, 2, ... in the order of first appearance, with one frame-major activity row each.
struct Activity {
    std::vector<std::string> labels;
    std::vector<std::size_t> speakerOf; // per segment
    std::vector<std::uint8_t> active;   // [frame * labels.size() + speaker]
};

// Repeated labels share one index, so all segments of a speaker fill one activity column; active
// stays empty until rasterise sizes it.
Activity number(const std::vector<DERSpeakerSegment>& segments) {
    Activity a;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& s : segments) {
        const auto [it, added] = index.emplace(s.speaker, a.labels.size());
        if (added) a.labels.push_back(s.speaker);
        a.speakerOf.push_back(it->second);
    }
    return a;
}

// A frame bound computed in double, clipped to [0, limit] before it becomes an integer.
std::size_t clippedFrame(double frame, std::int64_t limit) {
    // The negated comparison also sends NaN to frame 0, and the clip keeps the cast away from
    // values outside the size_t range.
    if (!(frame > 0.0)) return 0;
    if (frame >= static_cast<double>(limit)) return static_cast<std::size_t>(limit);
    return static_cast<std::size_t>(frame);
}

void rasterise(const std::vector<DERSpeakerSegment>& segments, Activity& a, std::int64_t frames,
               double step) {
    const std::size_t speakers = a.labels.size();
    a.active.assign(static_cast<std::size_t>(frames) * speakers, 0);
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const auto& s = segments[k];
        // Empty or reversed segments, and NaN bounds, mark no frames.
        if (!(s.start < s.end)) continue;
        // Frame f counts when its centre (f + 0.5) x step lies in [start, end): with step 0.01,
        // start 0.013 and end 0.025, first = ceil(0.8) = 1 and last = ceil(2.0) = 2, so only frame
        // 1 is marked; its centre 0.015 is in range, and frame 2's centre 0.025 is not.
        const std::size_t first = clippedFrame(std::ceil(s.start / step - 0.5), frames);
        const std::size_t last = clippedFrame(std::ceil(s.end / step - 0.5), frames);
        for (std::size_t f = first; f < last; ++f)
            a.active[f * speakers + a.speakerOf[k]] = 1;
    }
}

} // namespace

std::vector<bool> collarMask(const std::vector<DERSpeakerSegment>& ref, std::int64_t numFrames,
                             double frameStep, double collar) {
    std::vector<bool> scored(static_cast<std::size_t>(std::max<std::int64_t>(numFrames, 0)), true);
    // A zero, negative or NaN collar leaves every frame scored.
    if (!(collar > 0.0)) return scored;
    const double half = collar / 2.0;
    for (const auto& s : ref) {
        if (!(s.start < s.end)) continue;
        for (const double t : {s.start, s.end}) {
            // Every frame that meets the open interval around t is dropped: with step 0.01, collar
            // 0.05 and t = 1.0, from = floor(97.5) = 97 and to = ceil(102.5) = 103, so frames 97
            // to 102 go unscored.
            const std::size_t from = clippedFrame(std::floor((t - half) / frameStep), numFrames);
            const std::size_t to = clippedFrame(std::ceil((t + half) / frameStep), numFrames);
            for (std::size_t f = from; f < to; ++f)
                scored[f] = false;
        }
    }
    return scored;
}

DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar) {
    if (!(frameStep > 0.0)) throw std::invalid_argument("DiarizationDER: the frame step must be > 0");
    if (!(collar >= 0.0)) throw std::invalid_argument("DiarizationDER: the collar must be >= 0");
    const double step = frameStep;

    Activity r = number(ref), h = number(hyp);
    // Segments with start >= end still reach the frame count. Times before 0 hold no frames, so the
    // recording is taken to start at 0 (a list of negative ends alone would otherwise give no frames at all).
    double lastEnd = 0.0;
    for (const auto* list : {&ref, &hyp})
        for (const auto& s : *list)
            if (s.end > lastEnd) lastEnd = s.end;
    // One frame beyond ceil(lastEnd / step): lastEnd 1.0 with step 0.01 gives 101 frames.
    const double frameCount = std::ceil(lastEnd / step) + 1.0;
    // Written as a negated comparison, so an infinite count from an infinite end or a tiny step
    // also throws.
    if (!(frameCount <= static_cast<double>(maxFrames)))
        throw std::invalid_argument("DiarizationDER: the segments end too late for the step: more than " +
                                    std::to_string(maxFrames) + " frames");
    const auto frames = static_cast<std::int64_t>(frameCount);
    for (const Activity* side : {&r, &h}) {
        if (side->labels.size() > maxSpeakers)
            throw std::invalid_argument("DiarizationDER: " + std::to_string(side->labels.size()) +
                                        " speakers on one side, more than " + std::to_string(maxSpeakers));
        // Speakers are bounded by maxSpeakers and frames by maxFrames, so this product fits in
        // int64.
        if (static_cast<std::int64_t>(side->labels.size()) * frames > maxActivityCells)
            throw std::invalid_argument("DiarizationDER: the segments end too late for the step with " +
                                        std::to_string(side->labels.size()) + " speakers: more than " +
                                        std::to_string(maxActivityCells) + " frames x speakers");
    }

    DERResult result;
    // With no speakers on either side every count stays zero, and der is 0.
    if (r.labels.empty() && h.labels.empty()) return result;
    rasterise(ref, r, frames, step);
    rasterise(hyp, h, frames, step);
    const std::size_t nr = r.labels.size(), nh = h.labels.size();
    const auto frameCountU = static_cast<std::size_t>(frames);

    // Overlap of every (hypothesis, reference) pair over all frames; the collar does not apply here.
    std::vector<std::int64_t> overlap(nh * nr, 0);
    if (nr > 0 && nh > 0) {
        for (std::size_t f = 0; f < frameCountU; ++f) {
            const std::uint8_t* ra = &r.active[f * nr];
            const std::uint8_t* ha = &h.active[f * nh];
            for (std::size_t i = 0; i < nh; ++i) {
                if (!ha[i]) continue;
                for (std::size_t j = 0; j < nr; ++j)
                    overlap[i * nr + j] += ra[j];
            }
        }
    }

    // Maximum total overlap as a minimum-cost assignment; padding rows and columns cost the largest overlap.
    std::vector<std::int64_t> mappedTo(nh, -1);
    const std::size_t n = std::max(nh, nr);
    // Subtracting from the largest overlap turns maximum total overlap into minimum cost with no
    // negative entries; padding rows and columns cost the same as a pair with zero overlap, so
    // they never beat a real pair.
    const std::int64_t largest = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    std::vector<std::int64_t> cost(n * n, largest);
    for (std::size_t i = 0; i < nh; ++i)
        for (std::size_t j = 0; j < nr; ++j)
            cost[i * n + j] = largest - overlap[i * nr + j];
    const auto assignment = Hungarian::solve(cost, n);
    for (std::size_t i = 0; i < nh; ++i) {
        const std::int64_t j = assignment[i];
        // A match to a padding column, or to a speaker it never overlaps, leaves the hypothesis
        // speaker unmapped; its active frames against active reference speech then count as
        // confusion.
        if (j >= 0 && static_cast<std::size_t>(j) < nr && overlap[i * nr + static_cast<std::size_t>(j)] > 0)
            mappedTo[i] = j;
    }

    const auto scored = collarMask(ref, frames, step, collar);
    std::int64_t miss = 0, falseAlarm = 0, confusion = 0, total = 0;
    for (std::size_t f = 0; f < frameCountU; ++f) {
        if (!scored[f]) continue;
        // A side with no speakers gets a null pointer that is never read: its loop runs zero
        // times, and with nr == 0 no mappedTo entry is >= 0.
        const std::uint8_t* ra = nr > 0 ? &r.active[f * nr] : nullptr;
        const std::uint8_t* ha = nh > 0 ? &h.active[f * nh] : nullptr;
        std::int64_t k = 0, j = 0, c = 0;
        for (std::size_t x = 0; x < nr; ++x)
            k += ra[x];
        for (std::size_t x = 0; x < nh; ++x) {
            if (!ha[x]) continue;
            ++j;
            if (mappedTo[x] >= 0 && ra[mappedTo[x]]) ++c;
        }
        // Per frame, with k reference and j hypothesis speakers active and c of them correctly
        // mapped: k = 2, j = 1, c = 1 gives one frame of miss and none of confusion, while k = 1,
        // j = 2, c = 0 gives one frame of false alarm and one of confusion.
        miss += std::max<std::int64_t>(k - j, 0);
        falseAlarm += std::max<std::int64_t>(j - k, 0);
        confusion += std::min(j, k) - c;
        total += k;
    }

    result.miss = static_cast<double>(miss) * step;
    result.falseAlarm = static_cast<double>(falseAlarm) * step;
    result.confusion = static_cast<double>(confusion) * step;
    result.totalRefSpeech = static_cast<double>(total) * step;
    result.der = result.totalRefSpeech > 0.0
                     ? (result.confusion + result.falseAlarm + result.miss) / result.totalRefSpeech
                     : 0.0;
    for (std::size_t i = 0; i < nh; ++i)
        if (mappedTo[i] >= 0) result.mapping[h.labels[i]] = r.labels[static_cast<std::size_t>(mappedTo[i])];
    return result;
}

} // namespace solvane::DiarizationDER
