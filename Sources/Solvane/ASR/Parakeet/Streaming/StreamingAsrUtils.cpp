/*
 * Implements the helpers shared by streaming recognizers: clearing the stream state, flushing the
 * last partial chunk through a callback the caller supplies, and decoding tokens. Decoding first
 * joins every token's piece into one string and only then replaces the word-boundary marker, so
 * the marker is matched across piece borders.
 */
#include "Solvane/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Solvane/Shared/StringUtils.hpp"

#include <stdexcept>

namespace solvane::StreamingAsrUtils {

void resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds, int& processedChunks) {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

bool processRemainingAudio(std::vector<float>& audioBuffer, int chunkSamples,
                           const std::function<void(const std::vector<float>&)>& processChunk) {
    if (chunkSamples < 0) throw std::invalid_argument("processRemainingAudio: negative chunk size");
    if (audioBuffer.empty()) return false;
    const auto chunkSize = static_cast<std::size_t>(chunkSamples);
    // Example with chunkSamples 4: a 3-sample buffer gets one 0.0 appended. A 6-sample buffer is
    // left as is; its first 4 samples go to the callback and the last 2 are lost at clear. With
    // chunkSamples 0 the callback receives an empty vector.
    if (audioBuffer.size() < chunkSize) audioBuffer.resize(chunkSize, 0.0f);
    const std::vector<float> chunk(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(chunkSize));
    processChunk(chunk);
    audioBuffer.clear();
    return true;
}

std::string decodeTokens(const std::vector<int>& ids, const Tokenizer& tokenizer) {
    std::string joined;
    for (const int id : ids) {
        if (const auto piece = tokenizer.piece(id)) joined += *piece;
    }
    constexpr std::string_view marker = ASRConstants::sentencePieceWordBoundary;
    std::string text;
    text.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size();) {
        // The search runs over the joined text, so a marker split between two neighbouring pieces
        // is still matched. Near the end, compare sees a substring shorter than the marker and
        // reports a mismatch, so the remaining bytes are copied as they are.
        if (joined.compare(i, marker.size(), marker) == 0) {
            text += ' ';
            i += marker.size();
        } else {
            text += joined[i++];
        }
    }
    return StringUtils::trimmingHorizontalWhitespace(text);
}

} // namespace solvane::StreamingAsrUtils
