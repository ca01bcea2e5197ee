// Converts non-interleaved float slices of any rate and channel count to mono float at the target rate:
// the channels are averaged, then a streaming resampler (libsoxr) carries its filter state from slice to
// slice, so consecutive slices resample as one continuous signal. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct soxr;

namespace ondrelaudio {

class SampleConverter {
public:
    // Throws std::runtime_error when the resampler cannot be made for these rates.
    SampleConverter(double inputRate, std::uint32_t channels, double outputRate, std::uint32_t maxFrames);
    ~SampleConverter();
    SampleConverter(const SampleConverter&) = delete;
    SampleConverter& operator=(const SampleConverter&) = delete;

    // Converts `frames` frames (channel i at channels[i]) and appends the output to `out`, whose room it
    // grows by `capacity` (the expected output plus a margin) at a time. Output the resampler holds back
    // for its filter comes with a later slice. False on a resampler error (nothing is appended).
    bool convert(const float* const* channels, std::uint32_t frames, std::size_t capacity, std::vector<float>& out);

    double ratio() const { return outputRate_ / inputRate_; }

private:
    double inputRate_;
    double outputRate_;
    std::uint32_t channels_;
    std::vector<float> mono_;
    ::soxr* resampler_ = nullptr; // null when the rates are equal: a straight copy
};

} // namespace ondrelaudio
