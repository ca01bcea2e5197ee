// Offline segmentation: hysteresis over the chunk probabilities with minimum speech and silence, splitting of
// over-long regions at the most suitable silence inside them, and padding shared across short gaps.
#include "Solvane/VAD/VadManager.hpp"

#include <algorithm>
#include <cmath>

namespace solvane {
namespace {

// A stretch of below-exit probabilities inside a speech region, recorded once speech resumes after
// it: start and duration in samples, plus the lowest probability, which decides whether it is
// quiet enough to split at.
struct CandidateSilence {
    std::int64_t start;
    std::int64_t duration;
    float minProbability;
};

std::int64_t samplesOf(double seconds) {
    // Truncates toward zero: 0.25 s gives 4,000 samples.
    return static_cast<std::int64_t>(seconds * VadManager::sampleRate);
}

// The split point for a region that reached the maximum length: the longest quiet-enough candidate, else the
// longest of all (or the most recent one); the earliest of equally long ones.
const CandidateSilence* chooseCandidate(const std::vector<CandidateSilence>& candidates,
                                        const VadSegmentationConfig& config) {
    // No candidate means the caller cuts the region at the current chunk.
    if (candidates.empty()) return nullptr;
    const CandidateSilence* best = nullptr;
    for (const CandidateSilence& candidate : candidates) {
        if (candidate.minProbability <= config.silenceThresholdForSplit() &&
            (!best || candidate.duration > best->duration)) {
            best = &candidate;
        }
    }
    if (best) return best;
    // Without that option the latest candidate is used, whatever its length.
    if (!config.useMaxPossibleSilenceAtMaxSpeech()) return &candidates.back();
    for (const CandidateSilence& candidate : candidates) {
        if (!best || candidate.duration > best->duration) best = &candidate;
    }
    return best;
}

} // namespace

std::vector<VadManager::SampleRange>
VadManager::detectSpeechSampleRanges(std::span<const float> probabilities, std::int64_t audioLengthSamples,
                                     float threshold, const VadSegmentationConfig& config) {
    std::vector<SampleRange> ranges;
    if (probabilities.empty()) return ranges;
    // Speech starts at `threshold` and ends only below this exit value; probabilities between them
    // keep whatever state holds.
    const float exitThreshold = config.effectiveNegativeThreshold(threshold);
    const std::int64_t length = audioLengthSamples;
    const std::int64_t minSpeech = samplesOf(config.minSpeechDuration());
    const std::int64_t pad = samplesOf(config.speechPadding());
    const bool limited = !std::isinf(config.maxSpeechDuration());
    const std::int64_t maxSpeech =
        limited ? std::max<std::int64_t>(samplesOf(config.maxSpeechDuration()) - chunkSize - 2 * pad, 0) : 0;
    const std::int64_t minSilence = samplesOf(config.minSilenceDuration());
    const std::int64_t minSilenceAtMax = samplesOf(config.minSilenceAtMaxSpeech());

    bool triggered = false;
    std::int64_t regionStart = 0;
    // The silence being measured: its first sample (-1: none) and its lowest speech probability. Plain values, not
    // optionals: GCC 12 takes an optional's value here for one used uninitialised.
    std::int64_t silenceStart = -1;
    float lowestSilence = 1.0f;
    const auto endSilence = [&] {
        silenceStart = -1;
        lowestSilence = 1.0f;
    };
    std::vector<CandidateSilence> candidates;
    const auto addRange = [&](std::int64_t end) {
        // Drops regions shorter than minSpeech and clips the end to the audio length.
        if (end > regionStart && end - regionStart >= minSpeech)
            ranges.emplace_back(regionStart, std::min(end, length));
    };

    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const float p = probabilities[i];
        // Each chunk's first sample; positions advance in steps of 4,096.
        const std::int64_t cur = static_cast<std::int64_t>(i) * chunkSize;
        if (p >= threshold) {
            // A silence becomes a split candidate only when speech resumes after it, and only if
            // it is longer than minSilenceAtMax.
            if (silenceStart >= 0 && cur - silenceStart > minSilenceAtMax)
                candidates.push_back({silenceStart, cur - silenceStart, lowestSilence});
            endSilence();
            if (!triggered) {
                triggered = true;
                regionStart = cur;
                // The chunk that opens a region skips the length and silence checks.
                continue;
            }
        } else if (!triggered) {
            continue;
        }

        if (limited && cur - regionStart > maxSpeech) {
            const CandidateSilence* chosen = chooseCandidate(candidates, config);
            const std::optional<CandidateSilence> split = chosen ? std::optional(*chosen) : std::nullopt;
            // The region ends where the chosen silence starts, or at the current chunk when there
            // is none.
            addRange(split ? split->start : cur);
            candidates.clear();
            endSilence();
            // Speech resumes after the silence when it ends before this chunk; a candidate added
            // at this very chunk ends here, so the region closes and waits for a new entry.
            if (split && split->start + split->duration < cur) {
                regionStart = split->start + split->duration;
            } else {
                triggered = false;
                continue;
            }
        }

        // A probability between the exit value and `threshold` neither opens nor closes a silence,
        // so an open silence keeps running.
        if (p < exitThreshold) {
            if (silenceStart < 0) {
                silenceStart = cur;
                lowestSilence = p;
            } else {
                lowestSilence = std::min(lowestSilence, p);
            }
            // The region ends at the silence's start once the silence lasts minSilence: with 1,600
            // samples, the first silent chunk gives 0 and continues, the next gives 4,096 and
            // closes it.
            if (cur - silenceStart < minSilence) continue;
            addRange(silenceStart);
            triggered = false;
            endSilence();
            candidates.clear();
        }
    }
    // A region still open at the end closes at the audio length, if long enough.
    if (triggered && regionStart < length && length - regionStart >= minSpeech)
        ranges.emplace_back(regionStart, length);
    if (ranges.empty()) return ranges;

    // Padding: a gap narrower than two paddings is shared half and half; gaps are measured before padding.
    ranges.front().first = std::max<std::int64_t>(ranges.front().first - pad, 0);
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
        const std::int64_t gap = ranges[i + 1].first - ranges[i].second;
        // Pad 1,600: a gap of 2,000 grows each side by 1,000; a gap of 8,192 by the full 1,600.
        const std::int64_t grow = gap < 2 * pad ? gap / 2 : pad;
        ranges[i].second = std::min(ranges[i].second + grow, length);
        ranges[i + 1].first = std::max<std::int64_t>(ranges[i + 1].first - grow, 0);
    }
    ranges.back().second = std::min(ranges.back().second + pad, length);

    std::vector<SampleRange> kept;
    kept.reserve(ranges.size());
    for (auto [start, end] : ranges) {
        // Ranges lying wholly past the audio length become empty here and are dropped.
        start = std::clamp<std::int64_t>(start, 0, std::max<std::int64_t>(length, 0));
        end = std::max(std::min(end, length), start);
        if (start < end) kept.emplace_back(start, end);
    }
    return kept;
}

std::vector<VadSegment> VadManager::segmentResults(const std::vector<VadResult>& results,
                                                   std::int64_t totalSamples,
                                                   const VadSegmentationConfig& config) const {
    std::vector<VadSegment> segments;
    // Nothing to segment without results or with no samples.
    if (results.empty() || totalSamples <= 0) return segments;
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const VadResult& result : results)
        probabilities.push_back(result.probability);
    // The entry threshold comes from the segmentation config, given the manager's own default
    // threshold.
    const float entry = config.thresholds(config_.defaultThreshold).entry;
    for (const auto& [rangeStart, rangeEnd] :
         detectSpeechSampleRanges(probabilities, totalSamples, entry, config)) {
        const std::int64_t start = std::clamp<std::int64_t>(rangeStart, 0, totalSamples);
        const std::int64_t end = std::max(std::min(rangeEnd, totalSamples), start);
        // Seconds are sample / 16,000: sample 24,576 gives 1.536 s.
        segments.push_back({static_cast<double>(start) / sampleRate, static_cast<double>(end) / sampleRate});
    }
    return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples,
                                                  const VadSegmentationConfig& config) {
    std::lock_guard lock(mutex_);
    // The lock covers scoring and segmentation; both helpers expect it already held and do not
    // take it again.
    return segmentResults(processAudioSamples(samples), static_cast<std::int64_t>(samples.size()), config);
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results,
                                                  std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) {
    std::lock_guard lock(mutex_);
    return segmentResults(results, totalSamples, config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    std::lock_guard lock(mutex_);
    const auto total = static_cast<std::int64_t>(samples.size());
    std::vector<std::vector<float>> pieces;
    for (const VadSegment& segment : segmentResults(processAudioSamples(samples), total, config)) {
        // Seconds are converted back by truncation and clamped to the input, so a slice never
        // reaches past the samples.
        const std::int64_t start = std::clamp<std::int64_t>(segment.startSample(sampleRate), 0, total);
        const std::int64_t end = std::max(std::min(segment.endSample(sampleRate), total), start);
        pieces.emplace_back(samples.begin() + start, samples.begin() + end);
    }
    return pieces;
}

} // namespace solvane
