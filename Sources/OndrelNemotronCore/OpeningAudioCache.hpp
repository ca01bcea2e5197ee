// The first 12 s of a session's audio (192,000 frames of 16 kHz), kept block by block so that the
// opening can be run through the recognizer again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ondrel_nemotron {

struct OpeningAudioCache {
    static constexpr std::int64_t maxFrames = 192000;

    // One block per audio command that contributed: that command's payload bytes, cut at the limit.
    std::vector<std::vector<std::uint8_t>> chunks;
    // Whole samples held: the sum of each block's byte size / 4 (rounded down); at most maxFrames.
    std::int64_t frameCount = 0;
    // Some of the session's audio did not fit: a replay of the cache no longer covers the session.
    bool truncated = false;

    bool empty() const { return chunks.empty(); }
    bool full() const { return frameCount >= maxFrames; }

    // Appends the part of the payload that still fits (nothing once full or for an empty payload).
    void append(std::span<const std::uint8_t> payload);

    bool operator==(const OpeningAudioCache&) const = default;
};

} // namespace ondrel_nemotron
