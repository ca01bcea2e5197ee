// Turns the bytes of an audio payload (32-bit little-endian float samples, mono, 16 kHz, no header)
// into a PCM buffer.
#pragma once

#include "OndrelNemotronCore/PcmBuffer.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace ondrel_nemotron {

// Throws EngineError 1 when the byte count is not a multiple of 4 (before allocating anything) and
// EngineError 2 when no buffer can be made. The frame length and capacity are both bytes / 4.
std::unique_ptr<PcmBuffer> audioBuffer(std::span<const std::uint8_t> payload);

// Whether every whole sample of the payload is a finite number (no NaN, no infinity). The recognizer
// turns such samples into noise tokens, so the audio command refuses them.
bool allSamplesFinite(std::span<const std::uint8_t> payload);

// The warm-up payload: 8,960 zero samples (0.56 s), 35,840 bytes.
inline constexpr std::size_t warmPayloadBytes = 35840;

} // namespace ondrel_nemotron
