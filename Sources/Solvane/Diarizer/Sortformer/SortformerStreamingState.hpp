// The streaming memory of the Sortformer diarizer that travels from chunk to chunk: the speaker cache,
// the FIFO of recent frames, their speaker probabilities and the running mean of silent embeddings.
// Embeddings are flat rows of preEncoderDims values, probabilities flat rows of numSpeakers values.
#pragma once

#include "Solvane/Diarizer/Sortformer/SortformerConfig.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace solvane {

struct SortformerStreamingState {
    std::vector<float> spkcache;
    std::int64_t spkcacheLength = 0;
    // Absent until the speaker cache first overflows.
    std::optional<std::vector<float>> spkcachePreds;
    std::vector<float> fifo; // oldest row first
    std::int64_t fifoLength = 0;
    // Absent before the first chunk.
    std::optional<std::vector<float>> fifoPreds;
    std::vector<float> meanSilenceEmbedding;
    std::int64_t silenceFrameCount = 0;

    SortformerStreamingState() = default;
    // A fresh state whose arrays have room for the largest sizes an update reaches, so that appends and
    // front trims never reallocate.
    explicit SortformerStreamingState(const SortformerConfig& config);

    // Drops every content, the silence mean included; the state must be re-created before further use.
    void cleanup();
};

} // namespace solvane
