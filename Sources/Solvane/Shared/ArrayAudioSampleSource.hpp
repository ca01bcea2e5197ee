// A sample source over an array in memory.
#pragma once

#include "Solvane/Shared/AudioSampleSource.hpp"

#include <vector>

namespace solvane {

struct ArrayAudioSampleSource final : AudioSampleSource {
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}

    std::vector<float> samples;

    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples.size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        detail::copySampleRange(samples.data(), sampleCount(), destination, offset, count);
    }
};

} // namespace solvane
