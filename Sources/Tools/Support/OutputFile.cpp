#include "Tools/Support/OutputFile.hpp"

#include "Tools/Support/ExitStatus.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tools {

namespace {

ToolError writeError(const std::filesystem::path& file, const char* what, int error) {
    return ToolError(ExitStatus::failed, file, std::string(what) + ": " + std::strerror(error));
}

void writeAll(int fd, const std::uint8_t* data, std::size_t size, const std::filesystem::path& file) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw writeError(file, "cannot write", n < 0 ? errno : EIO);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// A new file beside `target` that no other run uses: ".<name>.<random>.tmp".
int openTemporary(const std::filesystem::path& target, std::filesystem::path& temporary) {
    std::random_device seed;
    std::mt19937_64 random(seed() ^ static_cast<std::uint64_t>(::getpid()));
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%012llx.tmp",
                      static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
        temporary = folder / std::string(".").append(target.filename().string()).append(suffix);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666 & ~currentUmask());
        if (fd >= 0) return fd;
        if (errno != EEXIST) throw writeError(target, "cannot create a file beside it", errno);
    }
    throw writeError(target, "cannot create a file beside it", EEXIST);
}

} // namespace

OutputFile::OutputFile(std::filesystem::path target) : target_(std::move(target)) {
    struct stat info {};
    if (::stat(target_.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        throw ToolError(ExitStatus::failed, target_, "is a folder");
    if (::stat(target_.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) throw writeError(target_, "cannot open", errno);
        return;
    }
    fd_ = openTemporary(target_, temporary_);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void OutputFile::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) throw ToolError(ExitStatus::failed, target_, "written after it was closed");
    writeAll(fd_, bytes.data(), bytes.size(), target_);
}

void OutputFile::write(std::string_view text) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void OutputFile::commit() {
    if (fd_ < 0) throw ToolError(ExitStatus::failed, target_, "committed twice");
    // A device or pipe written in place cannot be synced (EINVAL): only its writes and close count.
    if (!temporary_.empty() && ::fsync(fd_) != 0) throw writeError(target_, "cannot write", errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw writeError(target_, "cannot write", errno);
    if (temporary_.empty()) return;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) throw writeError(target_, "cannot replace", errno);
    temporary_.clear();
}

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

volatile std::sig_atomic_t interruptedFlag = 0;
struct sigaction previousInt {}, previousTerm {};

void onInterrupt(int) { interruptedFlag = 1; }

constexpr std::uint64_t kHeaderBytes = 44;
constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;

void putU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void putU16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

} // namespace

StreamedWav::StreamedWav(std::filesystem::path target, int sampleRate)
    : target_(std::move(target)), sampleRate_(sampleRate) {
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw writeError(target_, "cannot create", errno);
    struct stat info {};
    seekable_ = ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
    std::uint8_t header[kHeaderBytes];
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
    try {
        writeAll(fd_, header, sizeof header, target_);
    } catch (...) {
        ::close(fd_);
        throw;
    }
    interruptedFlag = 0;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previousInt);
    ::sigaction(SIGTERM, &action, &previousTerm);
}

StreamedWav::~StreamedWav() {
    if (fd_ >= 0) ::close(fd_);
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
}

bool StreamedWav::interrupted() { return interruptedFlag != 0; }

void StreamedWav::writeAt(std::uint64_t offset, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw writeError(target_, "cannot write", n < 0 ? errno : EIO);
        bytes += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
}

void StreamedWav::append(std::span<const float> samples) {
    if (fd_ < 0) throw ToolError(ExitStatus::failed, target_, "written after it was closed");
    if (samples.empty()) return;
    const auto bad = std::find_if(samples.begin(), samples.end(), [](float x) { return !std::isfinite(x); });
    if (bad != samples.end())
        throw ToolError(ExitStatus::failed, target_,
                        "the synthesizer produced a sample that is not a finite number; the file holds the " +
                            std::to_string(samples_) + " samples before it");
    const std::uint64_t dataBytes = 2 * (samples_ + samples.size());
    if (dataBytes > kMaxDataBytes) throw ToolError(ExitStatus::failed, target_, "longer than a WAV file can hold");
    std::vector<std::uint8_t> block(2 * samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float clipped = std::clamp(samples[i], -1.0f, 1.0f);
        putU16(block.data() + 2 * i, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lrint(clipped * 32767.0f))));
    }
    if (!seekable_) {
        // A pipe or device: the header keeps its zero sizes, as a WAV streamed to a pipe does.
        writeAll(fd_, block.data(), block.size(), target_);
        samples_ += samples.size();
        return;
    }
    writeAt(kHeaderBytes + 2 * samples_, block.data(), block.size());
    samples_ += samples.size();
    std::uint8_t size[4];
    putU32(size, static_cast<std::uint32_t>(36 + dataBytes));
    writeAt(4, size, 4);
    putU32(size, static_cast<std::uint32_t>(dataBytes));
    writeAt(40, size, 4);
}

void StreamedWav::close() {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    if (::fsync(fd) != 0 && errno != EINVAL) {
        const int error = errno;
        ::close(fd);
        throw writeError(target_, "cannot write", error);
    }
    if (::close(fd) != 0) throw writeError(target_, "cannot write", errno);
}

// ---- standard output ---------------------------------------------------------------------------------------

namespace {

// The reason of the first write to standard output that failed (0 while none has): the stream's error flag
// outlives the failed flush, its errno does not.
std::atomic<int> standardOutputError{0};

} // namespace

bool flushStandardOutput() noexcept {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout)) return true;
    int expected = 0;
    standardOutputError.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
    return false;
}

void finishStandardOutput() {
    if (flushStandardOutput()) return;
    throw writeError("standard output", "cannot write", standardOutputError.load());
}

} // namespace tools
