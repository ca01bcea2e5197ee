// Reading audio files on libsndfile: WAV, AIFF, FLAC, Ogg Vorbis/Opus, MP3 and the other formats it
// knows. An MPEG file without a Xing/Info frame count is decoded by libmpg123 itself, to the end of its
// frames: libsndfile's length for it is an estimate from the first frame's bit rate, and it stops reading
// there. Samples are delivered in the processing format: 32-bit float, not interleaved, at the file's rate
// and channel count. One file object is used by one thread at a time.
#pragma once

#include "Platform/AVFAudio/AVAudioFormat.hpp"
#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"

#include <cstdint>
#include <filesystem>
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
    // Length in frames (for an Ogg stream cut short, which declares none, the largest count).
    AVAudioFramePosition length() const { return length_; }
    // Next frame read() delivers. Setting it seeks; throws AVAudioError when the file cannot seek there.
    AVAudioFramePosition framePosition() const { return position_; }
    void setFramePosition(AVAudioFramePosition position);

    // Reads up to the buffer's capacity (or `frames`) from framePosition() into a buffer of the processing
    // format; sets its frameLength to the frames read, 0 at the end. Throws AVAudioError on a buffer of
    // another format or a read failure, which includes a file whose decoder ends before the length its
    // format declares exactly (a damaged FLAC, Ogg or MP3 with a frame count header).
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

    void openMpeg();
    std::int64_t readMpeg(float* interleaved, AVAudioFrameCount frames);
};

} // namespace avf
