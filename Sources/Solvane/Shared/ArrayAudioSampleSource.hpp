// Sample sources over an array in memory: one that holds its own copy, and one that reads the caller's.
#pragma once

#include "Solvane/Shared/AudioSampleSource.hpp"

#include <span>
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

// Reads samples the caller keeps alive and unchanged for as long as the source is used, without copying them:
// for a call that works through a caller's recording and has finished with it when it returns.
struct BorrowedAudioSampleSource final : AudioSampleSource {
    explicit BorrowedAudioSampleSource(std::span<const float> samples) : samples(samples) {}

    std::span<const float> samples;

    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples.size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        detail::copySampleRange(samples.data(), sampleCount(), destination, offset, count);
    }
};

} // namespace solvane
