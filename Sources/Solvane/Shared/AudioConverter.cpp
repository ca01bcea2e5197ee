/*
 * Turns PCM audio from buffers, files, float arrays or Core Media sample buffers into float sample
 * vectors in the converter's target format. Every path ends in convertBuffer or
 * resampleWithAVAudio, which feed the platform converter through a single-use input block and
 * drain it until it reports end of stream; sources of three or more channels take linearResample
 * instead. Files are read in blocks, each folded to mono at the file's own rate, and the joined
 * samples are resampled once at the end. Failures surface as AudioConverterError, whose Kind
 * selects its message through describe.
 */
#include "Solvane/Shared/AudioConverter.hpp"

#include "Platform/AVFAudio/AVAudioConverter.hpp"
#include "Platform/AVFAudio/AVAudioFile.hpp"
#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Platform/AVFAudio/CMSampleBuffer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

namespace solvane {

namespace {

// Message for each Kind built without a payload; the final return is reached only by a value
// outside the listed enumerators.
const char* describe(AudioConverterError::Kind kind) {
    switch (kind) {
    case AudioConverterError::Kind::failedToCreateConverter: return "Failed to create audio converter";
    case AudioConverterError::Kind::failedToCreateBuffer: return "Failed to create conversion buffer";
    case AudioConverterError::Kind::sampleBufferFormatMissing:
        return "Sample buffer is missing a valid audio format description.";
    case AudioConverterError::Kind::failedToCreateSourceFormat:
        return "Failed to create a source audio format description for CMSampleBuffer.";
    case AudioConverterError::Kind::conversionFailed: return "Audio conversion failed: Unknown error";
    case AudioConverterError::Kind::sampleBufferCopyFailed: return "Failed to copy samples from CMSampleBuffer";
    }
    return "Audio conversion failed";
}

// A double the way the log lines have always shown it: shortest round-trip digits, at least one decimal.
std::string formatDouble(double value) {
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    std::string s(text, ec == std::errc() ? end : text);
    // Appends ".0" only when the text has no point, exponent, nan or inf letters: 16000.0 prints
    // as "16000" and becomes "16000.0", while 0.5 and 1e+20 stay as they are.
    if (s.find_first_of(".eninf") == std::string::npos) s += ".0";
    return s;
}

// Mono, non-interleaved 32-bit float at `rate`; a rate the platform rejects raises
// failedToCreateSourceFormat.
avf::AVAudioFormat monoFloat(double rate) {
    auto format = avf::AVAudioFormat::make(avf::AVAudioCommonFormat::pcmFormatFloat32, rate, 1, false);
    if (!format) throw AudioConverterError(AudioConverterError::Kind::failedToCreateSourceFormat);
    return *format;
}

// Rejects counts beyond AVAudioFrameCount before narrowing, so a large 64-bit count cannot wrap
// into a small buffer; a failed allocation raises the same failedToCreateBuffer.
std::unique_ptr<avf::AVAudioPCMBuffer> makeBuffer(const avf::AVAudioFormat& format, std::uint64_t frames) {
    if (frames > std::numeric_limits<avf::AVAudioFrameCount>::max())
        throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    auto buffer = avf::AVAudioPCMBuffer::make(format, static_cast<avf::AVAudioFrameCount>(frames));
    if (!buffer) throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    return buffer;
}

// Copies frameLength samples of channel 0 only; other channels are dropped, and a buffer without
// float data adds nothing.
void appendFirstChannel(const avf::AVAudioPCMBuffer& buffer, std::vector<float>& out) {
    const float* const* data = buffer.floatChannelData();
    if (data == nullptr || buffer.frameLength() == 0) return;
    out.insert(out.end(), data[0], data[0] + buffer.frameLength());
}

// Hands the source buffer to the converter exactly once, then reports the end of the stream.
avf::AVAudioConverterInputBlock onceOnly(const avf::AVAudioPCMBuffer& buffer) {
    struct State {
        std::mutex lock;
        bool used = false;
    };
    // The flag lives behind a shared pointer so every copy of the returned block sees the same
    // state; the mutex serialises the converter's calls to it.
    auto state = std::make_shared<State>();
    // The buffer is held by reference, so it must outlive every use of the block; here each block
    // and its converter are local to the call that receives the buffer.
    return [state, &buffer](avf::AVAudioPacketCount, avf::AVAudioConverterInputStatus& status) -> const avf::AVAudioPCMBuffer* {
        std::lock_guard guard(state->lock);
        if (state->used) {
            status = avf::AVAudioConverterInputStatus::endOfStream;
            return nullptr;
        }
        state->used = true;
        status = avf::AVAudioConverterInputStatus::haveData;
        return &buffer;
    };
}

} // namespace

// Private base constructor: the description becomes what(), and the optional text and status are
// kept for the accessors.
AudioConverterError::AudioConverterError(Kind kind, std::string description, std::optional<std::string> underlying,
                                         std::int32_t status)
    : SolvaneError(description), kind_(kind), underlying_(std::move(underlying)), status_(status) {}

// Payload-free kinds take their fixed message from describe and status 0.
AudioConverterError::AudioConverterError(Kind kind) : AudioConverterError(kind, describe(kind), std::nullopt, 0) {}

// With no underlying description the text ends in "Unknown error", matching describe, while the
// stored optional stays empty.
AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlyingDescription) {
    std::string text = "Audio conversion failed: " + underlyingDescription.value_or("Unknown error");
    return AudioConverterError(Kind::conversionFailed, text, std::move(underlyingDescription), 0);
}

// The status is both quoted in the message and kept for status().
AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    return AudioConverterError(Kind::sampleBufferCopyFailed,
                               "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")",
                               std::nullopt, status);
}

// A missing target falls back to a 16 kHz mono platform format.
AudioConverter::AudioConverter(std::optional<avf::AVAudioFormat> targetFormat, bool debug)
    : debug_(debug), targetFormat_(targetFormat.value_or(avf::AVAudioFormat(16000.0, 1))) {}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : debug_(debug), targetFormat_(avf::AVAudioCommonFormat::pcmFormatFloat32, sampleRate, 1, false) {}

bool AudioConverter::isTargetFormat(const avf::AVAudioFormat& format) const {
    return format.sampleRate() == targetFormat_.sampleRate() && format.channelCount() == targetFormat_.channelCount() &&
           format.commonFormat() == targetFormat_.commonFormat() && format.isInterleaved() == targetFormat_.isInterleaved();
}

// Fast path: a buffer already in the target format is copied from channel 0 without creating a
// converter.
std::vector<float> AudioConverter::resampleBuffer(const avf::AVAudioPCMBuffer& buffer) const {
    if (isTargetFormat(buffer.format())) {
        std::vector<float> out;
        appendFirstChannel(buffer, out);
        return out;
    }
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::convertBuffer(const avf::AVAudioPCMBuffer& buffer,
                                                 const avf::AVAudioFormat& format) const {
    // Three or more source channels bypass the platform converter and are averaged to mono in
    // linearResample.
    if (buffer.format().channelCount() >= 3) return linearResample(buffer, format);

    auto converter = avf::AVAudioConverter::make(buffer.format(), format);
    if (!converter) throw AudioConverterError(AudioConverterError::Kind::failedToCreateConverter);
    converter->setSampleRateConverterAlgorithm(avf::AVSampleRateConverterAlgorithm_Mastering);
    converter->setSampleRateConverterQuality(avf::AVAudioQualityMax);

    // First-pass capacity is the scaled input length rounded up: 4800 frames from 48 kHz to 16 kHz
    // give ratio 1/3 and 1600 frames.
    const double ratio = format.sampleRate() / buffer.format().sampleRate();
    const double firstCapacity = std::ceil(ratio * static_cast<double>(buffer.frameLength()));
    // Written as a negated <= so a NaN capacity (0 frames against a zero source rate makes inf *
    // 0) fails the test, as does an infinite or oversized one.
    if (!(firstCapacity <= static_cast<double>(std::numeric_limits<avf::AVAudioFrameCount>::max())))
        throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    auto output = makeBuffer(format, static_cast<std::uint64_t>(firstCapacity));

    const avf::AVAudioConverterInputBlock input = onceOnly(buffer);
    std::optional<avf::AVAudioError> error;
    std::vector<float> result;
    // Room for the first pass plus a little of what the drain passes add; the vector still grows
    // if they return more.
    result.reserve(static_cast<std::size_t>(firstCapacity) + 64);

    // The first pass consumes the whole source through the single-use block; frames the converter
    // still holds are collected by the loop below.
    auto status = converter->convert(*output, error, input);
    if (status == avf::AVAudioConverterOutputStatus::error)
        throw AudioConverterError::conversionFailed(error ? std::optional<std::string>(error->what()) : std::nullopt);
    appendFirstChannel(*output, result);

    // Drain what the resampler still holds; always at least once.
    do {
        // Each drain pass gets a fresh 4096-frame buffer; the loop ends only when the converter
        // answers endOfStream, and any error status throws with its description.
        auto drain = makeBuffer(format, 4096);
        status = converter->convert(*drain, error, input);
        if (status == avf::AVAudioConverterOutputStatus::error)
            throw AudioConverterError::conversionFailed(error ? std::optional<std::string>(error->what()) : std::nullopt);
        appendFirstChannel(*drain, result);
    } while (status != avf::AVAudioConverterOutputStatus::endOfStream);

    // Logs the output-to-input count ratio, e.g. 1600 from 4800 samples prints 0.3333333333333333;
    // an empty input skips it, avoiding a division by zero.
    if (debug_ && buffer.frameLength() > 0)
        logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength()) + " samples → " +
                      std::to_string(result.size()) + " samples, ratio: " +
                      formatDouble(static_cast<double>(result.size()) / static_cast<double>(buffer.frameLength())));
    return result;
}

std::vector<float> AudioConverter::linearResample(const avf::AVAudioPCMBuffer& buffer,
                                                  const avf::AVAudioFormat& format) const {
    const float* const* data = buffer.floatChannelData();
    if (data == nullptr) throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    const std::size_t n = buffer.frameLength();
    const std::uint32_t channels = buffer.format().channelCount();
    const std::size_t stride = buffer.stride();
    // Interleaved data lives in buffer 0 at frame * stride + channel, planar data in one buffer
    // per channel.
    auto sample = [&](std::uint32_t c, std::size_t i) {
        return buffer.format().isInterleaved() ? data[0][i * stride + c] : data[c][i];
    };

    std::vector<float> mono(n);
    // Mono is the plain average: three channels holding 0.3, 0.6 and 0.9 give 0.6.
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::size_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (std::uint32_t c = 0; c < channels; ++c) sum += sample(c, i);
        mono[i] = scale * sum;
    }
    const double sourceRate = buffer.format().sampleRate();
    const double targetRate = format.sampleRate();
    // With equal rates only the downmix applies; `format` is consulted only for its rate, so the
    // result is mono whatever channel count it names.
    if (sourceRate == targetRate) return mono;

    const double step = sourceRate / targetRate;
    // Output length is the input length divided by the step, truncated: 4800 frames from 48 kHz to
    // 16 kHz give step 3 and 1600 samples.
    const auto count = static_cast<std::size_t>(static_cast<double>(n) / step);
    std::vector<float> out(count, 0.0f);
    for (std::size_t i = 0; i < count; ++i) {
        const double position = step * static_cast<double>(i);
        const auto idx = static_cast<std::size_t>(position);
        const auto frac = static_cast<float>(position - static_cast<double>(idx));
        // Interpolates between neighbours: from 44.1 kHz to 16 kHz the step is 2.75625, so out[1]
        // = 0.24375 * mono[2] + 0.75625 * mono[3]; at the last input frame that sample is held,
        // and a position past it leaves 0.
        if (idx + 1 < n) out[i] = (1.0f - frac) * mono[idx] + mono[idx + 1] * frac;
        else if (idx < n) out[i] = mono[idx];
    }
    if (debug_)
        logger_.debug("Manual resampling: " + std::to_string(channels) + " channels → mono, " + formatDouble(sourceRate) +
                      "Hz → " + formatDouble(targetRate) + "Hz");
    return out;
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sampleRate) const {
    if (samples.empty()) return {};
    // An equal rate is returned as a copy without creating a converter.
    if (sampleRate == targetFormat_.sampleRate()) return {samples.begin(), samples.end()};
    return resampleWithAVAudio(samples, sampleRate, targetFormat_.sampleRate());
}

std::vector<float> AudioConverter::resampleWithAVAudio(std::span<const float> samples, double sourceRate,
                                                       double targetRate) const {
    // Wraps a copy of the span in a mono float buffer at the source rate so the general path can
    // take it; the output is mono float at targetRate regardless of the target format's other
    // properties.
    const avf::AVAudioFormat source = monoFloat(sourceRate);
    auto buffer = makeBuffer(source, samples.size());
    buffer->setFrameLength(static_cast<avf::AVAudioFrameCount>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    return convertBuffer(*buffer, monoFloat(targetRate));
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& url) const {
    avf::AVAudioFile file(url);
    const avf::AVAudioFormat& format = file.processingFormat();
    const double rate = format.sampleRate();
    // Blocks of a fixed number of samples: neither the rate nor the channel count in the header sizes one.
    const auto chunk =
        std::max<std::int64_t>(1, 65536 / static_cast<std::int64_t>(std::max(1u, format.channelCount())));
    std::vector<float> samples;
    // The declared length is a number in the file (or unknown: the largest count), so it only sizes the first
    // reservation up to ten minutes; a longer file grows the vector as it is read.
    samples.reserve(static_cast<std::size_t>(std::min<std::int64_t>(file.length(), static_cast<std::int64_t>(rate) * 600)));
    // Reads until the position reaches the declared length or a read yields no frames, so a file
    // shorter than its header claims still ends; the last block is sized to what remains, and a
    // stereo file reads 32768 frames per block.
    while (file.framePosition() < file.length()) {
        const std::int64_t frames = std::min(file.length() - file.framePosition(), chunk);
        auto buffer = makeBuffer(format, static_cast<std::uint64_t>(frames));
        file.read(*buffer);
        if (buffer->frameLength() == 0) break;
        // Each block is folded to mono at the file's own rate; resampling waits until all blocks
        // are joined, so the converter sees one continuous signal.
        const std::vector<float> mono = extractMonoFloat32(*buffer);
        samples.insert(samples.end(), mono.begin(), mono.end());
    }
    if (samples.empty()) return {};
    // An empty read gives an empty vector, and a file already at the target rate is returned
    // without conversion.
    if (rate == targetFormat_.sampleRate()) return samples;
    return resampleWithAVAudio(samples, rate, targetFormat_.sampleRate());
}

std::vector<float> AudioConverter::resampleAudioFileAtPath(const std::string& path) const {
    return resampleAudioFile(std::filesystem::path(path));
}

std::vector<float> AudioConverter::extractMonoFloat32(const avf::AVAudioPCMBuffer& buffer) const {
    std::vector<float> out;
    // An empty buffer returns at once, before any converter is made.
    if (buffer.frameLength() == 0) return out;
    const avf::AVAudioFormat& format = buffer.format();
    if (format.channelCount() == 1 && format.commonFormat() == avf::AVAudioCommonFormat::pcmFormatFloat32 &&
        !format.isInterleaved()) {
        appendFirstChannel(buffer, out);
        return out;
    }
    // Any other layout is converted to mono float at the same rate, so the frame count is
    // unchanged and the source capacity is enough for the output; one pass is made with no drain.
    const avf::AVAudioFormat mono = monoFloat(format.sampleRate());
    auto converter = avf::AVAudioConverter::make(format, mono);
    if (!converter) throw AudioConverterError(AudioConverterError::Kind::failedToCreateConverter);
    auto output = makeBuffer(mono, buffer.frameCapacity());
    std::optional<avf::AVAudioError> error;
    if (converter->convert(*output, error, onceOnly(buffer)) == avf::AVAudioConverterOutputStatus::error)
        throw AudioConverterError::conversionFailed(error ? std::optional<std::string>(error->what()) : std::nullopt);
    appendFirstChannel(*output, out);
    return out;
}

std::vector<float> AudioConverter::resampleSampleBuffer(const avf::CMSampleBuffer& sampleBuffer) const {
    auto buffer = extractAVAudioPCMBuffer(sampleBuffer);
    // No fast path here: a sample buffer already in the target format is still copied and run
    // through the converter.
    return convertBuffer(*buffer, targetFormat_);
}

std::unique_ptr<avf::AVAudioPCMBuffer> AudioConverter::extractAVAudioPCMBuffer(const avf::CMSampleBuffer& sampleBuffer) const {
    const avf::CMAudioFormatDescription* description = sampleBuffer.formatDescription();
    if (description == nullptr || description->streamBasicDescription() == nullptr)
        throw AudioConverterError(AudioConverterError::Kind::sampleBufferFormatMissing);
    const auto format = avf::AVAudioFormat::make(*description->streamBasicDescription());
    if (!format) throw AudioConverterError(AudioConverterError::Kind::failedToCreateSourceFormat);
    const std::int64_t n = sampleBuffer.numSamples();
    // copyPCMData takes a 32-bit count, so larger sample counts are refused before any buffer is
    // allocated.
    if (n > std::numeric_limits<std::int32_t>::max())
        throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    auto buffer = makeBuffer(*format, static_cast<std::uint64_t>(n));
    // Frame length is set before the copy so the buffer reports n frames; with n of 0 nothing is
    // copied and an empty buffer is returned.
    buffer->setFrameLength(static_cast<avf::AVAudioFrameCount>(n));
    if (n > 0) {
        const avf::OSStatus status = sampleBuffer.copyPCMData(0, static_cast<std::int32_t>(n), *buffer);
        if (status != avf::noErr) throw AudioConverterError::sampleBufferCopyFailed(status);
    }
    return buffer;
}

} // namespace solvane
