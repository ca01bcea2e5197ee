// The geometry of a loaded English streaming Nemotron model: mel bands, chunk length, encoder cache
// shapes, decoder sizes and the blank id. Every count the English recognizer uses comes from here.
// The defaults describe the 2240 ms model; a bundle's "metadata.json" replaces them at load, and a key
// missing there falls back to the 1120 ms geometry (see `fromMetadata`). A plain value, safe to copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace solvane {

struct NemotronStreamingConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 224; // 10 ms mel frames per chunk
    std::int64_t chunkMs = 2240;
    std::int64_t preEncodeCache = 9;   // mel frames carried over from the previous chunk
    std::int64_t totalMelFrames = 233; // frames of the encoder's "mel" input
    std::int64_t vocabSize = 1024;
    std::int64_t blankIdx = 1024;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};

    // 16 kHz samples per chunk: one mel hop is 160 samples. Independent of `sampleRate`.
    std::int64_t chunkSamples() const { return chunkMelFrames * 160; }

    // Reads a "metadata.json". Each key is taken on its own when it holds an integer (or, for the two
    // shapes, a list of integers); a missing or wrongly typed key takes its fallback, never an error.
    // Throws std::system_error when the file cannot be read, foundation::json::ParseError (naming the file)
    // when it is not JSON or nests too deeply, and ASRError::processingFailed("Invalid metadata.json format") when the top level is not an
    // object.
    static NemotronStreamingConfig fromMetadata(const std::filesystem::path& metadataFile);

    bool operator==(const NemotronStreamingConfig&) const = default;
};

} // namespace solvane
