/*
 * Writes a command's output so that its target holds either its earlier content or the whole new
 * file. OutputFile writes into an anonymous O_TMPFILE file in the target's folder, linked in
 * through /proc at commit, or else into a named temporary beside the target that is renamed over
 * it; standard output and targets that exist but are not regular files are written in place.
 * commit syncs the file, puts it in place while interrupts are deferred, and closes it; an
 * OutputFile destroyed without a commit loses its new content. StreamedWav writes 16-bit mono PCM
 * through an OutputFile, and the standard output helpers keep the reason of the first failed
 * flush.
 */
#include "Tools/Support/OutputFile.hpp"

#include "Tools/Support/ExitStatus.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tools {

namespace {

ToolError writeError(const std::filesystem::path& file, const char* what, int error) {
    return ToolError(ExitStatus::failed, file, std::string(what) + ": " + std::strerror(error));
}

// Partial writes continue from where they stopped and EINTR is retried; a write that returns 0 is
// reported as EIO, since it sets no errno.
void writeAll(int fd, const std::uint8_t* data, std::size_t size, const std::filesystem::path& file) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw writeError(file, "cannot write", n < 0 ? errno : EIO);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The name of a temporary file beside `target`: ".<name>.<12 hex digits>.tmp", the name cut short so that the
// whole fits in a file name (NAME_MAX bytes).
std::string temporaryName(const std::filesystem::path& target, std::uint64_t random) {
    // The suffix holds the low 48 bits of `random`, 17 characters in all; with NAME_MAX 255 the
    // name keeps at most 255 - 1 - 17 = 237 bytes, the 1 being the leading dot.
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%012llx.tmp", static_cast<unsigned long long>(random & 0xFFFFFFFFFFFFull));
    std::string name = target.filename().string();
    const std::size_t room = NAME_MAX - 1 - std::strlen(suffix);
    if (name.size() > room) name.resize(room);
    return std::string(".").append(name).append(suffix);
}

std::uint64_t randomNumber() {
    // Seeded once, from random_device mixed with the process id; the mutex serialises calls from
    // any thread.
    static std::mt19937_64 random(std::random_device{}() ^ static_cast<std::uint64_t>(::getpid()));
    static std::mutex lock;
    const std::lock_guard guard(lock);
    return random();
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

} // namespace

// Picks one of three ways to write: in place on standard output, in place on an existing file that
// is not regular, or through a temporary in `folder_` ("." for a bare file name).
OutputFile::OutputFile(std::filesystem::path target)
    : target_(std::move(target)), folder_(target_.has_parent_path() ? target_.parent_path() : ".") {
    struct stat info {};
    if (target_ == "-") {
        // Standard output: written as it comes, after whatever stdio holds for it. A regular file it was
        // redirected to from its start can still have its header rewritten.
        std::fflush(stdout);
        // A duplicate with close-on-exec, so that closing fd_ at commit leaves STDOUT_FILENO open.
        fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0) throw writeError("standard output", "cannot write", errno);
        inPlace_ = true;
        // Example: "cmd > out.wav" is rewritable; "cmd >> out.wav" (O_APPEND, where pwrite would
        // append) or a pipe is not, nor a file whose offset is past 0.
        rewritable_ = ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && ::lseek(fd_, 0, SEEK_CUR) == 0 &&
                      (::fcntl(fd_, F_GETFL) & O_APPEND) == 0;
        return;
    }
    const bool exists = ::stat(target_.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) throw ToolError(ExitStatus::failed, target_, "is a folder");
    if (exists && !S_ISREG(info.st_mode)) {
        // A FIFO or device is opened without O_CREAT and written directly, with no temporary.
        fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) throw writeError(target_, "cannot open", errno);
        inPlace_ = true;
        return;
    }
    // A replaced file keeps its permissions; a new one gets those the umask leaves of 0666.
    const mode_t mode = exists ? (info.st_mode & 0777) : 0666;
    fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    // Linked in through /proc at the end: without it (or without O_TMPFILE) the temporary file has a name.
    if (fd_ >= 0 && ::access(descriptorPath(fd_).c_str(), F_OK) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0) openNamedTemporary(mode);
    // open's mode is cut by the umask, so an existing target's permissions are set again; a new
    // file keeps what the umask leaves.
    if (exists && ::fchmod(fd_, mode) != 0) {
        const int error = errno;
        ::close(fd_);
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
        throw writeError(target_, "cannot keep the permissions", error);
    }
}

void OutputFile::openNamedTemporary(mode_t mode) {
    // Each try registers its removal; when the open fails, the guard ends with the try and drops
    // that registration unrun.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path name = folder_ / temporaryName(target_, randomNumber());
        // Registered before the file exists: an interrupt right after the open still finds it.
        InterruptCleanup removal([name] { ::unlink(name.c_str()); });
        fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd_ >= 0) {
            temporary_ = name;
            // Moved into the member, the registration lasts until commit or the destructor.
            removeTemporary_ = std::move(removal);
            return;
        }
        // Only a name clash tries again, with a new random name; any other error ends at once.
        if (errno != EEXIST) throw writeError(target_, "cannot create a file beside it", errno);
    }
    throw writeError(target_, "cannot create a file beside it", EEXIST);
}

// A named temporary is removed; an anonymous file disappears with its descriptor, and a target
// written in place keeps what was written. removeTemporary_ ends after this body, dropping its
// registration.
OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

// fd_ is -1 after commit, so a write after it is refused.
void OutputFile::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) throw ToolError(ExitStatus::failed, target_, "written after it was closed");
    writeAll(fd_, bytes.data(), bytes.size(), target_);
}

void OutputFile::write(std::string_view text) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// pwrite leaves the file offset where it was, so a later write() still appends after the last one.
void OutputFile::writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) throw ToolError(ExitStatus::failed, target_, "written after it was closed");
    if (!rewritable()) throw ToolError(ExitStatus::failed, target_, "cannot be rewritten: it is not a regular file");
    const std::uint8_t* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw writeError(target_, "cannot write", n < 0 ? errno : EIO);
        data += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
}

// The anonymous file gets the target's name: at once when there is none yet, else through a name beside it
// that lives only until the rename over the target.
void OutputFile::linkInPlace() {
    // linkat with AT_SYMLINK_FOLLOW on the /proc entry gives the anonymous file a name. A target
    // that exists returns EEXIST, so the file is linked under a temporary name and renamed over it
    // instead; commit holds deferInterrupts around this, so an interrupt cannot leave that name
    // behind.
    const std::string source = descriptorPath(fd_);
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
    if (errno != EEXIST) throw writeError(target_, "cannot write", errno);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path name = folder_ / temporaryName(target_, randomNumber());
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            throw writeError(target_, "cannot write", errno);
        }
        if (::rename(name.c_str(), target_.c_str()) != 0) {
            const int error = errno;
            ::unlink(name.c_str());
            throw writeError(target_, "cannot replace", error);
        }
        return;
    }
    throw writeError(target_, "cannot create a file beside it", EEXIST);
}

// Order matters: data is synced before it gets the target's name, an anonymous file is linked
// while its descriptor is still open, and a named temporary is renamed only after a successful
// close. fd_ is set to -1 before close so that a failed close is not closed again by the
// destructor and a second commit reports "committed twice".
void OutputFile::commit() {
    if (fd_ < 0) throw ToolError(ExitStatus::failed, target_, "committed twice");
    // A device or pipe written in place cannot be synced (EINVAL): only its writes and close count.
    if (!inPlace_ && ::fsync(fd_) != 0) throw writeError(target_, "cannot write", errno);
    if (!inPlace_ && temporary_.empty()) {
        const auto placing = deferInterrupts();
        linkInPlace();
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw writeError(target_, "cannot write", errno);
    // A failed close above throws with temporary_ still set, so the destructor removes it.
    if (temporary_.empty()) return;
    const auto placing = deferInterrupts();
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) throw writeError(target_, "cannot replace", errno);
    temporary_.clear();
    // The rename has moved the temporary's name away, so its removal on interrupt is dropped.
    removeTemporary_ = InterruptCleanup();
}

// Makes the checks the constructor would make, creating nothing: "-" and existing targets that are
// not regular files pass; any other target needs a folder that exists, is a folder, and lets the
// real user write and search it.
void checkOutputTarget(const std::filesystem::path& target) {
    if (target == "-") return;
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) throw ToolError(ExitStatus::failed, target, "is a folder");
        if (!S_ISREG(info.st_mode)) return; // written in place
    }
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    if (::stat(folder.c_str(), &info) != 0) throw writeError(target, "cannot create a file beside it", errno);
    if (!S_ISDIR(info.st_mode)) throw writeError(target, "cannot create a file beside it", ENOTDIR);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) throw writeError(target, "cannot create a file beside it", errno);
}

// Without a commit (when write throws), the destructor throws away the new content.
void writeOutputFile(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    OutputFile file(target);
    file.write(bytes);
    file.commit();
}

void writeOutputFile(const std::filesystem::path& target, std::string_view text) {
    OutputFile file(target);
    file.write(text);
    file.commit();
}

// ---- streamed WAV ------------------------------------------------------------------------------------------

namespace {

// The RIFF size field is 32 bits and holds 36 + the data bytes, which puts the data bytes at
// 0xFFFFFFFF - 36 at most.
constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;

// Little-endian, as WAV stores its numbers.
void putU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void putU16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

} // namespace

StreamedWav::StreamedWav(std::filesystem::path target, int sampleRate)
    : file_(std::move(target)), sampleRate_(sampleRate) {
    // The 44-byte header of an empty file: RIFF size 36, fmt chunk size 16, format 1 (PCM), 1
    // channel, the rate, bytes per second rate * 2 (48000 at 24000 Hz), block 2 bytes, 16 bits,
    // data size 0.
    std::uint8_t header[44];
    std::memcpy(header, "RIFF\0\0\0\0WAVEfmt ", 16);
    putU32(header + 4, 36);
    putU32(header + 16, 16);
    putU16(header + 20, 1);
    putU16(header + 22, 1);
    putU32(header + 24, static_cast<std::uint32_t>(sampleRate));
    putU32(header + 28, static_cast<std::uint32_t>(sampleRate) * 2);
    putU16(header + 32, 2);
    putU16(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    putU32(header + 40, 0);
    file_.write(std::span<const std::uint8_t>(header));
}

// Every sample is checked and the length is tested before any byte is written, so a refused block
// leaves the file as it was. Example: 1000 samples before, and the bad one at index 5 of this
// block, gives "after 1005 samples".
void StreamedWav::append(std::span<const float> samples) {
    if (closed_) throw ToolError(ExitStatus::failed, target(), "written after it was closed");
    if (samples.empty()) return;
    const auto bad = std::find_if(samples.begin(), samples.end(), [](float x) { return !std::isfinite(x); });
    if (bad != samples.end())
        throw ToolError(ExitStatus::failed, target(),
                        "the synthesizer produced a sample that is not a finite number after " +
                            std::to_string(samples_ + static_cast<std::uint64_t>(bad - samples.begin())) +
                            " samples; nothing was written");
    const std::uint64_t dataBytes = 2 * (samples_ + samples.size());
    if (dataBytes > kMaxDataBytes) throw ToolError(ExitStatus::failed, target(), "longer than a WAV file can hold");
    std::vector<std::uint8_t> block(2 * samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Clamped to [-1, 1] and scaled by 32767, so -1 gives -32767; lrint rounds in the current
        // mode, by default to nearest with ties to even (0.5 gives 16383.5, which becomes 16384).
        const float clipped = std::clamp(samples[i], -1.0f, 1.0f);
        putU16(block.data() + 2 * i, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lrint(clipped * 32767.0f))));
    }
    file_.write(block);
    // Counted only after the write succeeded, so a failed write leaves the count unchanged.
    samples_ += samples.size();
    if (!file_.rewritable()) return; // a pipe or device: the header keeps its zero sizes, as a streamed WAV does
    std::uint8_t size[4];
    // Sizes are rewritten after each block, so the file is a whole WAV between appends. Example:
    // 100 samples give data 200 and RIFF 236.
    putU32(size, static_cast<std::uint32_t>(36 + dataBytes));
    file_.writeAt(4, size);
    putU32(size, static_cast<std::uint32_t>(dataBytes));
    file_.writeAt(40, size);
}

// Safe to call twice; a StreamedWav never closed is discarded with its OutputFile.
void StreamedWav::close() {
    if (closed_) return;
    closed_ = true;
    file_.commit();
}

// ---- standard output ---------------------------------------------------------------------------------------

namespace {

// The reason of the first write to standard output that failed (0 while none has): the stream's error flag
// outlives the failed flush, its errno does not.
std::atomic<int> standardOutputError{0};

} // namespace

// errno is cleared first, so a failure that sets none is recorded as EIO; ferror also catches an
// earlier write that failed. Only the first reason is kept.
bool flushStandardOutput() noexcept {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout)) return true;
    int expected = 0;
    standardOutputError.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
    return false;
}

// flushStandardOutput records a reason on every failure, so the error carries the first one:
// status 1, "standard output: cannot write: <reason>".
void finishStandardOutput() {
    if (flushStandardOutput()) return;
    throw writeError("standard output", "cannot write", standardOutputError.load());
}

} // namespace tools
