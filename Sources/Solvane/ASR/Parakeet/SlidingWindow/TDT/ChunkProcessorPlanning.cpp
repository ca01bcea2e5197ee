// The chunk layout and the plan of chunk starts. Energies, medians and their factors are single precision
// on purpose: the choice of a quiet frame is compared in that precision, positions in whole samples.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>

namespace solvane {

namespace {

// Used to turn the configured overlap in seconds into samples; each position here is a sample
// index at this rate.
constexpr std::int64_t sampleRate = 16'000;
constexpr std::int64_t wideSearchFrames = 50;
constexpr std::int64_t narrowSearchFrames = 6;
// Each boundary score averages energy over up to 1280 samples on each side of a candidate, which
// is 80 ms per side at 16 kHz.
constexpr std::int64_t scoreHalfWindow = 1280;
// The warm-up check looks at 10 blocks of 320 samples, which is 3200 samples or 0.2 s after a
// chosen start.
constexpr std::int64_t warmupBlocks = 10;
constexpr std::int64_t warmupBlockSamples = 320;
constexpr float warmupSilenceRms = 0.003f;
constexpr float wideFactor = 0.05f;
constexpr float narrowFactor = 0.35f;
constexpr float refinementFactor = 0.8f;

// Integer division truncates toward zero, so any non-negative count drops to the frame multiple at
// or below it.
std::int64_t roundDownToFrame(std::int64_t samples) {
    return samples / ChunkProcessor::frameSamples * ChunkProcessor::frameSamples;
}

struct FrameSearch {
    std::int64_t count = 0;
    std::int64_t best = 0;
    float bestScore = 0;
    float median = 0;

    // With a zero median, only a best score of zero passes, because no factor of zero can leave
    // room above it.
    bool quietEnough(float factor) const { return median > 0 ? bestScore <= factor * median : bestScore <= 0; }
};

} // namespace

ChunkProcessor::ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext,
                                                        std::optional<AsrModelVersion> modelVersion) const {
    const std::int64_t context = melChunkContext ? melContextSamples : 0;
    // The chunk is at least one frame, even when slack and context use up the whole model window.
    const std::int64_t chunk =
        roundDownToFrame(std::max(frameSamples, modelWindowSamples - windowSlackSamples - context));
    // A warm-up prefix exists only for v3 without mel context; every other layout gets zero.
    const std::int64_t warmup = !melChunkContext && modelVersion == AsrModelVersion::v3
                                    ? noMelWarmupPrefixFrames * frameSamples
                                    : 0;
    return {chunk, strideSamples(chunk), context, warmup};
}

std::int64_t ChunkProcessor::strideSamples(std::int64_t chunkSamples) const {
    const auto wanted = static_cast<std::int64_t>(overlapSeconds * static_cast<double>(sampleRate));
    // Overlap is capped at half the chunk and then rounded down to a frame; for example, 2 s wants
    // 32000 samples, but a 40000-sample chunk caps it at 20000 before rounding.
    const std::int64_t overlap = std::min(chunkSamples / 2, wanted) / frameSamples * frameSamples;
    return roundDownToFrame(std::max(frameSamples, chunkSamples - overlap));
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::regularChunkStarts(std::int64_t stride) const {
    // Sample 0 always starts the first chunk; a stride of zero or less returns only that start, so
    // the loop cannot spin forever.
    std::vector<ChunkStartDecision> starts{{0, false}};
    if (stride <= 0) return starts;
    for (std::int64_t start = stride; start < totalSamples; start += stride)
        starts.push_back({start, false});
    return starts;
}

// Returns the mean squared sample over the window, clipped to the audio; a window that lies wholly
// outside the audio scores 0.
float ChunkProcessor::boundaryEnergyScore(std::int64_t position, std::int64_t halfWindowSamples) const {
    const std::int64_t begin = std::max<std::int64_t>(0, position - halfWindowSamples);
    const std::int64_t end = std::min(totalSamples, position + halfWindowSamples);
    if (end <= begin) return 0;
    std::vector<float> window(static_cast<std::size_t>(end - begin), 0.0f);
    sampleSource->copySamples(window.data(), begin, end - begin);
    float sum = 0;
    for (float sample : window)
        sum += sample * sample;
    return sum / static_cast<float>(window.size());
}

bool ChunkProcessor::shouldUseWarmupPrefix(std::int64_t position) const {
    // Fewer than 3200 samples left after the position means the ten blocks cannot all be checked,
    // so warm-up is kept.
    if (position > totalSamples - warmupBlocks * warmupBlockSamples) return true;
    std::vector<float> block(warmupBlockSamples);
    for (std::int64_t b = 0; b < warmupBlocks; ++b) {
        std::fill(block.begin(), block.end(), 0.0f);
        sampleSource->copySamples(block.data(), position + b * warmupBlockSamples, warmupBlockSamples);
        float sum = 0;
        for (float sample : block)
            sum += sample * sample;
        // A single block at RMS 0.003 or above is enough to keep warm-up; it returns false only
        // when all ten blocks are below that level.
        if (std::sqrt(sum / static_cast<float>(warmupBlockSamples)) >= warmupSilenceRms) return true;
    }
    return false;
}

std::vector<ChunkProcessor::ChunkStartDecision>
ChunkProcessor::silenceAlignedChunkStarts(std::int64_t chunkSamples, std::int64_t stride,
                                          bool canUseWarmupPrefix) const {
    std::vector<ChunkStartDecision> starts{{0, false}};
    if (stride <= 0) return starts;
    const std::int64_t total = totalSamples;
    const std::int64_t lastFrame = (total - 1) / frameSamples;

    // Scores the frames [first, last] whose start lies after `previous` and no later than `latest`.
    const auto search = [&](std::int64_t first, std::int64_t last, std::int64_t previous, std::int64_t latest) {
        FrameSearch result;
        std::vector<float> scores;
        for (std::int64_t frame = first; frame <= last; ++frame) {
            const std::int64_t candidate = frame * frameSamples;
            // Only candidates in (previous, latest] are scored, so each new start moves forward
            // and still leaves at least minimumOverlapSamples of overlap.
            if (candidate <= previous || candidate > latest) continue;
            const float score = boundaryEnergyScore(candidate, scoreHalfWindow);
            // The strict comparison keeps the earliest frame when scores tie.
            if (scores.empty() || score < result.bestScore) {
                result.best = candidate;
                result.bestScore = score;
            }
            scores.push_back(score);
        }
        result.count = static_cast<std::int64_t>(scores.size());
        if (!scores.empty()) {
            // For an even count this takes the upper middle; with 4 scores it picks index 2, the
            // third smallest.
            const auto middle = scores.begin() + static_cast<std::ptrdiff_t>(scores.size() / 2);
            std::nth_element(scores.begin(), middle, scores.end());
            result.median = *middle;
        }
        return result;
    };

    std::int64_t previous = 0;
    // Nominal positions stay on the fixed stride grid, whichever start was actually chosen before.
    for (std::int64_t nominal = stride; nominal < total; nominal += stride) {
        const std::int64_t frame = nominal / frameSamples;
        const std::int64_t latest = previous + chunkSamples - minimumOverlapSamples;
        // The fallback is the grid frame, but at least one frame after the previous start and no
        // later than latest.
        const std::int64_t fallback = std::min(latest, std::max(frame * frameSamples, previous + frameSamples));

        ChunkStartDecision decision{fallback, false};
        // The search never goes below frame 1, so sample 0 cannot be picked again.
        const FrameSearch wide = search(std::max<std::int64_t>(1, frame - wideSearchFrames),
                                        std::min(frame + wideSearchFrames, lastFrame), previous, latest);
        // A wide hit must be at most 5% of the window's median energy; otherwise the narrow
        // ±6-frame search is tried with a looser 35% bound.
        if (wide.count > 0 && wide.quietEnough(wideFactor)) {
            decision = {wide.best, false};
            if (canUseWarmupPrefix) {
                decision.useWarmupPrefix = shouldUseWarmupPrefix(wide.best);
                const std::int64_t nextLatest = wide.best + chunkSamples - minimumOverlapSamples;
                // A sounding start with loud audio at both the grid fallback and the next chunk's latest
                // start is better taken at the fallback without warm-up.
                if (wide.median > 0 && decision.useWarmupPrefix && wide.best < fallback && nextLatest < total) {
                    const float loud = refinementFactor * wide.median;
                    if (boundaryEnergyScore(fallback, scoreHalfWindow) > loud &&
                        boundaryEnergyScore(nextLatest, scoreHalfWindow) > loud)
                        decision = {fallback, false};
                }
            }
        } else {
            const FrameSearch narrow = search(std::max<std::int64_t>(1, frame - narrowSearchFrames),
                                              std::min(frame + narrowSearchFrames, lastFrame), previous, latest);
            if (narrow.count > 0 && narrow.quietEnough(narrowFactor)) decision.start = narrow.best;
        }
        // When latest does not pass previous, the fallback can fail to advance, so the start is
        // forced one stride ahead, capped at the total.
        if (decision.start <= previous) decision.start = std::min(total, previous + stride);
        starts.push_back(decision);
        // The next chunk's latest start is measured from the start actually chosen here.
        previous = decision.start;
    }
    return starts;
}

} // namespace solvane
