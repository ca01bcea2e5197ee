// Helpers that streaming recognizers share: resetting their stream state, flushing the last partial
// chunk, and turning token ids into text. Stateless.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace avf {
class AVAudioPCMBuffer;
}

namespace solvane {

class AudioConverter;
class Tokenizer;

namespace StreamingAsrUtils {

// Converts the buffer with the converter's resampleBuffer and appends the samples to `audioBuffer`.
// On a conversion error (AudioConverterError) the list is left unchanged.
void appendAudio(const avf::AVAudioPCMBuffer& buffer, const AudioConverter& converter, std::vector<float>& audioBuffer);

// Empties the sample and token-id lists and sets the processed-chunk counter to 0.
void resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds, int& processedChunks);

// Flushes the rest of a stream: false (without calling back) when `audioBuffer` is empty; otherwise
// pads it with zeros to `chunkSamples`, passes the first `chunkSamples` samples to `processChunk`,
// empties the buffer (dropping any samples beyond the chunk) and returns true. When the callback
// throws, the exception passes through and the buffer keeps its padded content.
// Throws std::invalid_argument for a negative chunk size.
bool processRemainingAudio(std::vector<float>& audioBuffer, int chunkSamples,
                           const std::function<void(const std::vector<float>&)>& processChunk);

// The pieces of the ids joined (ids without a piece are skipped), U+2581 replaced by a space,
// horizontal white space trimmed at both ends.
std::string decodeTokens(const std::vector<int>& ids, const Tokenizer& tokenizer);

} // namespace StreamingAsrUtils
} // namespace solvane
