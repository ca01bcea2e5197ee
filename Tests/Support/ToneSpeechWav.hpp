// Tone speech for the transducer families that listen to whole 80 ms frames (TDT; end-of-utterance and
// unified bundles may use it too): bursts of pure tones over a low seeded noise floor. Every tone lies on
// an exact bin of a 1,280-sample analysis window (12.5 Hz) and of the 512-point mel transform (31.25 Hz),
// being a multiple of 62.5 Hz, and every burst starts and ends on a 1,280-sample frame boundary, so a
// frame holds either one whole tone or only the noise floor.
//
// Each family's bundle maps tone k to one token of its own vocabulary; this file only knows tones.
// (The English Nemotron bundle keeps its own synthesizeToneSpeech in ToneBundle.hpp.)
#pragma once

#include <cstdint>
#include <vector>

namespace ondrel::test {

inline constexpr std::int64_t toneFrameSamples = 1280; // one encoder frame, 80 ms at 16 kHz

// The tone frequencies in Hz, tone 0 first: 500, 750, 1000, 1375, 1875, 2500, 3250, 4250.
const std::vector<double>& speechToneFrequencies();

struct ToneSpeechWavOptions {
    // The tones in order; empty: tones 0, 1, 2, ... cycled, as many as fit in `seconds`. A tone may not
    // follow itself (the bundles cannot repeat a token).
    std::vector<int> tones{};
    // Total length; with explicit tones 0 means just long enough for them. Rounded down to whole frames.
    double seconds = 6.4;
    int leadingFrames = 4;  // silence before the first burst
    int burstFrames = 5;    // 400 ms
    int gapFrames = 3;      // between bursts
    int trailingFrames = 4; // at least this much silence after the last burst
    float amplitude = 0.3f;
    float noiseLevel = 0.002f; // standard deviation of the noise floor
    std::uint32_t seed = 1;
};

struct ToneSpeechBurst {
    int tone;
    std::int64_t startFrame; // first frame of the burst (sample startFrame * 1280)
    std::int64_t endFrame;   // one past the last frame
};

struct ToneSpeechWav {
    std::vector<float> samples; // 16 kHz mono, a whole number of frames
    std::vector<ToneSpeechBurst> bursts;
};

// Throws std::invalid_argument for an unknown tone, a tone following itself, or explicit tones that do
// not fit in `seconds`.
ToneSpeechWav synthesizeToneSpeechWav(const ToneSpeechWavOptions& options = {});

} // namespace ondrel::test
