// Converts audio in any PCM format (buffers, files, sample arrays at a known rate, Core Media sample
// buffers) into plain arrays of 32-bit float samples in one target format, by default 16 kHz mono.
// Sources of one or two channels go through the platform converter at its best quality; three or
// more channels are averaged and linearly interpolated here. Immutable after construction: any thread
// may call any operation; calls share nothing.
#pragma once

#include "Platform/AVFAudio/AVAudioFormat.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/SolvaneError.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace avf {
class AVAudioPCMBuffer;
class CMSampleBuffer;
} // namespace avf

namespace solvane {

class AudioConverterError : public SolvaneError {
public:
    enum class Kind {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };

    // conversionFailed with the underlying error's description, or none.
    static AudioConverterError conversionFailed(std::optional<std::string> underlyingDescription);
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    explicit AudioConverterError(Kind kind); // the cases without payload

    Kind kind() const { return kind_; }
    const std::optional<std::string>& underlyingDescription() const { return underlying_; }
    std::int32_t status() const { return status_; }
    // Same text as what().
    std::string errorDescription() const { return what(); }

private:
    AudioConverterError(Kind kind, std::string description, std::optional<std::string> underlying, std::int32_t status);
    Kind kind_;
    std::optional<std::string> underlying_;
    std::int32_t status_ = 0;
};

class AudioConverter {
public:
    // Without a target format: 32-bit float, 16,000 Hz, 1 channel, not interleaved.
    explicit AudioConverter(std::optional<avf::AVAudioFormat> targetFormat = std::nullopt, bool debug = false);
    // 32-bit float, `sampleRate`, 1 channel, not interleaved. Throws std::invalid_argument for a rate
    // that makes no format (not finite, or not above 0).
    AudioConverter(double sampleRate, bool debug);

    const avf::AVAudioFormat& targetFormat() const { return targetFormat_; }
    bool debug() const { return debug_; }

    // The buffer's samples in the target format; a buffer already in it is copied from its first channel.
    std::vector<float> resampleBuffer(const avf::AVAudioPCMBuffer& buffer) const;
    // Mono samples at `sampleRate` to the target rate; an empty input or an equal rate is returned as is.
    std::vector<float> resample(std::span<const float> samples, double sampleRate) const;
    // The whole file as mono float samples at the target rate. Errors of opening or reading the file
    // (avf::AVAudioError) pass through unchanged.
    std::vector<float> resampleAudioFile(const std::filesystem::path& url) const;
    std::vector<float> resampleAudioFileAtPath(const std::string& path) const;
    // Always takes the conversion path, also for a sample buffer already in the target format.
    std::vector<float> resampleSampleBuffer(const avf::CMSampleBuffer& sampleBuffer) const;
    // A new PCM buffer in the sample buffer's own format holding a copy of its samples.
    std::unique_ptr<avf::AVAudioPCMBuffer> extractAVAudioPCMBuffer(const avf::CMSampleBuffer& sampleBuffer) const;

    // The general conversion path: the buffer's first output channel in `format` (three or more source
    // channels are averaged and interpolated, and the result is mono whatever `format` says).
    std::vector<float> convertBuffer(const avf::AVAudioPCMBuffer& buffer, const avf::AVAudioFormat& format) const;
    // Mono samples from one rate to another through the platform converter.
    std::vector<float> resampleWithAVAudio(std::span<const float> samples, double sourceRate, double targetRate) const;

private:
    bool isTargetFormat(const avf::AVAudioFormat& format) const;
    std::vector<float> linearResample(const avf::AVAudioPCMBuffer& buffer, const avf::AVAudioFormat& format) const;
    std::vector<float> extractMonoFloat32(const avf::AVAudioPCMBuffer& buffer) const;

    AppLogger logger_{"AudioConverter"};
    bool debug_;
    avf::AVAudioFormat targetFormat_;
};

} // namespace solvane
