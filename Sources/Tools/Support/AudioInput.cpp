#include "Tools/Support/AudioInput.hpp"

#include "Platform/AVFAudio/AVAudioConverter.hpp"
#include "Platform/AVFAudio/AVAudioFile.hpp"
#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Tools/Support/ExitStatus.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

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

// The samples of one block read: frames at most this many samples over all channels, so that no buffer is
// sized by a number in the file's header (its rate or channel count).
constexpr std::size_t kBlockSamples = std::size_t{1} << 16;

// The path itself cannot be followed (a link loop, a name too long): the reason in words.
void checkPath(const std::filesystem::path& file) {
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    if (error && error != std::errc::no_such_file_or_directory)
        throw ToolError(ExitStatus::input, file, "cannot be read: " + error.message());
    if (std::filesystem::is_directory(status))
        throw ToolError(ExitStatus::input, file, "is a folder, not audio");
}

// Reads the file block by block, checking every channel, and hands each block to `consume` (channels,
// frame count) in the processing format (float, one buffer per channel). `opened` sees the file first.
AudioFileInfo readBlocks(const std::filesystem::path& file,
                         const std::function<void(const avf::AVAudioFile&)>& opened,
                         const std::function<void(const float* const*, std::size_t, std::size_t)>& consume) {
    checkPath(file);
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
        const auto block =
            static_cast<avf::AVAudioFrameCount>(std::max<std::size_t>(1, kBlockSamples / channels));
        avf::AVAudioPCMBuffer buffer(format, block);
        if (opened) opened(audio);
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
    } catch (const avf::AVAudioSampleRateError& e) {
        char text[96];
        std::snprintf(text, sizeof text, "a sample rate of %.0f Hz (above %.0f Hz)", e.sampleRate(),
                      avf::kMaxFileSampleRate);
        throw ToolError(ExitStatus::input, file, text);
    } catch (const std::exception& e) {
        throw ToolError(ExitStatus::input, file, std::string("cannot read audio: ") + e.what());
    }
}

// Mono samples of the file's rate converted to the target rate as they come, into one array: the file's
// own samples are never held whole.
class StreamingResampler {
  public:
    StreamingResampler(double fileRate, double targetRate, std::vector<float>& out)
        : out_(out), converter_(avf::AVAudioConverter::make(monoFormat(fileRate), monoFormat(targetRate))),
          input_(monoFormat(fileRate), static_cast<avf::AVAudioFrameCount>(kBlockSamples)),
          output_(monoFormat(targetRate), static_cast<avf::AVAudioFrameCount>(kBlockSamples)) {
        if (!converter_) throw std::runtime_error("no converter between the rates");
        // The converter's best filter, as the whole-array conversion uses.
        converter_->setSampleRateConverterAlgorithm(avf::AVSampleRateConverterAlgorithm_Mastering);
        converter_->setSampleRateConverterQuality(avf::AVAudioQualityMax);
    }

    // `frames` mono samples (at most kBlockSamples).
    void push(const float* samples, std::size_t frames) {
        std::copy(samples, samples + frames, input_.floatChannelData()[0]);
        input_.setFrameLength(static_cast<avf::AVAudioFrameCount>(frames));
        pending_ = true;
        drain(false);
    }
    void finish() { drain(true); }

  private:
    static avf::AVAudioFormat monoFormat(double rate) {
        return avf::AVAudioFormat(avf::AVAudioCommonFormat::pcmFormatFloat32, rate, 1, false);
    }
    void drain(bool end) {
        const avf::AVAudioConverterInputBlock block =
            [&](avf::AVAudioPacketCount,
                avf::AVAudioConverterInputStatus& status) -> const avf::AVAudioPCMBuffer* {
            if (pending_) {
                pending_ = false;
                status = avf::AVAudioConverterInputStatus::haveData;
                return &input_;
            }
            status = end ? avf::AVAudioConverterInputStatus::endOfStream
                         : avf::AVAudioConverterInputStatus::noDataNow;
            return nullptr;
        };
        for (;;) {
            std::optional<avf::AVAudioError> error;
            const auto status = converter_->convert(output_, error, block);
            if (status == avf::AVAudioConverterOutputStatus::error)
                throw std::runtime_error(error ? error->what() : "the conversion failed");
            const float* made = output_.floatChannelData()[0];
            out_.insert(out_.end(), made, made + output_.frameLength());
            if (status == avf::AVAudioConverterOutputStatus::endOfStream ||
                status == avf::AVAudioConverterOutputStatus::inputRanDry)
                return;
            if (!end && !pending_ && output_.frameLength() < output_.frameCapacity()) return;
        }
    }

    std::vector<float>& out_;
    std::unique_ptr<avf::AVAudioConverter> converter_;
    avf::AVAudioPCMBuffer input_;
    avf::AVAudioPCMBuffer output_;
    bool pending_ = false;
};

// Reserves room for about `frames` samples, more than the resampler may make; the declared length is a
// number in the file (an estimate for some formats, or unknown), so a reservation it cannot have is skipped.
void reserveFor(std::vector<float>& out, double frames) {
    if (!(frames > 0.0)) return;
    const double wanted = frames * 1.001 + 4096.0;
    if (wanted >= static_cast<double>(out.max_size())) return;
    try {
        out.reserve(static_cast<std::size_t>(wanted));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

} // namespace

AudioFileInfo checkAudioFile(const std::filesystem::path& file) {
    return readBlocks(file, nullptr, [](const float* const*, std::size_t, std::size_t) {});
}

std::vector<float> readAudio(const std::filesystem::path& file, double sampleRate) {
    // Each block is mixed to mono and converted to the target rate as it is read, into the one array
    // returned, reserved from the declared length: the file's rate and channels never make a second copy.
    std::vector<float> out;
    std::vector<float> mono;
    std::optional<StreamingResampler> resampler;
    const auto opened = [&](const avf::AVAudioFile& audio) {
        const double rate = audio.processingFormat().sampleRate();
        const std::int64_t length = audio.length();
        if (length > 0 && length < std::numeric_limits<std::int64_t>::max())
            reserveFor(out, static_cast<double>(length) * sampleRate / rate);
        try {
            if (rate != sampleRate) resampler.emplace(rate, sampleRate, out);
        } catch (const std::exception& e) {
            throw ToolError(ExitStatus::input, file, std::string("cannot convert the audio: ") + e.what());
        }
        mono.resize(kBlockSamples);
    };
    const auto consume = [&](const float* const* data, std::size_t channels, std::size_t frames) {
        const float* block = data[0];
        if (channels > 1) {
            const float scale = 1.0f / static_cast<float>(channels);
            for (std::size_t i = 0; i < frames; ++i) {
                float sum = 0.0f;
                for (std::size_t c = 0; c < channels; ++c)
                    sum += data[c][i];
                mono[i] = sum * scale;
            }
            block = mono.data();
        }
        if (!resampler) {
            out.insert(out.end(), block, block + frames);
            return;
        }
        try {
            resampler->push(block, frames);
        } catch (const std::exception& e) {
            throw ToolError(ExitStatus::input, file, std::string("cannot convert the audio: ") + e.what());
        }
    };
    readBlocks(file, opened, consume);
    try {
        if (resampler) resampler->finish();
    } catch (const std::exception& e) {
        throw ToolError(ExitStatus::input, file, std::string("cannot convert the audio: ") + e.what());
    }
    if (out.empty()) throw noSamples(file);
    return out;
}

void checkSamples(std::span<const float> samples, double sampleRate, const std::filesystem::path& file) {
    if (samples.empty()) throw noSamples(file);
    const float* const channels[] = {samples.data()};
    checkBlock(channels, 1, samples.size(), 0, sampleRate, file);
}

} // namespace tools
