// The commands' one output writer. A file is written to a temporary file beside its target and put in place
// only when every write and the flush succeeded, so an earlier file survives a failed or interrupted run. The
// temporary file has no name where the filesystem allows it (O_TMPFILE): it vanishes with the process, even a
// killed one, and is linked in at the end. Elsewhere it is ".<name>.<hex>.tmp", removed on failure and on
// SIGINT/SIGTERM (Interrupt.hpp). A replaced file keeps its permissions. A target that is a device or a pipe
// (`/dev/stdout`, a FIFO) is written in place, and so is "-", standard output. Results printed on standard output are checked at the end.
// Every failure is a `tools::ToolError` with status 1 naming the file.
#pragma once

#include "Tools/Support/Interrupt.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tools {

class OutputFile {
  public:
    explicit OutputFile(std::filesystem::path target);
    ~OutputFile(); // without commit(): the temporary file is removed, the target left as it was
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view text);
    // Overwrites bytes already written, at `offset` from the start (not for a target written in place).
    void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Flushes to disk, puts the file in place and closes it.
    void commit();
    const std::filesystem::path& target() const { return target_; }
    // A device or pipe (or standard output), written as it comes.
    bool inPlace() const { return inPlace_; }
    // Whether writeAt works: a file written beside its target, or standard output redirected to the start of
    // a regular file.
    bool rewritable() const { return !inPlace_ || rewritable_; }

  private:
    void openNamedTemporary(mode_t mode);
    void linkInPlace();

    std::filesystem::path target_;
    std::filesystem::path folder_;
    std::filesystem::path temporary_; // a named temporary file, where the filesystem has no anonymous ones
    InterruptCleanup removeTemporary_;
    int fd_ = -1;
    bool inPlace_ = false;
    bool rewritable_ = false;
};

// What can be known of an output before the work that makes it: a target that is a folder, or in a folder
// that does not exist or cannot be written, is refused with the error OutputFile would end with (status 1,
// naming the file). "-", devices and pipes pass.
void checkOutputTarget(const std::filesystem::path& target);

// A whole file at once through `OutputFile`.
void writeOutputFile(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
void writeOutputFile(const std::filesystem::path& target, std::string_view text);

// A 16-bit mono PCM WAV appended block by block through an `OutputFile`: the header's sizes are rewritten
// after every block, so the file is a valid WAV of what was written so far; close() puts it in place. A pipe
// or device gets the blocks as they come, under a header of zero sizes.
class StreamedWav {
  public:
    StreamedWav(std::filesystem::path target, int sampleRate);
    StreamedWav(const StreamedWav&) = delete;
    StreamedWav& operator=(const StreamedWav&) = delete;

    // Samples in [-1, 1] (others clipped); a sample that is not finite throws before anything is written.
    void append(std::span<const float> samples);
    void close();
    std::uint64_t samples() const { return samples_; }
    double seconds() const { return static_cast<double>(samples_) / sampleRate_; }
    const std::filesystem::path& target() const { return file_.target(); }

  private:
    OutputFile file_;
    int sampleRate_;
    bool closed_ = false;
    std::uint64_t samples_ = 0;
};

// Flushes standard output, for results printed as they come; false when something printed so far could not
// be written. The reason of the first failure (a full disk, a closed pipe) is kept for finishStandardOutput.
bool flushStandardOutput() noexcept;

// Flushes standard output; a failed write or flush since the start throws (naming "standard output" and the
// reason of the first failure).
void finishStandardOutput();

} // namespace tools
