/*
 * Draws the Gaussian noise that starts latent generation, sized from per-entry durations.
 * systemUniformSource gives each thread a xoshiro256+ generator seeded through getrandom and fills
 * spans with uniform floats in [0, 1). sampleNoisyLatent turns each duration into a latent length
 * in chunks and checks the total size. It then turns pairs of uniforms into normal values with the
 * Box–Muller transform and zeroes each entry's padding, returning the noise together with its
 * mask.
 */
#include "Solvane/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"

#include "Platform/Accelerate/Vector.hpp"
#include "Platform/Accelerate/VectorMath.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Error.hpp"

#include <immintrin.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace solvane::Supertonic3LatentSampler {

namespace {

std::uint64_t systemSeed() {
    std::uint64_t seed = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&seed);
    std::size_t filled = 0;
    while (filled < sizeof seed) {
        // Partial reads are continued and a read interrupted by a signal is retried; any other
        // failure switches to std::random_device.
        const ssize_t got = getrandom(bytes + filled, sizeof seed - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // No kernel entropy interface: the library's own device, which never blocks forever.
            std::random_device device;
            // Two 32-bit draws are combined to fill the 64-bit seed.
            return (static_cast<std::uint64_t>(device()) << 32) ^ device();
        }
    }
    return seed;
}

std::string secondsText(float seconds) {
    char text[64];
    // %g keeps the duration short in the message; 1.5 is written "1.5".
    std::snprintf(text, sizeof text, "%g", static_cast<double>(seconds));
    return text;
}

// xoshiro256+, seeded through SplitMix64: fast, and its high bits (the only ones used) are of full quality.
class Xoshiro256Plus {
  public:
    explicit Xoshiro256Plus(std::uint64_t seed) {
        for (auto& word : state_) {
            // Each state word is one SplitMix64 output, with the seed stepped by the constant
            // between words.
            seed += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
        }
    }
    std::uint64_t operator()() {
        // The output is taken from the state before it is advanced.
        const std::uint64_t result = state_[0] + state_[3];
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = (state_[3] << 45) | (state_[3] >> 19);
        return result;
    }

  private:
    std::uint64_t state_[4];
};

// sqrt(-2 x) for x <= 0, four at a time (SSE is part of every x86-64): the library's sqrt keeps a branch for
// errno that stops the loop from being vectorised.
void sqrtMinusTwice(float* values, std::size_t n) {
    std::size_t i = 0;
    const __m128 minusTwo = _mm_set1_ps(-2.0f);
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(values + i, _mm_sqrt_ps(_mm_mul_ps(minusTwo, _mm_loadu_ps(values + i))));
    for (; i < n; ++i)
        values[i] = std::sqrt(-2.0f * values[i]);
}

} // namespace

Supertonic3UniformSource systemUniformSource() {
    return [](std::span<float> out) {
        // thread_local: each thread seeds its own generator on first use, so threads share no
        // generator state and need no lock.
        thread_local Xoshiro256Plus generator(systemSeed());
        // Two floats from each 64-bit draw, 24 bits each: every value exact, 1 never reached. The 24-bit
        // values go through a signed 32-bit integer, which converts in one instruction (an unsigned 64-bit
        // one does not).
        const auto toFloat = [](std::uint64_t bits24) {
            return static_cast<float>(static_cast<std::int32_t>(bits24)) * 0x1.0p-24f;
        };
        std::size_t i = 0;
        for (; i + 1 < out.size(); i += 2) {
            const std::uint64_t bits = generator();
            out[i] = toFloat(bits >> 40);
            out[i + 1] = toFloat((bits >> 16) & 0xFFFFFF);
        }
        // An odd count takes its last value from a fresh draw.
        if (i < out.size()) out[i] = toFloat(generator() >> 40);
    };
}

std::optional<std::int64_t> sampleCount(float seconds, int sampleRate) {
    // The product is formed in float and checked before conversion: NaN, infinities, negative
    // values and counts past the signed 32-bit range give none. A duration of 2.0 s at 24000 Hz
    // gives 48000, and fractions are truncated.
    const float product = seconds * static_cast<float>(sampleRate);
    if (!std::isfinite(product) || product < 0.0f ||
        static_cast<double>(product) > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
    return static_cast<std::int64_t>(product);
}

std::vector<float> mask(std::span<const std::int64_t> lengths, std::int64_t maxLen) {
    const std::int64_t width = std::max<std::int64_t>(maxLen, 0);
    std::vector<float> rows(lengths.size() * static_cast<std::size_t>(width), 0.0f);
    for (std::size_t b = 0; b < lengths.size(); ++b) {
        const std::int64_t ones = std::clamp<std::int64_t>(lengths[b], 0, width);
        // The layout is flat, one row of width values per entry.
        std::fill_n(rows.begin() + static_cast<std::ptrdiff_t>(b * width), ones, 1.0f);
    }
    return rows;
}

Sample sampleNoisyLatent(std::span<const float> durations, int sampleRate, int baseChunkSize,
                         int chunkCompress, int latentDim, const Supertonic3UniformSource& rng) {
    // A size below 1 is refused before any work; a chunk size of 0 would otherwise be a divisor.
    if (sampleRate < 1 || baseChunkSize < 1 || chunkCompress < 1 || latentDim < 1)
        throw Supertonic3Error::inferenceFailed("duration_predictor", "latent geometry below 1");
    const std::int64_t chunkSize = static_cast<std::int64_t>(baseChunkSize) * chunkCompress;
    std::vector<std::int64_t> lengths;
    lengths.reserve(durations.size());
    std::int64_t maxWav = 0;
    for (const float d : durations) {
        const auto samples = sampleCount(d, sampleRate);
        if (!samples)
            throw Supertonic3Error::inferenceFailed(
                "duration_predictor", "duration " + secondsText(d) + " s gives no usable sample count");
        maxWav = std::max(maxWav, *samples);
        // Rounded up: with a chunk size of 3072, 48000 samples give 16 latent frames, since 48000
        // / 3072 is 15.625.
        lengths.push_back((*samples + chunkSize - 1) / chunkSize);
    }
    // The longest duration gives the longest length: max over truncated products is the truncated max.
    Sample out;
    out.bsz = static_cast<std::int64_t>(durations.size());
    out.channels = static_cast<std::int64_t>(chunkCompress) * latentDim;
    // The same rounding as the per-entry lengths, so the longest entry fills the whole length and
    // the others are padded.
    out.length = maxWav == 0 ? 0 : (maxWav + chunkSize - 1) / chunkSize;
    // The element count is checked before anything is allocated: no more than a 32-bit signed count.
    std::int64_t perEntry = 0, total = 0;
    if (__builtin_mul_overflow(out.channels, out.length, &perEntry) ||
        __builtin_mul_overflow(perEntry, out.bsz, &total) || total > std::numeric_limits<std::int32_t>::max())
        throw Supertonic3Error::inferenceFailed("duration_predictor",
                                                "latent of " + std::to_string(out.bsz) + " x " +
                                                    std::to_string(out.channels) + " x " +
                                                    std::to_string(out.length) + " is too large");

    const std::size_t T = static_cast<std::size_t>(out.length);
    const std::size_t count = static_cast<std::size_t>(total);
    // Box–Muller needs two uniforms for each output value.
    std::vector<float> draws(2 * count);
    if (count > 0) rng(draws);
    std::vector<float> radius(count);
    out.noisyLatent.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Even draws become radii, clamped so that the logarithm stays finite; odd draws become
        // angles in [0, 2π).
        radius[i] = std::max(draws[2 * i], 0.0001f);
        out.noisyLatent[i] = 6.283185f * draws[2 * i + 1];
    }
    // The clamped draws lie in [0.0001, 1), so their logarithm is at most zero and -2 times it is
    // never negative; the largest radius is sqrt(-2 ln 0.0001), about 4.29.
    vdsp::vlog(radius.data(), radius.data(), count);
    sqrtMinusTwice(radius.data(), count);
    vdsp::vcos(out.noisyLatent.data(), out.noisyLatent.data(), count);
    // Each value is its radius times the cosine of its angle, a standard normal value.
    vdsp::vmul(out.noisyLatent.data(), radius.data(), out.noisyLatent.data(), count);
    out.latentMask = mask(lengths, out.length);
    for (std::size_t b = 0; b < lengths.size(); ++b) {
        const std::size_t len = static_cast<std::size_t>(lengths[b]);
        // An entry as long as the latent has no padding.
        if (len >= T) continue;
        for (std::int64_t c = 0; c < out.channels; ++c) {
            // The latent is laid out by entry, then channel, then frame; each channel's frames
            // from the entry's length on are zeroed, matching the zeros of its mask.
            float* row = out.noisyLatent.data() + (b * static_cast<std::size_t>(out.channels) + c) * T;
            std::fill(row + len, row + T, 0.0f);
        }
    }
    return out;
}

} // namespace solvane::Supertonic3LatentSampler
