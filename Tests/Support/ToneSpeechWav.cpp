/*
 * Synthesizes frame-aligned tone bursts over a seeded Gaussian noise floor. The burst layout is
 * first worked out in 1280-sample frames. Explicit tones are laid out as given, and an empty list
 * cycles through the tones while bursts still fit. Then every sample is filled with noise, and
 * each burst's sine is added on top.
 */
#include "Support/ToneSpeechWav.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace ondrel::test {
namespace {

constexpr double kSampleRate = 16000.0;

// A small portable generator, so the noise floor is the same on every platform and library.
class NoiseSource {
  public:
    // Mixes the seed into the generator's first state.
    explicit NoiseSource(std::uint32_t seed) : state_(seed * 2654435761u + 0x9E3779B9u) {}

    // Standard normal values (Box-Muller over two uniform draws in (0, 1)).
    double next() {
        // draw() + 1 ranges from 1 to 2^32 and is divided by 2^32 + 1, so each uniform value lies
        // strictly inside (0, 1) and log(u1) stays finite.
        const double u1 = (static_cast<double>(draw()) + 1.0) / 4294967297.0;
        const double u2 = (static_cast<double>(draw()) + 1.0) / 4294967297.0;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
    }

  private:
    // A 32-bit xorshift step with shifts 13, 17 and 5, which needs only unsigned arithmetic and no
    // library distribution.
    std::uint32_t draw() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    std::uint32_t state_;
};

} // namespace

const std::vector<double>& speechToneFrequencies() {
    static const std::vector<double> tones{500.0, 750.0, 1000.0, 1375.0, 1875.0, 2500.0, 3250.0, 4250.0};
    return tones;
}

ToneSpeechWav synthesizeToneSpeechWav(const ToneSpeechWavOptions& options) {
    const auto toneCount = static_cast<int>(speechToneFrequencies().size());
    // Rounded down to whole frames: 6.4 s is 102400 samples, which is 80 frames.
    const std::int64_t totalFrames =
        static_cast<std::int64_t>(std::floor(options.seconds * kSampleRate)) / toneFrameSamples;
    const std::int64_t stride = options.burstFrames + options.gapFrames;

    ToneSpeechWav speech;
    std::int64_t start = options.leadingFrames;
    if (options.tones.empty()) {
        // With the defaults, starts run 4, 12, ... in strides of 8. The last start must satisfy
        // start + 5 + 4 <= 80, so there are 9 bursts with tones 0 to 7 and then 0.
        for (int k = 0; start + options.burstFrames + options.trailingFrames <= totalFrames;
             ++k, start += stride) {
            speech.bursts.push_back({k % toneCount, start, start + options.burstFrames});
        }
    } else {
        for (std::size_t i = 0; i < options.tones.size(); ++i, start += stride) {
            const int tone = options.tones[i];
            if (tone < 0 || tone >= toneCount) throw std::invalid_argument("no tone " + std::to_string(tone));
            if (i > 0 && options.tones[i - 1] == tone) {
                throw std::invalid_argument("tone " + std::to_string(tone) + " cannot follow itself");
            }
            speech.bursts.push_back({tone, start, start + options.burstFrames});
        }
    }
    const std::int64_t needed = speech.bursts.empty()
                                    ? options.leadingFrames
                                    : speech.bursts.back().endFrame + options.trailingFrames;
    // With seconds = 0 the check is skipped and the recording takes exactly `needed` frames.
    if (!options.tones.empty() && options.seconds > 0 && needed > totalFrames) {
        throw std::invalid_argument("the tones need " + std::to_string(needed) + " frames, more than " +
                                    std::to_string(options.seconds) + " s");
    }
    // The recording is never shorter than `seconds` and never shorter than the bursts plus the
    // trailing silence.
    const std::int64_t frames = std::max(needed, totalFrames);

    speech.samples.resize(static_cast<std::size_t>(frames * toneFrameSamples));
    NoiseSource noise(options.seed);
    for (float& sample : speech.samples)
        sample = static_cast<float>(options.noiseLevel * noise.next());
    // Every tone fits a whole number of periods in a frame, so a burst of whole frames starts and ends on a
    // zero crossing: no fade is needed, and none spreads energy into the other tones' bins.
    for (const ToneSpeechBurst& burst : speech.bursts) {
        const double omega = 2.0 * std::numbers::pi * speechToneFrequencies()[burst.tone] / kSampleRate;
        const std::int64_t first = burst.startFrame * toneFrameSamples;
        const std::int64_t length = (burst.endFrame - burst.startFrame) * toneFrameSamples;
        for (std::int64_t n = 0; n < length; ++n) {
            // The sine restarts at phase 0 at each burst's first sample, so every burst begins at
            // zero.
            speech.samples[first + n] += static_cast<float>(options.amplitude * std::sin(omega * n));
        }
    }
    return speech;
}

} // namespace ondrel::test
