#include "Solvane/Shared/AudioWAV.hpp"

#include <algorithm>
#include <cmath>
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
} // namespace

std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize) {
    // The header's fields cannot describe more; a truncated size or rate would make a corrupt file.
    if (!(sampleRate >= 0.0 && sampleRate < 2147483648.0))
        throw std::invalid_argument("WAV sample rate out of range: " + std::to_string(sampleRate));
    const std::uint64_t dataSize = 2ull * samples.size();
    if (dataSize >= 0xFFFFFFFFull - 36) throw std::invalid_argument("too many samples for one WAV file");

    float peak = 0.0f;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!std::isfinite(samples[i]))
            throw std::invalid_argument("sample " + std::to_string(i) + " of the audio is not a finite number");
        peak = std::max(peak, std::fabs(samples[i]));
    }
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
    for (float x : samples) {
        if (scale) x /= peak;
        std::int16_t v;
        if (!(x < 1.0f)) v = 32767;
        else v = static_cast<std::int16_t>(std::max(x, -1.0f) * 32767.0f);
        put16(out, static_cast<std::uint16_t>(v));
    }
    return out;
}

} // namespace solvane::AudioWAV
