#include "OndrelNemotronCore/AudioPayload.hpp"

#include "OndrelNemotronCore/EngineError.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace ondrel_nemotron {

static_assert(std::endian::native == std::endian::little, "payload floats are copied in host order");

std::unique_ptr<PcmBuffer> audioBuffer(std::span<const std::uint8_t> payload) {
    if (payload.size() % 4 != 0) throw EngineError::payloadNotAligned();
    const std::size_t frames = payload.size() / 4;
    if (frames > std::numeric_limits<std::uint32_t>::max()) throw EngineError::bufferAllocationFailed();
    auto buffer = PcmBuffer::make(static_cast<std::uint32_t>(frames));
    if (!buffer || buffer->floatChannelData() == nullptr) throw EngineError::bufferAllocationFailed();
    buffer->setFrameLength(static_cast<std::uint32_t>(frames));
    if (!payload.empty()) std::memcpy(buffer->floatChannelData(), payload.data(), payload.size());
    return buffer;
}

} // namespace ondrel_nemotron
