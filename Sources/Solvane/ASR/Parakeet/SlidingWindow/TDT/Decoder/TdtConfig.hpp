// Settings of the token-and-duration transducer (TDT) decoder. Carried unchanged inside ASRConfig;
// the batch recognizer sets blankId per model version before decoding.
#pragma once

#include <vector>

namespace solvane {

struct TdtConfig {
    bool includeTokenDuration = true;       // carried; durations are recorded regardless
    int maxSymbolsPerStep = 10;              // tokens emitted while the time index stays on one frame
    std::vector<int> durationBins{0, 1, 2, 3, 4}; // frames per duration bin (indexed by the joint's output)
    int blankId = 8192;
    int boundarySearchFrames = 20;           // read by duplicate-token removal, not by the decoder
    int maxTokensPerChunk = 150;             // non-blank tokens per decoding call at most
    int consecutiveBlankLimit = 5;           // blanks in a row that end the end-of-input flush

    // The default settings (every field at its default above).
    static TdtConfig defaultConfig() { return {}; }

    bool operator==(const TdtConfig&) const = default;
};

} // namespace solvane
