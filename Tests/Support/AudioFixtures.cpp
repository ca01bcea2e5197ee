/*
 * Generates test audio and writes it out: deterministic sine and noisy-tone signals, channel
 * interleaving, and encoding through libsndfile in several formats. Byte-level helpers read a file
 * back, build an ID3 header, or damage a written file. Signals from sine or toneOverNoise pass
 * through interleave into writeAudioFile. damageAudioFile then reads the bytes with fileBytes and
 * rewrites them at the same path, so the file must already exist. No state is kept between calls.
 */
#include "Support/AudioFixtures.hpp"
#include "Support/FixtureFile.hpp"
#include "Support/CommandRun.hpp"

#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>
#include <string>

namespace ondrel::test {

// Sample t is amplitude · sin(2π·f·t/rate + phase), computed in double and narrowed to float; for
// example, 4,000 Hz at a 16,000 Hz rate repeats every 4 samples.
std::vector<float> sine(double frequency, double sampleRate, std::size_t count, double amplitude, double phase) {
    std::vector<float> out(count);
    for (std::size_t t = 0; t < count; ++t)
        out[t] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(t) / sampleRate + phase));
    return out;
}

std::vector<float> toneOverNoise(double sampleRate, std::size_t count) {
    std::vector<float> out = sine(330.0, sampleRate, count, 0.3);
    std::uint32_t seed = 1;
    // A linear congruential step with a fixed seed makes the noise identical on every call. Its
    // top 24 bits times 2⁻²⁴ lie in [0, 1), so each sample gains between 0 and 0.1 on top of the
    // 0.3-amplitude 330 Hz tone.
    for (float& s : out) s += static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) * 0x1p-24f * 0.1f;
    return out;
}

std::vector<float> interleave(const std::vector<std::vector<float>>& channels) {
    std::vector<float> out;
    if (channels.empty()) return out;
    // The frame count comes from the first channel. at() throws std::out_of_range if a later
    // channel is shorter, and samples beyond that count in longer channels are dropped.
    const std::size_t frames = channels[0].size();
    out.reserve(frames * channels.size());
    for (std::size_t i = 0; i < frames; ++i)
        for (const auto& channel : channels) out.push_back(channel.at(i));
    return out;
}

// Writes interleaved float samples in the chosen container and encoding, throwing
// std::runtime_error when the file cannot be opened, configured or fully written.
void writeAudioFile(const std::filesystem::path& path, const std::vector<float>& interleaved, int channels,
                    int sampleRate, AudioFileKind kind) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = sampleRate;
    switch (kind) {
    case AudioFileKind::wav16: info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16; break;
    case AudioFileKind::wavFloat: info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT; break;
    case AudioFileKind::flac16: info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16; break;
    case AudioFileKind::oggVorbis: info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS; break;
    case AudioFileKind::oggOpus: info.format = SF_FORMAT_OGG | SF_FORMAT_OPUS; break;
    case AudioFileKind::mp3:
    // Both MP3 kinds use the same format; mp3Constant differs only by the bit rate mode set after
    // opening.
    case AudioFileKind::mp3Constant: info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III; break;
    }
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // Given a null handle, sf_strerror reports the error of the failed open.
    if (file == nullptr) throw std::runtime_error("cannot create " + path.string() + ": " + sf_strerror(nullptr));
    if (kind == AudioFileKind::mp3Constant) {
        int mode = SF_BITRATE_MODE_CONSTANT;
        sf_command(file, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
        if (sf_error(file) != SF_ERR_NO_ERROR) {
            sf_close(file);
            throw std::runtime_error("cannot set a constant bit rate for " + path.string());
        }
    }
    // Integer division drops any trailing samples that do not fill a whole frame.
    const sf_count_t frames = static_cast<sf_count_t>(interleaved.size()) / channels;
    const sf_count_t written = sf_writef_float(file, interleaved.data(), frames);
    // Closing before the check releases the handle on a short write as well.
    sf_close(file);
    if (written != frames) throw std::runtime_error("short write to " + path.string());
}

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return contents(in);
}

std::string id3Tag(std::size_t padding) {
    std::string tag = "ID3\x03";
    tag += '\0'; // revision
    tag += '\0'; // flags
    // The size is stored seven bits per byte, most significant first: a padding of 200 gives the
    // bytes 0, 0, 1, 72 (1·128 + 72).
    for (const int shift : {21, 14, 7, 0}) tag += static_cast<char>((padding >> shift) & 0x7f); // syncsafe size
    return tag + std::string(padding, '\0');
}

void damageAudioFile(const std::filesystem::path& path, AudioDamage how) {
    std::string bytes = fileBytes(path);
    // garbled flips bits in at most 200 bytes starting at the middle; cut keeps only the first
    // half.
    if (how == AudioDamage::garbled)
        for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 200 && i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    if (how == AudioDamage::cut) bytes.resize(bytes.size() / 2);
    if (how == AudioDamage::noFrameCount) {
        // The first frame's length from its header (Layer III): 144 (MPEG 1) or 72 (MPEG 2 and 2.5) bytes per
        // kbit/s and kHz, and the padding byte. A variable bit rate gives the frames after it other lengths.
        static constexpr int kbps1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
        static constexpr int kbps2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
        static constexpr int hz[] = {44100, 48000, 32000, 0};
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes.at(i)); };
        // Requires a frame sync at byte 0 and the layer field the code takes as Layer III, so a
        // file beginning with anything else, such as a tag, throws.
        if (byte(0) != 0xff || (byte(1) & 0xe0) != 0xe0 || ((byte(1) >> 1) & 3) != 1)
            throw std::runtime_error("no MPEG Layer III frame at the start of " + path.string());
        const int version = (byte(1) >> 3) & 3; // 3: MPEG 1, 2: MPEG 2, 0: MPEG 2.5
        const int* rates = version == 3 ? kbps1 : kbps2;
        const int kbps = rates[byte(2) >> 4];
        // The looked-up rate is halved for MPEG 2 and quartered for MPEG 2.5. The reserved index
        // yields 0, which throws below.
        const int rate = hz[(byte(2) >> 2) & 3] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
        if (kbps == 0 || rate == 0)
            throw std::runtime_error("an MPEG header without a length in " + path.string());
        // Removes exactly the first frame. For example, MPEG 1 at 128 kbit/s and 44,100 Hz gives
        // 144 · 128 · 1,000 / 44,100 = 417 bytes, or 418 if the padding bit is set.
        bytes.erase(0, static_cast<std::size_t>((version == 3 ? 144 : 72) * kbps * 1000 / rate +
                                                ((byte(2) >> 1) & 1)));
    }
    writeFixtureFile(path, bytes);
}

} // namespace ondrel::test
