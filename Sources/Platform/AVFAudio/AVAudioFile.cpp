#include "Platform/AVFAudio/AVAudioFile.hpp"

#include <sndfile.h>

#include <algorithm>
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

} // namespace

AVAudioFile::AVAudioFile(const std::filesystem::path& url)
    : url_(url), fileFormat_(44100.0, 1), processingFormat_(44100.0, 1) {
    SF_INFO info{};
    SNDFILE* file = sf_open(url.c_str(), SFM_READ, &info);
    if (file == nullptr)
        throw AVAudioError(kFileOpenFailed, "Cannot open audio file " + url.string() + ": " + sf_strerror(nullptr));
    try {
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
}

AVAudioFile::~AVAudioFile() {
    if (file_ != nullptr) sf_close(static_cast<SNDFILE*>(file_));
}

void AVAudioFile::setFramePosition(AVAudioFramePosition position) {
    const sf_count_t at = sf_seek(static_cast<SNDFILE*>(file_), position, SEEK_SET);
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
    buffer.setFrameLength(static_cast<AVAudioFrameCount>(got));
    position_ += got;
}

} // namespace avf
