// A sample source over a temporary file of raw 32-bit floats (native byte order, no header), mapped
// into memory. Copies share the file and the mapping: after cleanup() on one copy the file is gone for
// all (the mapping stays readable until the last copy ends). AudioSourceFactory's files have no name in
// the temporary folder (fileURL is the name they go by): they end with their mapping, or with the process.
#pragma once

#include "Solvane/Shared/AudioSampleSource.hpp"

#include "Platform/Foundation/MappedFile.hpp"

#include <filesystem>
#include <memory>

namespace solvane {

struct DiskBackedAudioSampleSource final : AudioSampleSource {
    DiskBackedAudioSampleSource(std::shared_ptr<const foundation::MappedFile> mappedData, std::filesystem::path fileURL);

    std::shared_ptr<const foundation::MappedFile> mappedData;
    std::int64_t floatStride = 4;
    std::filesystem::path fileURL;

    std::int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;
    // Deletes the file; a file already gone is no error. Never fails.
    void cleanup() const noexcept;

private:
    std::int64_t sampleCount_;
};

} // namespace solvane
