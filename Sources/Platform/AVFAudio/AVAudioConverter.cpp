/*
 * Converts PCM between two formats in three steps. Channels are mixed or copied into an
 * interleaved float queue (pending_) at the output's channel count. When the rates differ, that
 * queue goes through libsoxr, and the frames are then stored in the output's sample type.
 * convert() alternates between draining the queue into the output buffer and pulling more input
 * from the caller's block. appendInput() fills the queue, writeOutput() stores frames, and
 * ensureResampler() creates the soxr state lazily on the first resampling call. pendingOffset_
 * marks consumed frames, so the queue is compacted only when new input arrives.
 */
#include "Platform/AVFAudio/AVAudioConverter.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace avf {

namespace {

// Reported for an input or output buffer whose format differs from the converter's, and for an
// input block that answers haveData without a buffer.
constexpr OSStatus kFormatMismatch = -50; // paramErr
// Reported for every resampler problem: creation, a soxr_process error, or a call that neither
// consumed nor produced frames.
constexpr OSStatus kResamplerFailure = -10874;

// Reads frame samples of one channel of a PCM buffer as floats, whatever its sample type.
struct ChannelReader {
    // Points at the channel's first sample: buffer 0 plus the channel's offset for interleaved
    // data, or the channel's own buffer otherwise.
    const std::uint8_t* base;
    std::size_t stride; // samples between frames
    AVAudioCommonFormat type;

    // Integers are divided by 2^15 or 2^31, so the most negative value reads as -1.0; e.g. Int16
    // 16384 reads as 0.5.
    float operator()(std::size_t frame) const {
        const std::size_t i = frame * stride;
        switch (type) {
        case AVAudioCommonFormat::pcmFormatFloat32: return reinterpret_cast<const float*>(base)[i];
        case AVAudioCommonFormat::pcmFormatFloat64: return static_cast<float>(reinterpret_cast<const double*>(base)[i]);
        case AVAudioCommonFormat::pcmFormatInt16: return reinterpret_cast<const std::int16_t*>(base)[i] * (1.0f / 32768.0f);
        case AVAudioCommonFormat::pcmFormatInt32:
            return static_cast<float>(reinterpret_cast<const std::int32_t*>(base)[i] * (1.0 / 2147483648.0));
        case AVAudioCommonFormat::otherFormat: return 0.0f;
        }
        // Reached only for a value outside the enumerators handled above.
        return 0.0f;
    }
};

// Interleaved buffers share buffer 0, so channel c starts c samples in and advances channelCount
// samples per frame; non-interleaved buffers use one buffer per channel with stride 1.
ChannelReader readerFor(const AVAudioPCMBuffer& buffer, std::uint32_t channel) {
    const AVAudioFormat& f = buffer.format();
    const std::size_t sampleBytes = bytesPerSample(f.commonFormat());
    if (f.isInterleaved()) return {buffer.bufferData(0) + channel * sampleBytes, f.channelCount(), f.commonFormat()};
    return {buffer.bufferData(channel), 1, f.commonFormat()};
}

template <typename Int>
Int toInteger(float x, double scale) {
    // Scales, rounds with the current rounding mode, then clamps; e.g. 1.0 * 32768 exceeds Int16's
    // 32767 and becomes 32767, while -1.0 gives -32768.
    const double v = std::nearbyint(static_cast<double>(x) * scale);
    const double lo = static_cast<double>(std::numeric_limits<Int>::min());
    const double hi = static_cast<double>(std::numeric_limits<Int>::max());
    if (!(v >= lo)) return std::numeric_limits<Int>::min(); // also NaN
    if (v > hi) return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}

AVAudioError formatError(const char* what, const AVAudioFormat& expected, const AVAudioFormat& got) {
    return AVAudioError(kFormatMismatch, std::string(what) + " has format " + got.description() + ", expected " +
                                             expected.description());
}

} // namespace

// Refuses otherFormat on either side and channel pairs where neither side is mono and the counts
// differ; e.g. 2 to 3 is refused, while 2 to 1, 1 to 6 and 4 to 4 are accepted.
std::unique_ptr<AVAudioConverter> AVAudioConverter::make(const AVAudioFormat& from, const AVAudioFormat& to) {
    if (from.commonFormat() == AVAudioCommonFormat::otherFormat || to.commonFormat() == AVAudioCommonFormat::otherFormat)
        return nullptr;
    const auto in = from.channelCount();
    const auto out = to.channelCount();
    if (in != out && in != 1 && out != 1) return nullptr;
    return std::unique_ptr<AVAudioConverter>(new AVAudioConverter(from, to));
}

// workChannels_ is the output's count, so mixing or duplicating happens before resampling and soxr
// always runs at output width.
AVAudioConverter::AVAudioConverter(const AVAudioFormat& from, const AVAudioFormat& to)
    : inputFormat_(from), outputFormat_(to), workChannels_(to.channelCount()) {}

AVAudioConverter::~AVAudioConverter() { reset(); }

// Clearing inputEnded_ and finished_ lets a converter that reported endOfStream start over; the
// next resampling call builds a fresh soxr state with the algorithm and quality current then.
// scratch_ is kept.
void AVAudioConverter::reset() {
    if (soxr_ != nullptr) soxr_delete(static_cast<soxr_t>(soxr_));
    soxr_ = nullptr;
    pending_.clear();
    pendingOffset_ = 0;
    inputEnded_ = false;
    finished_ = false;
}

// Creates soxr for interleaved float in and out at workChannels_ channels on one thread. On
// failure soxr_ stays null, so the next convert() tries again.
std::optional<AVAudioError> AVAudioConverter::ensureResampler() {
    if (soxr_ != nullptr) return std::nullopt;
    // Only the mastering algorithm at a quality of AVAudioQualityMax or above picks SOXR_VHQ; e.g.
    // mastering at AVAudioQualityHigh still gets SOXR_HQ.
    const bool best = algorithm_ == AVSampleRateConverterAlgorithm_Mastering && quality_ >= AVAudioQualityMax;
    const soxr_quality_spec_t quality = soxr_quality_spec(best ? SOXR_VHQ : SOXR_HQ, 0);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t s = soxr_create(inputFormat_.sampleRate(), outputFormat_.sampleRate(), workChannels_, &error, &io, &quality,
                           &runtime);
    if (error != nullptr || s == nullptr) {
        // A handle returned together with an error is deleted before the error is reported.
        if (s != nullptr) soxr_delete(s);
        return AVAudioError(kResamplerFailure, std::string("cannot create the resampler: ") + (error ? error : "unknown"));
    }
    soxr_ = s;
    return std::nullopt;
}

// Drops consumed frames first, so after the append pending_ holds unconsumed frames followed by
// this buffer's frameLength frames at workChannels_ width.
void AVAudioConverter::appendInput(const AVAudioPCMBuffer& buffer) {
    if (pendingOffset_ > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingOffset_ * workChannels_));
        pendingOffset_ = 0;
    }
    const std::size_t frames = buffer.frameLength();
    const std::uint32_t inChannels = inputFormat_.channelCount();
    const std::size_t start = pending_.size();
    pending_.resize(start + frames * workChannels_);
    float* dst = pending_.data() + start;

    if (workChannels_ == 1 && inChannels > 1) {
        // N to 1: the mean of the channels.
        const float scale = 1.0f / static_cast<float>(inChannels);
        const float* const* f = buffer.floatChannelData();
        // Fast path for two non-interleaved channels with float pointers; e.g. 0.5 and -0.1 mix to
        // (0.4) * 0.5 = 0.2.
        if (f != nullptr && !inputFormat_.isInterleaved() && inChannels == 2) {
            const float* a = f[0];
            const float* b = f[1];
            for (std::size_t i = 0; i < frames; ++i) dst[i] = (a[i] + b[i]) * scale;
            return;
        }
        // General path: zero the destination, add each channel through its reader, then scale once
        // by 1/inChannels.
        std::fill(dst, dst + frames, 0.0f);
        for (std::uint32_t c = 0; c < inChannels; ++c) {
            const ChannelReader read = readerFor(buffer, c);
            for (std::size_t i = 0; i < frames; ++i) dst[i] += read(i);
        }
        for (std::size_t i = 0; i < frames; ++i) dst[i] *= scale;
        return;
    }
    // Equal counts copy channel c to c; a mono input is read as channel 0 for every output
    // channel, so it is duplicated.
    for (std::uint32_t c = 0; c < workChannels_; ++c) {
        const ChannelReader read = readerFor(buffer, inChannels == 1 ? 0 : c);
        for (std::size_t i = 0; i < frames; ++i) dst[i * workChannels_ + c] = read(i);
    }
}

// Stores interleaved float frames at frame offset at, using the buffer's stride between frames;
// interleaved output puts channel c at offset c within each frame.
void AVAudioConverter::writeOutput(AVAudioPCMBuffer& out, AVAudioFrameCount at, const float* src, std::size_t frames) {
    const AVAudioFormat& f = out.format();
    const std::uint32_t channels = workChannels_;
    const std::size_t stride = out.stride();
    for (std::uint32_t c = 0; c < channels; ++c) {
        const std::size_t base = (static_cast<std::size_t>(at) * stride) + (f.isInterleaved() ? c : 0);
        std::uint8_t* bytes = out.bufferData(f.isInterleaved() ? 0 : c);
        switch (f.commonFormat()) {
        case AVAudioCommonFormat::pcmFormatFloat32: {
            float* d = reinterpret_cast<float*>(bytes) + base;
            for (std::size_t i = 0; i < frames; ++i) d[i * stride] = src[i * channels + c];
            break;
        }
        case AVAudioCommonFormat::pcmFormatFloat64: {
            double* d = reinterpret_cast<double*>(bytes) + base;
            for (std::size_t i = 0; i < frames; ++i) d[i * stride] = src[i * channels + c];
            break;
        }
        case AVAudioCommonFormat::pcmFormatInt16: {
            std::int16_t* d = reinterpret_cast<std::int16_t*>(bytes) + base;
            for (std::size_t i = 0; i < frames; ++i) d[i * stride] = toInteger<std::int16_t>(src[i * channels + c], 32768.0);
            break;
        }
        case AVAudioCommonFormat::pcmFormatInt32: {
            std::int32_t* d = reinterpret_cast<std::int32_t*>(bytes) + base;
            for (std::size_t i = 0; i < frames; ++i)
                d[i * stride] = toInteger<std::int32_t>(src[i * channels + c], 2147483648.0);
            break;
        }
        // Not reached: make() refuses otherFormat, and convert() accepts only buffers of the
        // output format.
        case AVAudioCommonFormat::otherFormat: break;
        }
    }
}

// Loops until the output is full. It drains pending_ directly or through soxr; once input has
// ended it flushes soxr; otherwise it asks the block for more input sized to the space left.
AVAudioConverterOutputStatus AVAudioConverter::convert(AVAudioPCMBuffer& out, std::optional<AVAudioError>& outError,
                                                       const AVAudioConverterInputBlock& inputBlock) {
    outError.reset();
    if (out.format() != outputFormat_) {
        outError = formatError("the output buffer", outputFormat_, out.format());
        return AVAudioConverterOutputStatus::error;
    }
    // Zeroed after the format check, so every later return reports only frames written by this
    // call.
    out.setFrameLength(0);
    if (finished_) return AVAudioConverterOutputStatus::endOfStream;
    if (resamples()) {
        if (auto error = ensureResampler()) {
            outError = std::move(error);
            return AVAudioConverterOutputStatus::error;
        }
    }
    const std::size_t capacity = out.frameCapacity();
    const std::size_t channels = workChannels_;
    // scratch_ grows to capacity times channels and never shrinks, so soxr can always write the
    // remaining space into it.
    if (resamples() && scratch_.size() < capacity * channels) scratch_.resize(capacity * channels);
    auto* soxr = static_cast<soxr_t>(soxr_);
    std::size_t produced = 0;

    // Keeps the frames already written visible in frameLength before the error status is returned.
    auto fail = [&](AVAudioError error) {
        out.setFrameLength(static_cast<AVAudioFrameCount>(produced));
        outError = std::move(error);
        return AVAudioConverterOutputStatus::error;
    };

    while (produced < capacity) {
        // e.g. 8192 floats at 2 channels with pendingOffset_ 1000 leaves 3096 unconsumed frames.
        const std::size_t available = pending_.size() / channels - pendingOffset_;
        const float* pending = pending_.data() + pendingOffset_ * channels;
        if (available > 0) {
            if (!resamples()) {
                // Same rate: frames are copied without soxr, limited to the space left.
                const std::size_t n = std::min(available, capacity - produced);
                writeOutput(out, static_cast<AVAudioFrameCount>(produced), pending, n);
                pendingOffset_ += n;
                produced += n;
                continue;
            }
            std::size_t used = 0;
            std::size_t made = 0;
            // soxr copies all offered input into its own queue; bounded slices keep that queue small.
            const std::size_t offered = std::min<std::size_t>(available, 4096);
            // soxr reports the input frames used and the output frames made; both advance the
            // counters, and a call that does neither fails so the loop cannot spin.
            if (soxr_error_t e = soxr_process(soxr, pending, offered, &used, scratch_.data(), capacity - produced, &made))
                return fail(AVAudioError(kResamplerFailure, std::string("resampling failed: ") + e));
            writeOutput(out, static_cast<AVAudioFrameCount>(produced), scratch_.data(), made);
            pendingOffset_ += used;
            produced += made;
            if (used == 0 && made == 0) return fail(AVAudioError(kResamplerFailure, "the resampler made no progress"));
            continue;
        }
        // Input has ended and the queue is empty: same-rate conversion is finished at once, while
        // a resampler is flushed with null input until a call yields zero frames.
        if (inputEnded_) {
            if (!resamples()) {
                finished_ = true;
                break;
            }
            std::size_t made = 0;
            if (soxr_error_t e = soxr_process(soxr, nullptr, 0, nullptr, scratch_.data(), capacity - produced, &made))
                return fail(AVAudioError(kResamplerFailure, std::string("resampling failed: ") + e));
            writeOutput(out, static_cast<AVAudioFrameCount>(produced), scratch_.data(), made);
            produced += made;
            if (made == 0) {
                finished_ = true;
                break;
            }
            continue;
        }
        // Asks for enough input to fill the space left at the rate ratio, clamped to 1..1048576;
        // e.g. 1600 free frames from 48 kHz to 16 kHz asks for 4800.
        const double wanted =
            std::ceil(static_cast<double>(capacity - produced) * inputFormat_.sampleRate() / outputFormat_.sampleRate());
        const auto packets = static_cast<AVAudioPacketCount>(std::clamp(wanted, 1.0, 1048576.0));
        AVAudioConverterInputStatus status = AVAudioConverterInputStatus::haveData;
        const AVAudioPCMBuffer* input = inputBlock ? inputBlock(packets, status) : nullptr;
        // A missing block counts as end of stream, so conversion flushes and finishes with what is
        // already queued.
        if (!inputBlock) status = AVAudioConverterInputStatus::endOfStream;
        if (status == AVAudioConverterInputStatus::endOfStream) {
            inputEnded_ = true;
            continue;
        }
        if (status == AVAudioConverterInputStatus::haveData && input == nullptr)
            return fail(AVAudioError(kFormatMismatch, "the input block answered haveData without a buffer"));
        // noDataNow or an empty buffer ends this call with haveData if anything was written,
        // otherwise inputRanDry; queued frames and soxr state carry over to the next call.
        if (status == AVAudioConverterInputStatus::noDataNow || input->frameLength() == 0) {
            out.setFrameLength(static_cast<AVAudioFrameCount>(produced));
            return produced > 0 ? AVAudioConverterOutputStatus::haveData : AVAudioConverterOutputStatus::inputRanDry;
        }
        // A buffer of another format is refused before any of its frames are queued.
        if (input->format() != inputFormat_) return fail(formatError("the input buffer", inputFormat_, input->format()));
        appendInput(*input);
    }
    // Reached when the output is full or finished_ was set; finished_ chooses endOfStream over
    // haveData.
    out.setFrameLength(static_cast<AVAudioFrameCount>(produced));
    return finished_ ? AVAudioConverterOutputStatus::endOfStream : AVAudioConverterOutputStatus::haveData;
}

} // namespace avf
