// Settings of the sliding-window recognizer: how much new audio each window takes (the chunk), the audio
// repeated before it and awaited after it, and when a window's text may be confirmed. A value, copied freely.
#pragma once

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtConfig.hpp"

#include <cstdint>
#include <optional>

namespace solvane {

struct SlidingWindowAsrConfig {
    double chunkSeconds = 11.0;
    double hypothesisChunkSeconds = 2.0; // carried; the recognizer does not read it
    double leftContextSeconds = 2.0;
    double rightContextSeconds = 2.0;
    double minContextForConfirmation = 10.0;
    double confirmationThreshold = 0.85;
    std::optional<TdtConfig> tdtConfig; // none: the default TDT configuration

    // The largest window the TDT models take: 15 s at 16 kHz.
    static constexpr std::int64_t maxWindowSamples = 240'000;

    static SlidingWindowAsrConfig defaultPreset();
    static SlidingWindowAsrConfig streaming();
    // chunkDuration of new audio per window, a hypothesis chunk of min(chunkDuration / 2, 1.0) (1.0 when that
    // is not a number), 2 s of context on each side and 10 s before any confirmation.
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

    // Samples at 16 kHz of a duration, truncated toward zero (not a number: 0; beyond the range: its end).
    static std::int64_t samples(double seconds);
    // Left context, chunk and right context, each truncated to samples on its own.
    std::int64_t windowSamples() const;
    // The batch recognizer's configuration: every default, with this TDT configuration when one is set.
    ASRConfig asrConfig() const;
    SlidingWindowAsrConfig applying(const TdtConfig& config) const;
    // Throws SlidingWindowAsrError.invalidConfiguration when a window would exceed maxWindowSamples.
    void validate() const;

    bool operator==(const SlidingWindowAsrConfig&) const = default;
};

} // namespace solvane
