#include "Solvane/Shared/AudioWAV.hpp"

#include <algorithm>
#include <cmath>
#include <immintrin.h>
#include <limits>
#include <stdexcept>
#include <string>

namespace solvane::AudioWAV {

namespace {
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
}
void putTag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

// The largest magnitude among the samples; throws when one is not finite. Four lanes at a time without an
// early exit (the maximum of finite values does not depend on the order); the bad sample is looked for only
// when there is one.
float checkedPeak(std::span<const float> samples) {
    const std::size_t n = samples.size();
    const float* x = samples.data();
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 largest = _mm_set1_ps(std::numeric_limits<float>::max());
    __m128 peak4 = _mm_setzero_ps(), bad4 = _mm_setzero_ps();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 m = _mm_and_ps(_mm_loadu_ps(x + i), magnitude);
        bad4 = _mm_or_ps(bad4, _mm_cmpnle_ps(m, largest)); // NaN or infinite
        peak4 = _mm_max_ps(peak4, m);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, peak4);
    bool finite = _mm_movemask_ps(bad4) == 0;
    float peak = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    for (; i < n; ++i) {
        finite &= std::isfinite(x[i]);
        peak = std::max(peak, std::fabs(x[i]));
    }
    if (!finite) {
        const auto bad =
            std::find_if(samples.begin(), samples.end(), [](float v) { return !std::isfinite(v); });
        throw std::invalid_argument("sample " + std::to_string(bad - samples.begin()) +
                                    " of the audio is not a finite number");
    }
    return peak;
}

float divide(float x, float by) {
    return x / by;
}
__m128 divide(__m128 x, float by) {
    return _mm_div_ps(x, _mm_set1_ps(by));
}

// 16-bit samples, little-endian, of scale(x) clipped to [-1, 1): 32767 from 1 up, else the value times 32767
// truncated. Eight at a time with the same operations, so the bytes are those of the one-by-one loop.
template <class Scale> void toPcm16(std::span<const float> samples, std::uint8_t* pcm, Scale scale) {
    const std::size_t n = samples.size();
    const float* x = samples.data();
    const __m128 one = _mm_set1_ps(1.0f), minusOne = _mm_set1_ps(-1.0f), full = _mm_set1_ps(32767.0f);
    const __m128i top = _mm_set1_epi32(32767);
    const auto four = [&](const float* from) {
        const __m128 v = scale(_mm_loadu_ps(from));
        const __m128i below = _mm_castps_si128(_mm_cmplt_ps(v, one));
        // max(-1, v) is v unless v < -1, as std::max(v, -1.0f) for finite v.
        const __m128i t = _mm_cvttps_epi32(_mm_mul_ps(_mm_max_ps(minusOne, v), full));
        return _mm_or_si128(_mm_and_si128(below, t), _mm_andnot_si128(below, top));
    };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + 2 * i),
                         _mm_packs_epi32(four(x + i), four(x + i + 4)));
    for (; i < n; ++i) {
        const float v = scale(x[i]);
        const auto s = static_cast<std::uint16_t>(
            v < 1.0f ? static_cast<std::int16_t>(std::max(v, -1.0f) * 32767.0f) : std::int16_t{32767});
        pcm[2 * i] = static_cast<std::uint8_t>(s & 0xFF);
        pcm[2 * i + 1] = static_cast<std::uint8_t>(s >> 8);
    }
}
} // namespace

std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize) {
    // The header's fields cannot describe more; a truncated size or rate would make a corrupt file.
    if (!(sampleRate >= 0.0 && sampleRate < 2147483648.0))
        throw std::invalid_argument("WAV sample rate out of range: " + std::to_string(sampleRate));
    const std::uint64_t dataSize = 2ull * samples.size();
    if (dataSize >= 0xFFFFFFFFull - 36) throw std::invalid_argument("too many samples for one WAV file");

    const float peak = checkedPeak(samples);
    const bool scale = normalize && peak > 0.0f;

    std::vector<std::uint8_t> out;
    out.reserve(44 + dataSize);
    putTag(out, "RIFF");
    put32(out, static_cast<std::uint32_t>(36 + dataSize));
    putTag(out, "WAVE");
    putTag(out, "fmt ");
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, static_cast<std::uint32_t>(sampleRate));
    put32(out, static_cast<std::uint32_t>(2.0 * sampleRate));
    put16(out, 2);
    put16(out, 16);
    putTag(out, "data");
    put32(out, static_cast<std::uint32_t>(dataSize));
    out.resize(44 + dataSize);
    std::uint8_t* pcm = out.data() + 44;
    if (scale)
        toPcm16(samples, pcm, [peak](auto x) { return divide(x, peak); });
    else
        toPcm16(samples, pcm, [](auto x) { return x; });
    return out;
}

} // namespace solvane::AudioWAV
