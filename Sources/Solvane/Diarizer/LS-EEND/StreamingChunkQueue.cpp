/*
 * Buffers streamed floats in frames of `stride` values and hands out overlapping padded chunks.
 * The buffer starts with the left context as zeros. Each pop returns a view of the chunk plus both
 * contexts but advances head_ only past the chunk, so the next pop re-reads the context. Consumed
 * floats stay before head_ until an append would outgrow capacity; makeRoom then erases them.
 * Returned spans point into buffer_ and may be invalidated by the next append or reset.
 */
#include "Solvane/Diarizer/LS-EEND/StreamingChunkQueue.hpp"

#include <algorithm>

namespace solvane {

StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                                         std::int64_t rightContextLength, std::int64_t stride)
    : stride_(stride), contextFloats_((leftContextLength + rightContextLength) * stride),
      chunkFloats_(chunkLength * stride), paddedChunkFloats_(chunkFloats_ + contextFloats_),
      leftContextFloats_(leftContextLength * stride) {
    // For example, chunk 10, left 2, right 3 and stride 4 give chunkFloats 40, contextFloats 20
    // and padded 60, so capacity 120 is reserved.
    buffer_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(2 * paddedChunkFloats_, leftContextFloats_)));
    buffer_.assign(static_cast<std::size_t>(leftContextFloats_), 0.0f);
}

void StreamingChunkQueue::makeRoom(std::size_t count) {
    // Compaction happens only when the insert would exceed capacity and consumed floats exist.
    // Otherwise the insert proceeds as it is.
    if (buffer_.capacity() >= buffer_.size() + count || head_ == 0) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + head_);
    head_ = 0;
}

void StreamingChunkQueue::append(std::span<const float> values) {
    makeRoom(values.size());
    buffer_.insert(buffer_.end(), values.begin(), values.end());
}

void StreamingChunkQueue::append(std::size_t count, float value) {
    makeRoom(count);
    buffer_.insert(buffer_.end(), count, value);
}

std::int64_t StreamingChunkQueue::readyChunks() const {
    // A non-positive chunk length yields no chunks and avoids dividing by zero.
    if (chunkFloats_ <= 0) return 0;
    // With the example sizes, 130 unread floats give (130 - 20) / 40 = 2 chunks.
    return std::max<std::int64_t>(0, (unreadFloats() - contextFloats_) / chunkFloats_);
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    if (chunkFloats_ <= 0 || unreadFloats() < paddedChunkFloats_) return std::nullopt;
    const std::span<const float> chunk(buffer_.data() + head_, static_cast<std::size_t>(paddedChunkFloats_));
    // With the example sizes, 60 floats are returned and head_ moves by 40.
    head_ += chunkFloats_;
    return chunk;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
    if (chunkFloats_ <= 0 || unreadFloats() < paddedChunkFloats_) return std::nullopt;
    // For example, 130 unread floats give k = 2, a run of 100 floats, and a 80-float advance. The
    // remaining 50 floats include the next chunk's context.
    const std::int64_t k = (unreadFloats() - contextFloats_) / chunkFloats_;
    const std::span<const float> run(buffer_.data() + head_,
                                     static_cast<std::size_t>(k * chunkFloats_ + contextFloats_));
    head_ += k * chunkFloats_;
    return run;
}

void StreamingChunkQueue::reset() {
    head_ = 0;
    buffer_.clear();
    // The leading zeros of the left context are restored, as in construction.
    buffer_.resize(static_cast<std::size_t>(leftContextFloats_), 0.0f);
}

// Equality compares the configuration and the unread floats only. Consumed data and capacity are
// ignored, and paddedChunkFloats_ follows from the compared fields.
bool StreamingChunkQueue::operator==(const StreamingChunkQueue& other) const {
    return stride_ == other.stride_ && contextFloats_ == other.contextFloats_ &&
           chunkFloats_ == other.chunkFloats_ && leftContextFloats_ == other.leftContextFloats_ &&
           std::equal(buffer_.begin() + head_, buffer_.end(), other.buffer_.begin() + other.head_,
                      other.buffer_.end());
}

} // namespace solvane
