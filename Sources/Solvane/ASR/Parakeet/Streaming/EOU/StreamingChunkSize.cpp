/*
 * A fixed table of geometry for the three streaming chunk sizes: samples per chunk and per shift,
 * mel frames, valid encoder output frames, pre-cache size, nominal duration, model subdirectory
 * and repository. Each accessor returns one column of the row for the given size, and
 * `frameDurationMs` derives the time per output frame.
 */
#include "Solvane/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"

namespace solvane {
namespace {

struct Geometry {
    int chunkSamples, shiftSamples, melFrames, validOutputLen, preCacheSize, durationMs;
    const char* subdirectory;
    Repo repo;
};

const Geometry& geometry(StreamingChunkSize size) {
    static constexpr std::array<Geometry, 3> table{{
        {2'560, 1'280, 17, 2, 16, 160, "160ms", Repo::parakeetEou160},
        {10'080, 5'120, 64, 4, 9, 630, "320ms", Repo::parakeetEou320},
        {20'480, 20'480, 129, 16, 16, 1'280, "1280ms", Repo::parakeetEou1280},
    }};
    // The row is picked by the enumerator's integer value.
    return table[static_cast<std::size_t>(size)];
}

} // namespace

int chunkSamples(StreamingChunkSize size) {
    return geometry(size).chunkSamples;
}
int shiftSamples(StreamingChunkSize size) {
    return geometry(size).shiftSamples;
}
int melFrames(StreamingChunkSize size) {
    return geometry(size).melFrames;
}
int validOutputLen(StreamingChunkSize size) {
    return geometry(size).validOutputLen;
}
int preCacheSize(StreamingChunkSize size) {
    return geometry(size).preCacheSize;
}
int durationMs(StreamingChunkSize size) {
    return geometry(size).durationMs;
}
std::string modelSubdirectory(StreamingChunkSize size) {
    return geometry(size).subdirectory;
}
Repo repo(StreamingChunkSize size) {
    return geometry(size).repo;
}

int frameDurationMs(StreamingChunkSize size) {
    const Geometry& g = geometry(size);
    const int denominator = g.validOutputLen * 16'000;
    // Shift time divided by valid frames at 16,000 samples per second, rounded to the nearest
    // integer: 1,280 samples over 2 frames gives (1,280,000 + 16,000) / 32,000 = 40 ms; 5,120 over
    // 4 gives 80 ms.
    return (g.shiftSamples * 1'000 + denominator / 2) / denominator;
}

} // namespace solvane
