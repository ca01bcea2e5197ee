// The commands' one audio reader. Every sample of the file is checked as it is read: a sample that is not
// finite, or whose magnitude is above `kMaxSampleMagnitude`, refuses the file with exit status 4 and a
// message naming the file and the time of the first such sample; a file without samples, or at a sample rate
// below `kMinSampleRate`, is refused the same way. Errors are `tools::ToolError`s carrying that status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace tools {

// Float audio is nominally within [-1, 1]; far above it is a broken file, not loud audio.
inline constexpr float kMaxSampleMagnitude = 1000.0f;
// The lowest sample rate read. Converting to the commands' rates multiplies the samples by their ratio, so a
// header claiming a rate of a few hertz would make a small file take gigabytes; no speech is recorded so.
inline constexpr double kMinSampleRate = 1000.0;

struct AudioFileInfo {
    double sampleRate = 0.0;    // the file's own rate
    std::int64_t frames = 0;    // frames read (at the file's rate)
    double seconds() const { return sampleRate > 0.0 ? static_cast<double>(frames) / sampleRate : 0.0; }
};

// The file read through once and checked, keeping nothing; for callers that read it again themselves.
AudioFileInfo checkAudioFile(const std::filesystem::path& file);

// The file's samples, checked, mixed to mono and converted to `sampleRate`.
std::vector<float> readAudio(const std::filesystem::path& file, double sampleRate = 16000.0);

// Samples already in memory (at `sampleRate`) checked as the reader checks a file's; `file` names them in
// the message.
void checkSamples(std::span<const float> samples, double sampleRate, const std::filesystem::path& file);

} // namespace tools
