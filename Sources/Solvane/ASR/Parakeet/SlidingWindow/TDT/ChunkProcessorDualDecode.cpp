// Dual-decode arbitration: the chunks after chunk 0 are probed in three layouts (A: silence-aligned starts,
// B: the same with warm-up audio before a start, C: regular starts); token counts, mean confidences and the
// agreement of A and C in time choose one layout, which decodes the rest. All decisions are made in 32-bit
// floats.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkDecoding.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Solvane/Shared/CancellationError.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace solvane {

namespace {

// 187 whole frames of 1,280 samples, 640 samples short of the 240,000-sample model window. Every
// layout here uses this chunk length.
constexpr std::int64_t arbitrationChunkSamples = 239'360;
// Warm-up is capped at 7 frames. warmupOf also caps it by the chunk start, so reading never begins
// before sample 0.
constexpr std::int64_t warmupCapSamples = 8'960;
// At most three chunks after chunk 0 are probed in all three layouts.
constexpr int maxProbeChunks = 3;

void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

// One layout's token count and confidence sum over all its probe lists.
struct Totals {
    int count = 0;
    float confidenceSum = 0.0f; // summed in token order

    explicit Totals(const std::vector<std::vector<TimedToken>>& lists) {
        for (const auto& list : lists) {
            count += static_cast<int>(list.size());
            for (const TimedToken& token : list)
                confidenceSum += token.confidence;
        }
    }
    // Returns -inf rather than 0 when the layout has no tokens, so an empty layout never counts as
    // confident.
    float mean() const {
        return count > 0 ? confidenceSum / static_cast<float>(count) : -std::numeric_limits<float>::infinity();
    }
};

} // namespace

// Shortest text that reads back as the same float, with ".0" when it shows neither fraction nor exponent.
std::string dualDecodeFloatText(float value) {
    // std::to_chars without a format gives the shortest round-trip text, and 32 characters hold
    // any float. Examples: 1.0f becomes "1" then "1.0"; 1e20f stays "1e+20"; infinity and NaN get
    // no suffix.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

DualDecodeDecision decideDualDecode(const std::vector<std::vector<TimedToken>>& a,
                                    const std::vector<std::vector<TimedToken>>& b,
                                    const std::vector<std::vector<TimedToken>>& c, double overlapSeconds) {
    const Totals totalA(a), totalB(b), totalC(c);
    const float confA = totalA.mean(), confB = totalB.mean(), confC = totalC.mean();
    float ratioBA = 1.0f, ratioCA = 1.0f, agreement = 1.0f;
    // With no A tokens, both ratios and the agreement stay at 1.
    if (totalA.count >= 1) {
        ratioBA = static_cast<float>(totalB.count) / static_cast<float>(totalA.count);
        ratioCA = static_cast<float>(totalC.count) / static_cast<float>(totalA.count);
        // An A token agrees when C's list of the same chunk has its id within the tolerance.
        const std::int64_t tolerance = static_cast<std::int64_t>(overlapSeconds / ChunkProcessor::frameSeconds) / 2;
        int agreeing = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            // An A list with no C list for that chunk agrees nowhere.
            const std::vector<TimedToken> none;
            const std::vector<TimedToken>& listC = i < c.size() ? c[i] : none;
            for (const TimedToken& token : a[i]) {
                const bool agrees = std::any_of(listC.begin(), listC.end(), [&](const TimedToken& other) {
                    // Any C token can match, and one C token may match several A tokens.
                    return other.token == token.token && std::llabs(other.timestamp - token.timestamp) <= tolerance;
                });
                if (agrees) ++agreeing;
            }
        }
        agreement = static_cast<float>(agreeing) / static_cast<float>(totalA.count);
    }
    // Comparisons with a value that is not a number fail, as float comparisons do.
    char choice = 'A';
    // Rules are tried in order. C needs at least 15% more tokens than A, at least 75% agreement
    // and a mean confidence within 0.03 of A's. Otherwise A is kept when B lost over 40% of A's
    // tokens. Otherwise B wins with at most 90% of A's tokens and a mean confidence higher by more
    // than 0.001. Example: A (100, 0.80) against B (85, 0.82) gives a ratio of 0.85, and 0.801 <
    // 0.82, so B wins. With no A tokens, ratioBA stays 1, so B cannot win.
    if (totalA.count >= 1 && ratioCA >= 1.15f && agreement >= 0.75f && confA - 0.03f <= confC &&
        confC <= confA + 0.03f)
        choice = 'C';
    else if (totalA.count >= 1 && ratioBA < 0.6f)
        choice = 'A';
    else if (ratioBA <= 0.9f && confA + 0.001f < confB)
        choice = 'B';
    std::string line = "[dual-decode probe] A=(n=" + std::to_string(totalA.count) + ", conf=" +
                       dualDecodeFloatText(confA) + ") B=(n=" + std::to_string(totalB.count) + ", conf=" +
                       dualDecodeFloatText(confB) + ") C=(n=" + std::to_string(totalC.count) + ", conf=" +
                       dualDecodeFloatText(confC) + ") B/A=" + dualDecodeFloatText(ratioBA) +
                       " C/A=" + dualDecodeFloatText(ratioCA) + " C-agree=" + dualDecodeFloatText(agreement) +
                       " -> " + std::string(1, choice);
    return {choice, std::move(line)};
}

ASRResult ChunkProcessor::processWithDualDecodeArbitration(
    AsrChunkHost& manager, const std::vector<AsrChunkWorker*>& workers, int decoderLayers,
    std::int64_t maxModelSamples, std::optional<AsrModelVersion> /*modelVersion*/,
    std::chrono::steady_clock::time_point startTime, const ChunkProgressHandler& progressHandler,
    std::optional<Language> language, std::stop_token stop) const {
    // All three layouts share one stride. A's plan alone fixes the number of chunks n.
    const std::int64_t stride = strideSamples(arbitrationChunkSamples);
    const std::vector<ChunkStartDecision> startsA = silenceAlignedChunkStarts(arbitrationChunkSamples, stride, false);
    const std::vector<ChunkStartDecision> startsB = silenceAlignedChunkStarts(arbitrationChunkSamples, stride, true);
    const std::vector<ChunkStartDecision> startsC = regularChunkStarts(stride);
    const std::size_t n = startsA.size();
    // Every decode runs one after another on a single worker, reusing one window buffer.
    AsrChunkWorker& worker = workers.empty() ? manager : *workers.front();
    std::vector<float> window;

    // Warm-up shortens the body so that warm-up plus body fits the arbitration chunk, but never
    // below one frame. Example: start 1,000,000 with warm-up 8,960 gives body 230,400, read
    // [991,040, 1,230,400) on long enough input, and emits from frame 781. A start at or past the
    // input end yields nothing.
    const auto decodeOneChunk = [&](std::int64_t chunkStart, std::int64_t warmupSamples) {
        const std::int64_t body = std::max<std::int64_t>(arbitrationChunkSamples - warmupSamples, frameSamples);
        const std::int64_t nominalEnd = chunkStart + body;
        const std::int64_t clippedEnd = std::min(nominalEnd, totalSamples);
        if (chunkStart >= clippedEnd) return std::vector<TimedToken>{};
        const std::int64_t readStart = chunkStart - warmupSamples;
        ChunkTask task{.decoderLayers = decoderLayers,
                       .source = sampleSource.get(),
                       .globalStart = readStart,
                       .sampleCount = clippedEnd - readStart,
                       .contextSamples = 0,
                       .isLastChunk = nominalEnd >= totalSamples,
                       .maxModelSamples = maxModelSamples,
                       .language = language,
                       .emitAfterFrame = warmupSamples >= 1
                                             ? std::optional<int>(static_cast<int>(chunkStart / frameSamples))
                                             : std::nullopt};
        return decodeChunkTask(worker, task, window, stop);
    };
    // Progress is clamped to 1.
    const auto report = [&](double progress) {
        if (progressHandler) progressHandler(std::min(progress, 1.0));
    };
    const auto warmupOf = [](const ChunkStartDecision& decision) {
        return decision.useWarmupPrefix ? std::min(decision.start, warmupCapSamples) : std::int64_t{0};
    };

    std::vector<std::vector<TimedToken>> chunks;
    // Chunk 0 is decoded once, from A's first start without warm-up, and is never probed.
    chunks.push_back(decodeOneChunk(startsA.front().start, 0));
    report(1.0 / static_cast<double>(n));

    // probes = min(3, n - 1), which is none for a single chunk.
    const std::size_t probes = n == 1 ? 0 : std::min<std::size_t>(maxProbeChunks, n - 1);
    std::vector<std::vector<TimedToken>> probeA, probeB, probeC;
    for (std::size_t i = 1; i <= probes; ++i) {
        checkCancellation(stop);
        const std::int64_t sA = startsA[i].start;
        probeA.push_back(decodeOneChunk(sA, 0));
        // B and C fall back to A's start when their plan has fewer chunks.
        const ChunkStartDecision decisionB = i < startsB.size() ? startsB[i] : startsA[i];
        const std::int64_t wB = warmupOf(decisionB);
        // When B or C would decode exactly A's task (same start, no warm-up), A's tokens are
        // reused instead of decoding again.
        probeB.push_back(wB == 0 && decisionB.start == sA ? probeA.back() : decodeOneChunk(decisionB.start, wB));
        const std::int64_t sC = i < startsC.size() ? startsC[i].start : sA;
        probeC.push_back(sC == sA ? probeA.back() : decodeOneChunk(sC, 0));
    }

    const DualDecodeDecision decision = decideDualDecode(probeA, probeB, probeC, overlapSeconds);
    AppLogger("ChunkProcessor").debug(decision.logLine);
    const char choice = decision.choice;
    // The winner's probe tokens become chunks 1 to probes as they are, without another decode.
    const auto& winner = choice == 'A' ? probeA : choice == 'B' ? probeB : probeC;
    const std::vector<ChunkStartDecision>& winnerStarts = choice == 'A' ? startsA : choice == 'B' ? startsB : startsC;
    chunks.insert(chunks.end(), winner.begin(), winner.end());
    if (n > 1) report(static_cast<double>(probes + 1) / static_cast<double>(n));
    // The remaining chunks follow the winner's starts, falling back to A's. Warm-up applies only
    // in layout B.
    for (std::size_t k = probes + 1; k < n; ++k) {
        checkCancellation(stop);
        const ChunkStartDecision next = k < winnerStarts.size() ? winnerStarts[k] : startsA[k];
        chunks.push_back(decodeOneChunk(next.start, choice == 'B' ? warmupOf(next) : 0));
        report(static_cast<double>(k + 1) / static_cast<double>(n));
    }
    // Streams are merged in chunk order. The merge tables are built from the manager's vocabulary
    // because none are passed in.
    return assembleResult(manager, chunks, startTime);
}

} // namespace solvane
