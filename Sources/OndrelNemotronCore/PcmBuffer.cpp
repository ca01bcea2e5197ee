#include "OndrelNemotronCore/PcmBuffer.hpp"

#include <new>

namespace ondrel_nemotron {

PcmBuffer::PcmBuffer(std::uint32_t capacity) : capacity_(capacity) {}

std::unique_ptr<PcmBuffer> PcmBuffer::make(std::uint32_t frameCapacity) {
    std::unique_ptr<PcmBuffer> buffer(new (std::nothrow) PcmBuffer(frameCapacity));
    if (!buffer) return nullptr;
    // One element at least, so that an empty buffer still has channel storage.
    buffer->samples_.reset(new (std::nothrow) float[frameCapacity == 0 ? 1 : frameCapacity]);
    if (!buffer->samples_) return nullptr;
    return buffer;
}

} // namespace ondrel_nemotron
