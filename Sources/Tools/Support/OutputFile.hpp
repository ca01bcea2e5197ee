// The commands' one output writer. A file is written to a temporary file beside its target and renamed over
// the target only when every write, the flush and the close succeeded, so an earlier file survives a failed
// run; a target that is a device or a pipe (`/dev/stdout`, a FIFO) is written in place. A streamed WAV is
// written at its target with a valid header after every block. Results printed on standard output are
// checked at the end. Every failure is a `tools::ToolError` with status 1 naming the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tools {

class OutputFile {
  public:
    explicit OutputFile(std::filesystem::path target);
    ~OutputFile(); // without commit(): the temporary file is removed, the target left as it was
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view text);
    // Flushes to disk, closes and renames over the target.
    void commit();
    const std::filesystem::path& target() const { return target_; }

  private:
    std::filesystem::path target_;
    std::filesystem::path temporary_; // empty when the target is written in place
    int fd_ = -1;
};

// A whole file at once through `OutputFile`.
void writeOutputFile(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
void writeOutputFile(const std::filesystem::path& target, std::string_view text);

// A 16-bit mono PCM WAV appended block by block at its target; the header's sizes are rewritten after every
// block, so the file is a valid WAV of what was written whenever the run ends. While one is open, SIGINT and
// SIGTERM only raise `interrupted()`, so that the writer's owner can stop between blocks and close it.
class StreamedWav {
  public:
    StreamedWav(std::filesystem::path target, int sampleRate);
    ~StreamedWav();
    StreamedWav(const StreamedWav&) = delete;
    StreamedWav& operator=(const StreamedWav&) = delete;

    // Samples in [-1, 1] (others clipped); a sample that is not finite throws before anything is written.
    void append(std::span<const float> samples);
    void close();
    std::uint64_t samples() const { return samples_; }
    double seconds() const { return static_cast<double>(samples_) / sampleRate_; }
    const std::filesystem::path& target() const { return target_; }
    // SIGINT or SIGTERM arrived since the file was opened.
    static bool interrupted();

  private:
    void writeAt(std::uint64_t offset, const void* data, std::size_t size);

    std::filesystem::path target_;
    int sampleRate_;
    int fd_ = -1;
    bool seekable_ = true;
    std::uint64_t samples_ = 0;
};

// Flushes standard output, for results printed as they come; false when something printed so far could not
// be written. The reason of the first failure (a full disk, a closed pipe) is kept for finishStandardOutput.
bool flushStandardOutput() noexcept;

// Flushes standard output; a failed write or flush since the start throws (naming "standard output" and the
// reason of the first failure).
void finishStandardOutput();

} // namespace tools
