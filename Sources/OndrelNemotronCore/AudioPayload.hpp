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

// The largest magnitude a sample may have. Audio lies within [-1, 1]; a louder source clips at a few
// units, never at thousands, so a larger sample is broken audio (the commands' reader draws the same line).
inline constexpr float maxSampleMagnitude = 1000.0f;

// What is wrong with the payload's first sample that the recognizer cannot use, if any. The recognizer
// turns a sample that is not a number, or one of absurd magnitude, into noise tokens, so the audio command
// refuses the whole payload.
enum class SampleFault { none, notFinite, tooLarge };
SampleFault firstSampleFault(std::span<const std::uint8_t> payload);

// The warm-up payload: 8,960 zero samples (0.56 s), 35,840 bytes.
inline constexpr std::size_t warmPayloadBytes = 35840;

} // namespace ondrel_nemotron
