// Reading audio files: WAV, AIFF, FLAC, Ogg Vorbis/Opus and the other formats libsndfile knows, and MPEG
// audio (MP3) on libmpg123 itself. An MPEG stream is read to the last frame its decoder finds, past tags or
// junk before the first frame and on through files joined end to end; libsndfile would stop at the length
// the first part declares (or an estimate from the first frame's bit rate), and its decoder prints warnings
// on standard error. Samples are delivered in the processing format: 32-bit float, not interleaved, at the
// file's rate and channel count. One file object is used by one thread at a time.
#pragma once

#include "Platform/AVFAudio/AVAudioFormat.hpp"
#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace avf {

// The highest sample rate a file may declare: the highest that audio is recorded at. Buffers and resamplers
// are sized by the rate, so a header claiming more is refused when the file is opened.
inline constexpr double kMaxFileSampleRate = 768000.0;

// A file declaring a sample rate above kMaxFileSampleRate.
class AVAudioSampleRateError : public AVAudioError {
  public:
    AVAudioSampleRateError(const std::filesystem::path& url, double rate);
    double sampleRate() const { return rate_; }

  private:
    double rate_;
};

class AVAudioFile {
public:
    // Opens for reading; throws AVAudioError when the file cannot be opened or decoded.
    explicit AVAudioFile(const std::filesystem::path& url);
    ~AVAudioFile();
    AVAudioFile(const AVAudioFile&) = delete;
    AVAudioFile& operator=(const AVAudioFile&) = delete;

    const std::filesystem::path& url() const { return url_; }
    // The samples as stored (otherFormat for compressed encodings).
    const AVAudioFormat& fileFormat() const { return fileFormat_; }
    const AVAudioFormat& processingFormat() const { return processingFormat_; }
    // Length in frames (for an Ogg stream cut short, which declares none, the largest count; for MPEG, the
    // frames its decoder finds).
    AVAudioFramePosition length() const { return length_; }
    // Next frame read() delivers. Setting it seeks; throws AVAudioError when the file cannot seek there.
    AVAudioFramePosition framePosition() const { return position_; }
    void setFramePosition(AVAudioFramePosition position);

    // Reads up to the buffer's capacity (or `frames`) from framePosition() into a buffer of the processing
    // format; sets its frameLength to the frames read, 0 at the end. Throws AVAudioError on a buffer of
    // another format or a read failure, which includes a file whose decoder ends before the length its
    // format declares exactly (a damaged FLAC or Ogg file, or an MP3 with fewer frames than its Xing/Info
    // header counts).
    void read(AVAudioPCMBuffer& buffer);
    void read(AVAudioPCMBuffer& buffer, AVAudioFrameCount frames);

private:
    std::filesystem::path url_;
    void* file_ = nullptr; // libsndfile's
    void* mpeg_ = nullptr; // or libmpg123's
    AVAudioFormat fileFormat_;
    AVAudioFormat processingFormat_;
    AVAudioFramePosition length_ = 0;
    AVAudioFramePosition position_ = 0;
    bool exactLength_ = false;
    std::vector<float> interleaved_;

    std::string shortfall_; // an MPEG stream with fewer frames than it declares: how much is there

    bool openMpeg();
    std::int64_t readMpeg(float* interleaved, AVAudioFrameCount frames);
};

} // namespace avf
