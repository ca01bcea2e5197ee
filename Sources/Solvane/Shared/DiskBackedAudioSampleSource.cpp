/*
 * Implements the sample source over a mapped file of raw floats. The sample count is the byte size
 * divided by 4, so 4002 bytes give 1000 samples and the 2 trailing bytes are ignored. Copies go
 * through detail::copySampleRange, and cleanup deletes the file.
 */
#include "Solvane/Shared/DiskBackedAudioSampleSource.hpp"

namespace solvane {

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const foundation::MappedFile> data,
                                                         std::filesystem::path url)
    : mappedData(std::move(data)), fileURL(std::move(url)),
      sampleCount_(mappedData ? static_cast<std::int64_t>(mappedData->size() / 4) : 0) {}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    // With no mapping the count is 0 and the destination is left untouched.
    if (!mappedData) return;
    // Mappings are page aligned, so the floats are aligned too.
    detail::copySampleRange(reinterpret_cast<const float*>(mappedData->data()), sampleCount_, destination, offset, count);
}

void DiskBackedAudioSampleSource::cleanup() const noexcept {
    std::error_code ignored;
    // The error_code overload reports failure instead of throwing, which keeps the method
    // noexcept.
    std::filesystem::remove(fileURL, ignored);
}

} // namespace solvane
