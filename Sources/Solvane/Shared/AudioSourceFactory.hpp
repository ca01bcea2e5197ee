// Makes disk-backed sample sources from audio files: converts the file block by block to mono float
// at the wanted rate, streams the samples into a temporary file ("solvane-streaming-<UUID>.raw" in the
// temporary folder, $TMPDIR or /tmp), maps it and reports how long that took. Memory stays bounded
// whatever the file's length. Callers call cleanup() on the source when done. Stateless between calls.
#pragma once

#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/DiskBackedAudioSampleSource.hpp"
#include "Solvane/Shared/SolvaneError.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace solvane {

class AudioSourceError : public SolvaneError {
public:
    enum class Kind { processingFailed };

    // "Processing failed: " followed by the message.
    static AudioSourceError processingFailed(std::string message);
    // processingFailed("Failed to allocate <kind in lower case> buffer (<frames> frames)").
    static AudioSourceError failedToAllocateBuffer(const std::string& kind, std::uint64_t requestedFrames);

    Kind kind() const { return Kind::processingFailed; }
    const std::string& message() const { return message_; }
    std::string errorDescription() const { return what(); }

private:
    explicit AudioSourceError(std::string message);
    std::string message_;
};

class AudioSourceFactory {
public:
    struct Result {
        DiskBackedAudioSampleSource source;
        double loadDuration; // seconds
    };

    AudioSourceFactory() = default;

    // Fails with AudioSourceError; on failure the temporary file it created is removed again.
    Result makeDiskBackedSource(const std::filesystem::path& url, int targetSampleRate) const;

private:
    AppLogger logger_{"AudioSourceFactory"};
};

} // namespace solvane
