// Advances the Sortformer streaming memory after every model step: splits the step's probabilities into
// the chunk's final and provisional frames, appends the chunk to the FIFO, moves the oldest FIFO frames
// into the speaker cache (averaging silent ones into the silence profile) and compresses the cache back
// to its capacity by a per-speaker score selection. Holds no state of its own between calls.
#pragma once

#include "Solvane/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Solvane/Diarizer/Sortformer/StreamingUpdateResult.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace solvane {

class SortformerStateUpdater {
  public:
    // The cache slots chosen by getTopKIndices: frame indices in ascending order, and which slots hold
    // no frame (their index is 0 and they take the silence embedding).
    struct TopK {
        std::vector<std::int64_t> indices;
        std::vector<bool> isDisabled;
    };

    explicit SortformerStateUpdater(SortformerConfig config);

    const SortformerConfig& config() const { return config_; }

    // `chunk` holds the chunk's embeddings (left context, core, right context rows); `preds` the step's
    // probabilities of the cache rows, then the FIFO rows, then the chunk rows. Every check runs before
    // the FIFO, the cache or the silence profile change; a failure after the FIFO probabilities were
    // refreshed leaves only that refresh behind.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, std::int64_t leftContext,
                                          std::int64_t rightContext) const;

    static std::vector<float> applySigmoid(std::span<const float> values);

    // The steps of an update, public so that each selection rule can be checked on its own.
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                              std::span<const float> preds, std::int64_t frameCount) const;
    void compressSpkcache(SortformerStreamingState& state) const;
    std::vector<float> getLogPredScores(std::span<const float> preds, std::int64_t frameCount) const;
    void disableLowScores(std::span<const float> preds, std::span<float> scores, std::int64_t frameCount,
                          std::int64_t minPosScores) const;
    void boostTopKScores(std::span<float> scores, std::int64_t frameCount, std::int64_t k,
                         float scaleFactor) const;
    TopK getTopKIndices(std::span<const float> scores, std::int64_t frameCount, std::int64_t k) const;

  private:
    void checkState(const SortformerStreamingState& state) const;

    AppLogger logger_;
    SortformerConfig config_;
};

} // namespace solvane
