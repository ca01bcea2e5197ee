#include "Platform/AVFAudio/AVAudioFile.hpp"

#include <mpg123.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace avf {

namespace {

constexpr OSStatus kFileOpenFailed = 1954115647;  // 'typ?' unsupported or unreadable file
constexpr OSStatus kFileReadFailed = -39;         // eofErr-like read failure
constexpr OSStatus kBadBuffer = -50;

AVAudioCommonFormat storedFormat(int sfFormat) {
    switch (sfFormat & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: return AVAudioCommonFormat::pcmFormatInt16;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32: return AVAudioCommonFormat::pcmFormatInt32;
    case SF_FORMAT_FLOAT: return AVAudioCommonFormat::pcmFormatFloat32;
    case SF_FORMAT_DOUBLE: return AVAudioCommonFormat::pcmFormatFloat64;
    default: return AVAudioCommonFormat::otherFormat;
    }
}

AVAudioFormat openedFormat(const std::filesystem::path& url, AVAudioCommonFormat common, const SF_INFO& info,
                           bool interleaved) {
    auto format = AVAudioFormat::make(common, static_cast<double>(info.samplerate),
                                      static_cast<AVAudioChannelCount>(std::max(info.channels, 0)), interleaved);
    if (!format)
        throw AVAudioError(kFileOpenFailed, "Unsupported audio file " + url.string() + ": " +
                                                std::to_string(info.channels) + " channels at " +
                                                std::to_string(info.samplerate) + " Hz");
    return *format;
}

// Whether an MP3's first frame is a Xing/Info header that carries the stream's frame count. Without one the
// decoder's length is an estimate from the file size.
bool mp3DeclaresFrameCount(const std::filesystem::path& url) {
    std::ifstream in(url, std::ios::binary);
    unsigned char head[10] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
    std::streamoff frame = 0;
    if (std::memcmp(head, "ID3", 3) == 0) {
        const auto size = (std::streamoff{head[6] & 0x7f} << 21) | (std::streamoff{head[7] & 0x7f} << 14) |
                          (std::streamoff{head[8] & 0x7f} << 7) | std::streamoff{head[9] & 0x7f};
        frame = 10 + size + ((head[5] & 0x10) != 0 ? 10 : 0);
    }
    unsigned char bytes[4 + 32 + 8] = {};
    if (!in.seekg(frame) || !in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return false;
    const bool sync = bytes[0] == 0xff && (bytes[1] & 0xe0) == 0xe0;
    const bool layer3 = ((bytes[1] >> 1) & 3) == 1;
    if (!sync || !layer3) return false;
    const bool mpeg1 = ((bytes[1] >> 3) & 3) == 3;
    const bool mono = ((bytes[3] >> 6) & 3) == 3;
    const unsigned char* tag = bytes + 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    if (std::memcmp(tag, "Xing", 4) != 0 && std::memcmp(tag, "Info", 4) != 0) return false;
    return (tag[7] & 1) != 0; // flags, big-endian: bit 0 = frame count present
}

// Whether libsndfile's decoder ends where the file's frames end. Its MPEG length without a frame count header
// is an estimate from the first frame's bit rate, and it reads no further: such a file is decoded here.
bool libsndfileReadsToTheEnd(const std::filesystem::path& url, const SF_INFO& info) {
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG) return true;
    return (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_MPEG_LAYER_III && mp3DeclaresFrameCount(url);
}

std::string mpegError(mpg123_handle* handle, int status) {
    return status == MPG123_ERR && handle != nullptr ? mpg123_strerror(handle)
                                                     : mpg123_plain_strerror(status);
}

// Whether the decoder delivers exactly the frames the file declares, so that fewer means a damaged file.
// Measured on libsndfile's decoders: true of FLAC, Ogg Vorbis and Opus, and of MP3 with a frame count header;
// other MP3s declare an estimate, and PCM files declare what their data holds.
bool declaresExactLength(const std::filesystem::path& url, const SF_INFO& info) {
    if (info.frames <= 0 || info.frames == SF_COUNT_MAX) return false; // unknown, e.g. an Ogg stream cut short
    const int sub = info.format & SF_FORMAT_SUBMASK;
    switch (info.format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_FLAC: return true;
    case SF_FORMAT_OGG: return sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS;
    case SF_FORMAT_MPEG: return sub == SF_FORMAT_MPEG_LAYER_III && mp3DeclaresFrameCount(url);
    default: return false;
    }
}

std::string seconds(sf_count_t frames, int rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(frames) / rate);
    return text;
}

std::string hertz(double rate) {
    char text[48];
    std::snprintf(text, sizeof text, "%.0f Hz", rate);
    return text;
}

} // namespace

AVAudioSampleRateError::AVAudioSampleRateError(const std::filesystem::path& url, double rate)
    : AVAudioError(kFileOpenFailed, "Unsupported audio file " + url.string() + ": a sample rate of " +
                                        hertz(rate) + " (above " + hertz(kMaxFileSampleRate) + ")"),
      rate_(rate) {}

AVAudioFile::AVAudioFile(const std::filesystem::path& url)
    : url_(url), fileFormat_(44100.0, 1), processingFormat_(44100.0, 1) {
    SF_INFO info{};
    SNDFILE* file = sf_open(url.c_str(), SFM_READ, &info);
    if (file == nullptr)
        throw AVAudioError(kFileOpenFailed, "Cannot open audio file " + url.string() + ": " + sf_strerror(nullptr));
    if (!libsndfileReadsToTheEnd(url, info)) {
        sf_close(file);
        openMpeg();
        return;
    }
    try {
        if (static_cast<double>(info.samplerate) > kMaxFileSampleRate)
            throw AVAudioSampleRateError(url, info.samplerate);
        fileFormat_ = openedFormat(url, storedFormat(info.format), info, true);
        processingFormat_ = openedFormat(url, AVAudioCommonFormat::pcmFormatFloat32, info, false);
    } catch (...) {
        sf_close(file);
        throw;
    }
    // Integer samples are read as floats in [-1, 1), the way a float processing format carries them.
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    file_ = file;
    length_ = std::max<sf_count_t>(info.frames, 0);
    exactLength_ = declaresExactLength(url, info);
}

// The whole stream is scanned first, so its length is the count of its frames, not an estimate. The file is
// not refused for ending before any declared length: it declares none.
void AVAudioFile::openMpeg() {
    int status = MPG123_OK;
    mpg123_handle* handle = mpg123_new(nullptr, &status);
    if (handle == nullptr)
        throw AVAudioError(kFileOpenFailed,
                           "Cannot open audio file " + url_.string() + ": " + mpegError(nullptr, status));
    const auto fail = [&](int code) {
        const std::string reason = mpegError(handle, code);
        mpg123_delete(handle);
        throw AVAudioError(kFileOpenFailed, "Cannot open audio file " + url_.string() + ": " + reason);
    };
    // 32-bit float samples in [-1, 1], whatever the stream's rate and channels.
    if ((status = mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_FORCE_FLOAT,
                               0.0)) != MPG123_OK)
        fail(status);
    if ((status = mpg123_open(handle, url_.c_str())) != MPG123_OK) fail(status);
    if ((status = mpg123_scan(handle)) != MPG123_OK) fail(status);
    long rate = 0;
    int channels = 0, encoding = 0;
    if ((status = mpg123_getformat(handle, &rate, &channels, &encoding)) != MPG123_OK) fail(status);
    if (encoding != MPG123_ENC_FLOAT_32) fail(MPG123_BAD_OUTFORMAT);
    const off_t length = mpg123_length(handle);
    try {
        if (static_cast<double>(rate) > kMaxFileSampleRate)
            throw AVAudioSampleRateError(url_, static_cast<double>(rate));
        SF_INFO info{};
        info.samplerate = static_cast<int>(rate);
        info.channels = channels;
        fileFormat_ = openedFormat(url_, AVAudioCommonFormat::otherFormat, info, true);
        processingFormat_ = openedFormat(url_, AVAudioCommonFormat::pcmFormatFloat32, info, false);
    } catch (...) {
        mpg123_delete(handle);
        throw;
    }
    mpeg_ = handle;
    length_ = std::max<AVAudioFramePosition>(length, 0);
}

std::int64_t AVAudioFile::readMpeg(float* interleaved, AVAudioFrameCount frames) {
    auto* handle = static_cast<mpg123_handle*>(mpeg_);
    const std::size_t channels = processingFormat_.channelCount();
    const std::size_t frameBytes = channels * sizeof(float);
    std::size_t bytes = 0;
    while (bytes < frames * frameBytes) {
        std::size_t done = 0;
        const int status = mpg123_read(handle, reinterpret_cast<unsigned char*>(interleaved) + bytes,
                                       frames * frameBytes - bytes, &done);
        bytes += done;
        if (status == MPG123_DONE) break;
        if (status == MPG123_NEW_FORMAT) {
            long rate = 0;
            int count = 0, encoding = 0;
            mpg123_getformat(handle, &rate, &count, &encoding);
            if (static_cast<double>(rate) != processingFormat_.sampleRate() ||
                static_cast<std::size_t>(count) != channels || encoding != MPG123_ENC_FLOAT_32)
                throw AVAudioError(kFileReadFailed, "Cannot read audio file " + url_.string() +
                                                        ": the stream changes its rate or channels");
            continue;
        }
        if (status != MPG123_OK)
            throw AVAudioError(kFileReadFailed,
                               "Cannot read audio file " + url_.string() + ": " + mpegError(handle, status));
    }
    return static_cast<std::int64_t>(bytes / frameBytes);
}

AVAudioFile::~AVAudioFile() {
    if (file_ != nullptr) sf_close(static_cast<SNDFILE*>(file_));
    if (mpeg_ != nullptr) mpg123_delete(static_cast<mpg123_handle*>(mpeg_));
}

void AVAudioFile::setFramePosition(AVAudioFramePosition position) {
    const std::int64_t at = mpeg_ != nullptr
                                ? mpg123_seek(static_cast<mpg123_handle*>(mpeg_), position, SEEK_SET)
                                : sf_seek(static_cast<SNDFILE*>(file_), position, SEEK_SET);
    if (at < 0)
        throw AVAudioError(kFileReadFailed, "Cannot seek to frame " + std::to_string(position) + " in " + url_.string());
    position_ = at;
}

void AVAudioFile::read(AVAudioPCMBuffer& buffer) { read(buffer, buffer.frameCapacity()); }

void AVAudioFile::read(AVAudioPCMBuffer& buffer, AVAudioFrameCount frames) {
    if (buffer.format() != processingFormat_)
        throw AVAudioError(kBadBuffer, "Buffer format " + buffer.format().description() +
                                           " does not match the processing format " + processingFormat_.description());
    frames = std::min(frames, buffer.frameCapacity());
    const std::size_t channels = processingFormat_.channelCount();
    auto* file = static_cast<SNDFILE*>(file_);
    float* const* out = buffer.floatChannelData();
    sf_count_t got = 0;
    if (mpeg_ != nullptr) {
        try {
            if (channels == 1) {
                got = readMpeg(out[0], frames);
            } else {
                interleaved_.resize(static_cast<std::size_t>(frames) * channels);
                got = readMpeg(interleaved_.data(), frames);
                for (std::size_t c = 0; c < channels; ++c)
                    for (sf_count_t i = 0; i < got; ++i)
                        out[c][i] = interleaved_[static_cast<std::size_t>(i) * channels + c];
            }
        } catch (...) {
            buffer.setFrameLength(0);
            throw;
        }
        buffer.setFrameLength(static_cast<AVAudioFrameCount>(got));
        position_ += got;
        return;
    }
    if (channels == 1) {
        got = sf_readf_float(file, out[0], frames);
    } else {
        interleaved_.resize(static_cast<std::size_t>(frames) * channels);
        got = sf_readf_float(file, interleaved_.data(), frames);
        for (std::size_t c = 0; c < channels; ++c)
            for (sf_count_t i = 0; i < got; ++i) out[c][i] = interleaved_[static_cast<std::size_t>(i) * channels + c];
    }
    if (got < static_cast<sf_count_t>(frames) && sf_error(file) != SF_ERR_NO_ERROR) {
        buffer.setFrameLength(0);
        throw AVAudioError(kFileReadFailed, "Cannot read audio file " + url_.string() + ": " + sf_strerror(file));
    }
    got = std::max<sf_count_t>(got, 0);
    if (got == 0 && frames > 0 && exactLength_ && position_ < length_) {
        buffer.setFrameLength(0);
        const int rate = static_cast<int>(processingFormat_.sampleRate());
        throw AVAudioError(kFileReadFailed, "Cannot read audio file " + url_.string() + ": decoded " +
                                                seconds(position_, rate) + " of the " + seconds(length_, rate) +
                                                " it declares");
    }
    buffer.setFrameLength(static_cast<AVAudioFrameCount>(got));
    position_ += got;
}

} // namespace avf
