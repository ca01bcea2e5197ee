// Long input cut into overlapping chunks that each fit one 240,000-sample model window: the chunk layout,
// the plan of chunk starts (on the stride grid, or moved to quiet points near it) and the seam merge that
// joins the chunks' token streams without losing or repeating a word. Planning reads only the short
// windows it scores, so a disk-backed hour of audio is never loaded whole.
#pragma once

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrChunkWorker.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrVocabulary.hpp"
#include "Solvane/ASR/Parakeet/TokenDeduplication/TimedToken.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/AudioSampleSource.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace solvane {

struct ChunkProcessor {
    // One planned chunk: where its own audio begins, and whether it is decoded with warm-up audio before
    // that point.
    struct ChunkStartDecision {
        std::int64_t start = 0;
        bool useWarmupPrefix = false;
        bool operator==(const ChunkStartDecision&) const = default;
    };

    struct ChunkLayout {
        std::int64_t chunkSamples = 0;
        std::int64_t strideSamples = 0;
        std::int64_t melContextSamples = 0;
        std::int64_t warmupPrefixSamples = 0;
        bool operator==(const ChunkLayout&) const = default;
    };

    using SpliceSafeIds = std::unordered_set<std::int64_t>;
    using CaseVariantIds = std::unordered_map<std::int64_t, std::int64_t>;

    static constexpr std::int64_t frameSamples = 1280;
    static constexpr std::int64_t modelWindowSamples = 240'000;
    static constexpr std::int64_t windowSlackSamples = 160;
    static constexpr std::int64_t minimumOverlapSamples = 7680;
    static constexpr double frameSeconds = 0.08;

    std::shared_ptr<const AudioSampleSource> sampleSource;
    std::int64_t totalSamples = 0;
    AppLogger logger;
    double overlapSeconds = 2.0;
    std::int64_t melContextSamples = 1280;
    std::int64_t noMelWarmupPrefixFrames = 0;

    // --- Planning --------------------------------------------------------------------------------------
    ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    std::int64_t strideSamples(std::int64_t chunkSamples) const;
    // 0, s, 2s, ... below totalSamples; always at least the start 0. A stride that is not positive gives
    // that single start.
    std::vector<ChunkStartDecision> regularChunkStarts(std::int64_t strideSamples) const;
    // As many starts as the regular plan, each moved to a quiet frame within 50 frames of its grid point
    // when one stands out, keeping 7,680 samples of overlap with the previous chunk. Throws what the sample
    // source throws.
    std::vector<ChunkStartDecision> silenceAlignedChunkStarts(std::int64_t chunkSamples, std::int64_t strideSamples,
                                                              bool canUseWarmupPrefix) const;

    // --- Seam merge --------------------------------------------------------------------------------------
    // The ids whose piece may start a splice: word-initial pieces and pieces of punctuation or symbols
    // only. None for an empty vocabulary.
    static std::optional<SpliceSafeIds> spliceSafeTokenIds(const AsrVocabulary& vocabulary);
    // Id to canonical id for pieces that differ only by case; none when no piece has a case variant.
    static std::optional<CaseVariantIds> caseVariantCanonicalIds(const AsrVocabulary& vocabulary);
    static bool isSpliceSafePiece(std::string_view piece);

    // Joins a left stream with the overlapping right one that follows it.
    std::vector<TimedToken> mergeChunks(const std::vector<TimedToken>& left, const std::vector<TimedToken>& right,
                                        const std::optional<SpliceSafeIds>& spliceSafeTokenIds,
                                        const std::optional<CaseVariantIds>& caseVariantIds) const;
    // The left fold of mergeChunks over the chunk streams in time order, with the same result. The merged
    // stream grows in place: each merge copies and examines only its tail near the seam, so the fold is
    // linear in the length of the audio.
    std::vector<TimedToken> mergeChunkStreams(const std::vector<std::vector<TimedToken>>& streams,
                                              const std::optional<SpliceSafeIds>& spliceSafeTokenIds,
                                              const std::optional<CaseVariantIds>& caseVariantIds) const;
    // Drops one of two neighbouring words that differ only by case (a seam repeating a word).
    std::vector<TimedToken> collapseSeamWordDuplicates(const std::vector<TimedToken>& tokens,
                                                       const AsrVocabulary& vocabulary) const;

    // --- Processing ------------------------------------------------------------------------------------------
    using ChunkProgressHandler = std::function<void(double)>;

    // Plans the chunks, decodes each with a fresh decoder state on a pool of up to parallelChunkConcurrency
    // workers (the manager first, then new managers over its models), a few chunks per worker at a time
    // (decoded in step), and merges the streams in chunk order. Progress goes to the handler from the calling
    // thread only. The first error, or a stop request, cancels the chunks in flight; all are joined before the
    // error is rethrown.
    // With dual-decode arbitration asked for on v3 without mel context, the arbitration does the job.
    ASRResult process(AsrChunkHost& manager, std::chrono::steady_clock::time_point startTime,
                      const ChunkProgressHandler& progressHandler, std::optional<Language> language,
                      std::stop_token stop = {}) const;

    // Decodes the first chunks after chunk 0 in three layouts (silence-aligned starts without and with
    // warm-up audio, and regular starts), keeps the layout whose tokens look best, and decodes the rest in it,
    // one chunk after another on the first worker.
    ASRResult processWithDualDecodeArbitration(AsrChunkHost& manager, const std::vector<AsrChunkWorker*>& workers,
                                               int decoderLayers, std::int64_t maxModelSamples,
                                               std::optional<AsrModelVersion> modelVersion,
                                               std::chrono::steady_clock::time_point startTime,
                                               const ChunkProgressHandler& progressHandler,
                                               std::optional<Language> language, std::stop_token stop = {}) const;

    // What the seam merge reads of the vocabulary: the vocabulary and the two id tables made from it.
    struct MergeTables {
        AsrVocabulary vocabulary;
        std::optional<SpliceSafeIds> spliceSafe;
        std::optional<CaseVariantIds> caseVariants;
    };
    static MergeTables mergeTables(AsrVocabulary vocabulary);

    // The chunk streams in chunk order merged, sorted by frame and cleaned at the seams, as a result. The merge
    // tables of the manager's vocabulary are made here unless `prepared` holds them.
    ASRResult assembleResult(AsrChunkHost& manager, const std::vector<std::vector<TimedToken>>& streams,
                             std::chrono::steady_clock::time_point startTime,
                             const MergeTables* prepared = nullptr) const;

private:
    friend struct ChunkProcessorTestAccess;

    // Whether the 200 ms after `position` hold sound (or run past the end of the input).
    bool shouldUseWarmupPrefix(std::int64_t position) const;
    // Mean square of the samples in [position - halfWindow, position + halfWindow) clipped to the input.
    float boundaryEnergyScore(std::int64_t position, std::int64_t halfWindowSamples) const;
};

} // namespace solvane
