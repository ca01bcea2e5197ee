#include "Platform/AVFAudio/AVAudioFile.hpp"

#include <mpg123.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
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

// Whether the file starts, after any ID3v2 tags, with the signature of a container libsndfile reads by its
// header (WAV, AIFF, FLAC, Ogg, ...). Any other file is offered to libmpg123 first: it finds an MPEG stream's
// first frame past tags, padding and junk, where libsndfile would give the file to a decoder of its own that
// prints its warnings on standard error.
bool startsWithContainer(const std::filesystem::path& url) {
    static constexpr const char* kSignatures[] = {"RIFF", "RIFX", "RF64", "BW64", "riff", "FORM", "fLaC",
                                                  "OggS", ".snd", "dns.", "caff", "NIST", "Crea", "2BIT"};
    std::ifstream in(url, std::ios::binary);
    std::streamoff at = 0;
    for (int tags = 0; tags < 64; ++tags) {
        unsigned char head[10] = {};
        if (!in.seekg(at)) return false;
        in.read(reinterpret_cast<char*>(head), sizeof head);
        if (in.gcount() < 4) return false;
        if (in.gcount() == sizeof head && std::memcmp(head, "ID3", 3) == 0) {
            at += 10 + ((std::streamoff{head[6] & 0x7f} << 21) | (std::streamoff{head[7] & 0x7f} << 14) |
                        (std::streamoff{head[8] & 0x7f} << 7) | std::streamoff{head[9] & 0x7f}) +
                  ((head[5] & 0x10) != 0 ? 10 : 0);
            in.clear();
            continue;
        }
        return std::any_of(std::begin(kSignatures), std::end(kSignatures),
                           [&](const char* signature) { return std::memcmp(head, signature, 4) == 0; });
    }
    return false;
}

struct MpegHandleDelete {
    void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
};
using MpegHandle = std::unique_ptr<mpg123_handle, MpegHandleDelete>;

// A decoder that prints nothing of its own (errors are reported through its return codes).
MpegHandle newMpegHandle(long flags, int& status) {
    MpegHandle handle(mpg123_new(nullptr, &status));
    if (handle && (status = mpg123_param(handle.get(), MPG123_ADD_FLAGS, MPG123_QUIET | flags, 0.0)) != MPG123_OK)
        handle.reset();
    return handle;
}

// The frame count of the Xing/Info header in the stream's first frame, found where the decoder finds that
// frame (past ID3v2 tags, padding or junk); nullopt when the first frame carries none.
std::optional<std::int64_t> mpegDeclaredFrames(const std::filesystem::path& url) {
    int status = MPG123_OK;
    // The header frame delivered as a frame of its own rather than read and skipped by the decoder.
    const MpegHandle handle = newMpegHandle(MPG123_IGNORE_INFOFRAME, status);
    if (!handle || mpg123_open(handle.get(), url.c_str()) != MPG123_OK) return std::nullopt;
    status = mpg123_framebyframe_next(handle.get());
    if (status != MPG123_OK && status != MPG123_NEW_FORMAT) return std::nullopt;
    unsigned long header = 0;
    unsigned char* body = nullptr;
    std::size_t bytes = 0;
    if (mpg123_framedata(handle.get(), &header, &body, &bytes) != MPG123_OK || body == nullptr) return std::nullopt;
    const bool layer3 = ((header >> 17) & 3) == 1;
    if (!layer3) return std::nullopt;
    const bool mpeg1 = ((header >> 19) & 3) == 3;
    const bool mono = ((header >> 6) & 3) == 3;
    const bool crc = ((header >> 16) & 1) == 0;
    const std::size_t at = (crc ? 2 : 0) + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    if (bytes < at + 12) return std::nullopt;
    const unsigned char* tag = body + at;
    if (std::memcmp(tag, "Xing", 4) != 0 && std::memcmp(tag, "Info", 4) != 0) return std::nullopt;
    if ((tag[7] & 1) == 0) return std::nullopt; // flags, big-endian: bit 0 = frame count present
    return (std::int64_t{tag[8]} << 24) | (std::int64_t{tag[9]} << 16) | (std::int64_t{tag[10]} << 8) |
           std::int64_t{tag[11]};
}

std::string mpegError(mpg123_handle* handle, int status) {
    return status == MPG123_ERR && handle != nullptr ? mpg123_strerror(handle)
                                                     : mpg123_plain_strerror(status);
}

// Whether libsndfile's decoder delivers exactly the frames the file declares, so that fewer means a damaged
// file: true of FLAC, Ogg Vorbis and Opus; PCM files declare what their data holds.
bool declaresExactLength(const SF_INFO& info) {
    if (info.frames <= 0 || info.frames == SF_COUNT_MAX) return false; // unknown, e.g. an Ogg stream cut short
    const int sub = info.format & SF_FORMAT_SUBMASK;
    switch (info.format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_FLAC: return true;
    case SF_FORMAT_OGG: return sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS;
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
    if (!startsWithContainer(url) && openMpeg()) return;
    SF_INFO info{};
    SNDFILE* file = sf_open(url.c_str(), SFM_READ, &info);
    if (file == nullptr)
        throw AVAudioError(kFileOpenFailed, "Cannot open audio file " + url.string() + ": " + sf_strerror(nullptr));
    try {
        // libsndfile takes a file for MPEG by its name as well; libmpg123 found no frame in it.
        if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG)
            throw AVAudioError(kFileOpenFailed,
                               "Cannot open audio file " + url.string() + ": no MPEG audio frame found");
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
    exactLength_ = declaresExactLength(info);
}

// The whole stream is scanned first, so its length is the count of the frames the decoder finds, not an
// estimate, and reading goes on to the last of them: files joined end to end are read whole, each part
// after the first one's declared end. A stream with fewer frames than its Xing/Info header declares is cut
// short: its frames are read, and then the read fails.
bool AVAudioFile::openMpeg() {
    int status = MPG123_OK;
    // 32-bit float samples in [-1, 1], whatever the stream's rate and channels.
    MpegHandle handle = newMpegHandle(MPG123_GAPLESS | MPG123_FORCE_FLOAT, status);
    if (!handle)
        throw AVAudioError(kFileOpenFailed,
                           "Cannot open audio file " + url_.string() + ": " + mpegError(nullptr, status));
    long rate = 0;
    int channels = 0, encoding = 0;
    // No MPEG frame where the decoder looks: not an MPEG file, which libsndfile then reads or refuses.
    if (mpg123_open(handle.get(), url_.c_str()) != MPG123_OK ||
        mpg123_getformat(handle.get(), &rate, &channels, &encoding) != MPG123_OK)
        return false;
    const auto fail = [&](int code) {
        throw AVAudioError(kFileOpenFailed, "Cannot open audio file " + url_.string() + ": " +
                                                mpegError(handle.get(), code));
    };
    if (encoding != MPG123_ENC_FLOAT_32) fail(MPG123_BAD_OUTFORMAT);
    const std::optional<std::int64_t> declaredFrames = mpegDeclaredFrames(url_);
    const off_t declaredLength = mpg123_length(handle.get()); // from that header's count, before the scan
    const int frameSamples = mpg123_spf(handle.get());
    if ((status = mpg123_scan(handle.get())) != MPG123_OK) fail(status);
    const off_t frames = mpg123_framelength(handle.get());
    const off_t length = mpg123_length(handle.get());
    if (static_cast<double>(rate) > kMaxFileSampleRate) throw AVAudioSampleRateError(url_, static_cast<double>(rate));
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = channels;
    fileFormat_ = openedFormat(url_, AVAudioCommonFormat::otherFormat, info, true);
    processingFormat_ = openedFormat(url_, AVAudioCommonFormat::pcmFormatFloat32, info, false);
    if (declaredFrames && frames < *declaredFrames) {
        // What the frames found hold of the declared audio: the declared length less the missing frames.
        const std::int64_t missing = (*declaredFrames - frames) * std::max(frameSamples, 0);
        const std::int64_t found = std::max<std::int64_t>(0, static_cast<std::int64_t>(declaredLength) - missing);
        shortfall_ = "decoded " + seconds(found, static_cast<int>(rate)) + " of the " +
                     seconds(std::max<off_t>(declaredLength, 0), static_cast<int>(rate)) + " it declares";
    }
    mpeg_ = handle.release();
    length_ = std::max<AVAudioFramePosition>(length, 0);
    return true;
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
        if (got == 0 && frames > 0 && !shortfall_.empty()) {
            buffer.setFrameLength(0);
            throw AVAudioError(kFileReadFailed, "Cannot read audio file " + url_.string() + ": " + shortfall_);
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
