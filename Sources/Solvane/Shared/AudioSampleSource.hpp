// Random access to a long mono 32-bit float signal by sample offset, so that long recordings need not
// sit in memory as one array: over an array, its own or the caller's (ArrayAudioSampleSource,
// BorrowedAudioSampleSource), or over a memory-mapped temporary file of raw samples
// (DiskBackedAudioSampleSource, made by AudioSourceFactory). Sources are read-only values: any number of
// threads may copy samples out of one at the same time.
#pragma once

#include <cstdint>

namespace solvane {

// The origin of a live stream.
enum class AudioSource { microphone, system };

class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;
    virtual std::int64_t sampleCount() const = 0;
    // Copies min(count, sampleCount - offset) samples from `offset` (a negative offset counts as 0) to the
    // start of `destination`; nothing for count <= 0 or an offset at or past the end. Entries beyond the
    // copied ones are left untouched. Overlapping memory is handled.
    virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;
};

namespace detail {
// The copy rule shared by the sources, over `total` samples at `samples`.
void copySampleRange(const float* samples, std::int64_t total, float* destination, std::int64_t offset,
                     std::int64_t count);
} // namespace detail

} // namespace solvane
