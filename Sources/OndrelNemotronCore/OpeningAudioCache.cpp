/*
 * Keeps the first maxFrames whole samples of a session, counting four payload bytes per sample.
 */
#include "OndrelNemotronCore/OpeningAudioCache.hpp"

#include <algorithm>

namespace ondrel_nemotron {

void OpeningAudioCache::append(std::span<const std::uint8_t> payload) {
    const std::int64_t room = maxFrames - frameCount;
    // Room 10 and a 100-byte payload take 40 bytes and mark truncated.
    const std::size_t take = room < 1 ? 0 : std::min<std::size_t>(payload.size(), static_cast<std::size_t>(room) * 4);
    if (take < payload.size()) truncated = true;
    if (take == 0) return;
    chunks.emplace_back(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(take));
    frameCount += static_cast<std::int64_t>(take / 4);
}

} // namespace ondrel_nemotron
