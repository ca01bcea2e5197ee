#include "OndrelAudio/SampleConverter.hpp"

#include <algorithm>
#include <soxr.h>
#include <stdexcept>
#include <string>

namespace ondrelaudio {

SampleConverter::SampleConverter(double inputRate, std::uint32_t channels, double outputRate,
                                 std::uint32_t maxFrames)
    : inputRate_(inputRate), outputRate_(outputRate), channels_(channels), mono_(maxFrames) {
    if (!(inputRate > 0) || !(outputRate > 0) || channels == 0) {
        throw std::runtime_error("invalid converter format");
    }
    if (inputRate == outputRate) return;
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // The variable-rate engine works in small steps: every slice gives its share of output at once
    // (about 6 ms of filter delay), where the fixed-rate engines hold output back for large blocks.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    resampler_ = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime);
    if (error || !resampler_) {
        throw std::runtime_error(std::string("resampler unavailable: ") + (error ? error : "unknown"));
    }
}

SampleConverter::~SampleConverter() {
    if (resampler_) soxr_delete(resampler_);
}

bool SampleConverter::convert(const float* const* channels, std::uint32_t frames, std::size_t capacity,
                              std::vector<float>& out) {
    if (frames > mono_.size()) mono_.resize(frames);
    const float scale = 1.0f / static_cast<float>(channels_);
    std::copy(channels[0], channels[0] + frames, mono_.begin());
    for (std::uint32_t c = 1; c < channels_; ++c) {
        const float* in = channels[c];
        for (std::uint32_t i = 0; i < frames; ++i) mono_[i] += in[i];
    }
    if (channels_ > 1) {
        for (std::uint32_t i = 0; i < frames; ++i) mono_[i] *= scale;
    }
    const std::size_t start = out.size();
    if (!resampler_) {
        out.insert(out.end(), mono_.begin(), mono_.begin() + static_cast<std::ptrdiff_t>(frames));
        return true;
    }
    // The capacity is a first estimate; input the resampler did not take in is offered again with more
    // room, so no input is lost.
    const float* in = mono_.data();
    std::size_t remaining = frames;
    std::size_t produced = start;
    for (int round = 0; round < 16; ++round) {
        out.resize(produced + capacity);
        std::size_t consumed = 0;
        std::size_t done = 0;
        if (soxr_process(resampler_, in, remaining, &consumed, out.data() + produced, capacity, &done)) {
            out.resize(start);
            return false;
        }
        produced += done;
        in += consumed;
        remaining -= consumed;
        if (remaining == 0 && done < capacity) break;
    }
    out.resize(produced);
    return true;
}

} // namespace ondrelaudio
