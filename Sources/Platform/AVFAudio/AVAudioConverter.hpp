// Sample-rate, channel and sample-format converter between two PCM formats, on libsoxr.
//
// Call pattern: convert() fills the output buffer (up to its capacity) and asks the input block for
// source buffers whenever it needs more. The block answers haveData with a buffer in the input format,
// noDataNow (convert() returns what it has: haveData, or inputRanDry when it produced nothing) or
// endOfStream (the resampler is flushed; once everything is out, convert() returns endOfStream and
// keeps doing so until reset()). State is kept between calls of one converter, so a stream fed slice by
// slice comes out continuous. A returned input buffer is copied at once; it only has to live until the
// block's next call.
//
// Channels: equal counts map one to one; N to 1 averages the channels; 1 to N copies the channel;
// other combinations are refused by make(). The output is time-aligned with the input (no priming
// delay) and a stream of n frames yields about n * outputRate / inputRate frames in total.
// Quality: the mastering algorithm at quality 127 resamples with SoX's very-high-quality filter,
// everything else with its high-quality filter. One converter is used by one thread at a time.
#pragma once

#include "Platform/AVFAudio/AVAudioFormat.hpp"
#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace avf {

enum class AVAudioConverterInputStatus { haveData = 0, noDataNow = 1, endOfStream = 2 };
enum class AVAudioConverterOutputStatus { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

using AVAudioConverterInputBlock =
    std::function<const AVAudioPCMBuffer*(AVAudioPacketCount inNumberOfPackets, AVAudioConverterInputStatus& outStatus)>;

inline constexpr const char* AVSampleRateConverterAlgorithm_Normal = "norm";
inline constexpr const char* AVSampleRateConverterAlgorithm_Mastering = "bats";
inline constexpr const char* AVSampleRateConverterAlgorithm_MinimumPhase = "minp";

enum AVAudioQuality : int {
    AVAudioQualityMin = 0,
    AVAudioQualityLow = 0x20,
    AVAudioQualityMedium = 0x40,
    AVAudioQualityHigh = 0x60,
    AVAudioQualityMax = 0x7F,
};

class AVAudioConverter {
public:
    // No converter for channel counts it cannot map.
    static std::unique_ptr<AVAudioConverter> make(const AVAudioFormat& from, const AVAudioFormat& to);
    ~AVAudioConverter();
    AVAudioConverter(const AVAudioConverter&) = delete;
    AVAudioConverter& operator=(const AVAudioConverter&) = delete;

    const AVAudioFormat& inputFormat() const { return inputFormat_; }
    const AVAudioFormat& outputFormat() const { return outputFormat_; }

    // Read when the first conversion starts (and again after reset()).
    const std::string& sampleRateConverterAlgorithm() const { return algorithm_; }
    void setSampleRateConverterAlgorithm(std::string algorithm) { algorithm_ = std::move(algorithm); }
    int sampleRateConverterQuality() const { return quality_; }
    void setSampleRateConverterQuality(int quality) { quality_ = quality; }

    // Sets outputBuffer's frameLength to the frames written. On the error status, outError holds why
    // (an output buffer of another format, an input buffer of another format, a resampler failure).
    AVAudioConverterOutputStatus convert(AVAudioPCMBuffer& outputBuffer, std::optional<AVAudioError>& outError,
                                         const AVAudioConverterInputBlock& inputBlock);

    // Forgets buffered input and resampler state: the next conversion starts a new stream.
    void reset();

private:
    AVAudioConverter(const AVAudioFormat& from, const AVAudioFormat& to);
    bool resamples() const { return inputFormat_.sampleRate() != outputFormat_.sampleRate(); }
    void appendInput(const AVAudioPCMBuffer& buffer);
    void writeOutput(AVAudioPCMBuffer& out, AVAudioFrameCount at, const float* interleaved, std::size_t frames);
    std::optional<AVAudioError> ensureResampler();

    AVAudioFormat inputFormat_;
    AVAudioFormat outputFormat_;
    std::string algorithm_ = AVSampleRateConverterAlgorithm_Normal;
    int quality_ = AVAudioQualityHigh;
    std::uint32_t workChannels_; // channels between mixing and output (the output's count)

    void* soxr_ = nullptr;
    std::vector<float> pending_; // interleaved workChannels_ input frames not yet consumed
    std::size_t pendingOffset_ = 0; // frames of pending_ already consumed
    std::vector<float> scratch_; // interleaved resampler output
    bool inputEnded_ = false;
    bool finished_ = false;
};

} // namespace avf
