// A growing array of floats read from a moving head, cut into padded chunks (left context, chunk, right
// context) that overlap by their context. Used for samples (stride 1) and for feature frames (stride nMels).
// Consumed floats are dropped only when an append would otherwise grow the array. A value; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace solvane {

class StreamingChunkQueue {
  public:
    // Lengths in items of `stride` floats; the right context may be negative (a chunk then ends before the
    // last frame its items cover).
    StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                        std::int64_t rightContextLength, std::int64_t stride);

    void append(std::span<const float> values);
    void append(std::size_t count, float value);

    // One padded chunk; the head moves on by one chunk.
    std::optional<std::span<const float>> popNextChunk();
    // Every whole chunk with its context as one run; the head moves past them.
    std::optional<std::span<const float>> popAllChunks();
    // Back to the left-context zeros; the capacity stays.
    void reset();

    std::int64_t readyChunks() const;
    std::int64_t unreadFloats() const { return static_cast<std::int64_t>(buffer_.size()) - head_; }
    bool hasChunk() const { return unreadFloats() >= paddedChunkFloats_; }
    bool isEmpty() const { return buffer_.empty(); }

    std::int64_t stride() const { return stride_; }
    std::int64_t contextFloats() const { return contextFloats_; }
    std::int64_t chunkFloats() const { return chunkFloats_; }
    std::int64_t paddedChunkFloats() const { return paddedChunkFloats_; }
    std::int64_t leftContextFloats() const { return leftContextFloats_; }
    std::int64_t head() const { return head_; }
    std::size_t capacity() const { return buffer_.capacity(); }

    bool operator==(const StreamingChunkQueue& other) const;

  private:
    void makeRoom(std::size_t count);

    std::int64_t stride_;
    std::int64_t contextFloats_;
    std::int64_t chunkFloats_;
    std::int64_t paddedChunkFloats_;
    std::int64_t leftContextFloats_;
    std::int64_t head_ = 0;
    std::vector<float> buffer_;
};

} // namespace solvane
