#include "Tools/Support/AudioInput.hpp"

#include "Platform/AVFAudio/AVAudioFile.hpp"
#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Solvane/Shared/AudioConverter.hpp"
#include "Tools/Support/ExitStatus.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

namespace tools {

namespace {

std::string timeText(std::int64_t frame, double sampleRate) {
    char text[48];
    std::snprintf(text, sizeof text, "%.3f s", sampleRate > 0.0 ? static_cast<double>(frame) / sampleRate : 0.0);
    return text;
}

// The index of the first sample that is not finite or too large; `count` when there is none.
std::size_t firstBad(const float* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(samples[i]) || std::fabs(samples[i]) > kMaxSampleMagnitude) return i;
    return count;
}

// Refuses a block (frames `first` onwards of the file, one buffer per channel) with a bad sample, naming the
// earliest one in any channel.
void checkBlock(const float* const* channels, std::size_t channelCount, std::size_t count, std::int64_t first,
                double sampleRate, const std::filesystem::path& file) {
    std::size_t bad = count;
    float value = 0.0f;
    for (std::size_t c = 0; c < channelCount; ++c) {
        const std::size_t at = firstBad(channels[c], std::min(bad, count));
        if (at < bad) {
            bad = at;
            value = channels[c][at];
        }
    }
    if (bad == count) return;
    const std::string at = timeText(first + static_cast<std::int64_t>(bad), sampleRate);
    if (!std::isfinite(value))
        throw ToolError(ExitStatus::input, file, "a sample that is not a finite number at " + at);
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    throw ToolError(ExitStatus::input, file, std::string("a sample of magnitude ") + text + " (above 1000) at " + at);
}

ToolError noSamples(const std::filesystem::path& file) {
    return ToolError(ExitStatus::input, file, "the file holds no audio samples");
}

// Reads the file block by block, checking every channel, and hands each block to `consume` (channels,
// frame count) in the processing format (float, one buffer per channel).
AudioFileInfo readBlocks(const std::filesystem::path& file,
                         const std::function<void(const float* const*, std::size_t, std::size_t)>& consume) {
    if (std::filesystem::is_directory(file)) throw ToolError(ExitStatus::input, file, "is a folder, not audio");
    try {
        avf::AVAudioFile audio(file);
        const avf::AVAudioFormat& format = audio.processingFormat();
        const double rate = format.sampleRate();
        if (!(rate >= kMinSampleRate)) {
            char text[64];
            std::snprintf(text, sizeof text, "a sample rate of %g Hz (below %g Hz)", rate, kMinSampleRate);
            throw ToolError(ExitStatus::input, file, text);
        }
        const std::size_t channels = format.channelCount();
        const auto block = static_cast<avf::AVAudioFrameCount>(std::max(4096.0, rate));
        avf::AVAudioPCMBuffer buffer(format, block);
        AudioFileInfo info{rate, 0};
        while (true) {
            audio.read(buffer);
            const std::size_t frames = buffer.frameLength();
            if (frames == 0) break;
            checkBlock(buffer.floatChannelData(), channels, frames, info.frames, rate, file);
            consume(buffer.floatChannelData(), channels, frames);
            info.frames += static_cast<std::int64_t>(frames);
        }
        if (info.frames == 0) throw noSamples(file);
        return info;
    } catch (const ToolError&) {
        throw;
    } catch (const std::exception& e) {
        throw ToolError(ExitStatus::input, file, std::string("cannot read audio: ") + e.what());
    }
}

} // namespace

AudioFileInfo checkAudioFile(const std::filesystem::path& file) {
    return readBlocks(file, [](const float* const*, std::size_t, std::size_t) {});
}

std::vector<float> readAudio(const std::filesystem::path& file, double sampleRate) {
    std::vector<float> mono;
    const AudioFileInfo info = readBlocks(file, [&](const float* const* data, std::size_t channels,
                                                    std::size_t frames) {
        const std::size_t at = mono.size();
        mono.insert(mono.end(), data[0], data[0] + frames);
        if (channels < 2) return;
        const float scale = 1.0f / static_cast<float>(channels);
        for (std::size_t i = 0; i < frames; ++i) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels; ++c) sum += data[c][i];
            mono[at + i] = sum * scale;
        }
    });
    try {
        std::vector<float> converted = solvane::AudioConverter(sampleRate, false).resample(mono, info.sampleRate);
        if (converted.empty()) throw noSamples(file);
        return converted;
    } catch (const ToolError&) {
        throw;
    } catch (const std::exception& e) {
        throw ToolError(ExitStatus::input, file, std::string("cannot convert the audio: ") + e.what());
    }
}

void checkSamples(std::span<const float> samples, double sampleRate, const std::filesystem::path& file) {
    if (samples.empty()) throw noSamples(file);
    const float* const channels[] = {samples.data()};
    checkBlock(channels, 1, samples.size(), 0, sampleRate, file);
}

} // namespace tools
