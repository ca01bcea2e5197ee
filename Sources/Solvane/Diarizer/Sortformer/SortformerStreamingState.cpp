/*
 * Sets up a Sortformer streaming state with buffers reserved for their peak size and a zero
 * silence mean of preEncoderDims values, and empties every field on cleanup.
 */
#include "Solvane/Diarizer/Sortformer/SortformerStreamingState.hpp"

namespace solvane {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(config.preEncoderDims), 0.0f) {
    // Capacity counts floats, rows times preEncoderDims: for example, 10 cache rows plus an update
    // period of 2 at 4 dims reserve 48.
    spkcache.reserve(
        static_cast<std::size_t>((config.spkcacheLen + config.spkcacheUpdatePeriod) * config.preEncoderDims));
    fifo.reserve(static_cast<std::size_t>((config.fifoLen + config.chunkLen) * config.preEncoderDims));
}

void SortformerStreamingState::cleanup() {
    spkcache = {};
    fifo = {};
    meanSilenceEmbedding = {};
    spkcacheLength = 0;
    fifoLength = 0;
    silenceFrameCount = 0;
    spkcachePreds.reset();
    fifoPreds.reset();
}

} // namespace solvane
