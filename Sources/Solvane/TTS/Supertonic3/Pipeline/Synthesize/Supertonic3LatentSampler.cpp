#include "Solvane/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"

#include "Solvane/TTS/Supertonic3/Supertonic3Error.hpp"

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
        const ssize_t got = getrandom(bytes + filled, sizeof seed - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // No kernel entropy interface: the library's own device, which never blocks forever.
            std::random_device device;
            return (static_cast<std::uint64_t>(device()) << 32) ^ device();
        }
    }
    return seed;
}

std::string secondsText(float seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(seconds));
    return text;
}

} // namespace

Supertonic3UniformSource systemUniformSource() {
    return [] {
        thread_local std::mt19937_64 generator(systemSeed());
        // The top 24 bits as a float in [0, 1): every value exact, 1 never reached.
        return static_cast<float>(generator() >> 40) * 0x1.0p-24f;
    };
}

std::optional<std::int64_t> sampleCount(float seconds, int sampleRate) {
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
        std::fill_n(rows.begin() + static_cast<std::ptrdiff_t>(b * width), ones, 1.0f);
    }
    return rows;
}

Sample sampleNoisyLatent(std::span<const float> durations, int sampleRate, int baseChunkSize,
                         int chunkCompress, int latentDim, const Supertonic3UniformSource& rng) {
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
        lengths.push_back((*samples + chunkSize - 1) / chunkSize);
    }
    // The longest duration gives the longest length: max over truncated products is the truncated max.
    Sample out;
    out.bsz = static_cast<std::int64_t>(durations.size());
    out.channels = static_cast<std::int64_t>(chunkCompress) * latentDim;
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
    out.noisyLatent.resize(static_cast<std::size_t>(total));
    for (float& value : out.noisyLatent) {
        const float u1 = rng();
        const float u2 = rng();
        value = std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f))) * std::cos(6.283185f * u2);
    }
    out.latentMask = mask(lengths, out.length);
    for (std::size_t b = 0; b < lengths.size(); ++b) {
        const std::size_t len = static_cast<std::size_t>(lengths[b]);
        if (len >= T) continue;
        for (std::int64_t c = 0; c < out.channels; ++c) {
            float* row = out.noisyLatent.data() + (b * static_cast<std::size_t>(out.channels) + c) * T;
            std::fill(row + len, row + T, 0.0f);
        }
    }
    return out;
}

} // namespace solvane::Supertonic3LatentSampler
