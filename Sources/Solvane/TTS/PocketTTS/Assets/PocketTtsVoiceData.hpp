// A voice as the pipeline takes it: the prompt frames of a cloned voice, or the prefilled flow-LM key-value
// cache of a shipped voice.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace solvane {

// A flow-LM key-value cache prefilled with a voice: one cache of shape [2, 1, T, 16, 64] per layer.
struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        std::vector<float> cache; // row-major [2, 1, T, 16, 64]
        std::int64_t offset = 0;  // the layer's stored position
    };
    std::vector<LayerCache> layers; // layer 0, 1, 2, ...
    int cacheSeqLen = 0;            // T
};

struct PocketTtsVoiceData {
    std::vector<float> audioPrompt; // promptLength frames of 1024 floats; empty for a shipped voice
    int promptLength = 0;
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot; // present for a shipped voice
};

} // namespace solvane
