/*
 * Converts an audio file to mono 32-bit float at a target rate, streams the samples into a scratch
 * file with no reachable name, then memory-maps that file as a DiskBackedAudioSampleSource.
 * makeDiskBackedSource opens the input, creates the scratch file and builds the converter.
 * streamConvert then pulls input through the converter's input block, kInputFrames at a time, and
 * appends each output block to the file with writeAll. After an fsync, the descriptor passes to
 * the mapping. Exceptions other than AudioSourceError are logged and wrapped as AudioSourceError.
 */
#include "Solvane/Shared/AudioSourceFactory.hpp"

#include "Platform/AVFAudio/AVAudioConverter.hpp"
#include "Platform/AVFAudio/AVAudioFile.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Solvane/Shared/NumberFormat.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace solvane {

namespace {

// Input frames read per pull; through the rate ratio, this also sizes the output buffer.
constexpr avf::AVAudioFrameCount kInputFrames = 16384;

// The name sits under $TMPDIR, or under /tmp when that is unset or empty, with a fresh UUID in
// each name.
std::filesystem::path makeTemporaryURL() {
    const auto folder = foundation::environment::get("TMPDIR");
    const std::filesystem::path base = folder && !folder->empty() ? std::filesystem::path(*folder) : "/tmp";
    return base / ("solvane-streaming-" + foundation::UUID().uuidString() + ".raw");
}

// The scratch file of the converted samples, in the temporary folder, made so that nobody can name it and no
// run leaves it behind however it ends (a kill too): an anonymous file (O_TMPFILE) where the filesystem has
// them, else one unlinked as soon as it is open. It lives as long as its descriptor, then its mapping.
// `path` is the name it goes by in messages.
struct ScratchFile {
    std::filesystem::path path;
    int fd = -1;
    explicit ScratchFile(std::filesystem::path name) : path(std::move(name)) {
        // O_TMPFILE opens the folder itself and creates a file with no name there. Where the
        // filesystem lacks that, open fails and the named fallback below runs.
        fd = ::open(path.parent_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return;
        // A new file, never an existing one or the target of a link; readable by its owner only.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // After the unlink, the data is reachable only through fd. If this open fails too, fd
        // stays -1 and the caller reports the error with `path`.
        if (fd >= 0) ::unlink(path.c_str());
    }
    // Closing here releases the file, unless the descriptor was handed to the mapping, which sets
    // fd to -1 first.
    ~ScratchFile() {
        if (fd >= 0) ::close(fd);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
};

// Loops because write may store fewer bytes than asked. EINTR retries; any other error throws
// std::system_error, which makeDiskBackedSource wraps.
void writeAll(int fd, const void* data, std::size_t bytes) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(fd, p, bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot write the temporary audio file");
        }
        p += n;
        bytes -= static_cast<std::size_t>(n);
    }
}

// Returns the number of mono frames written. Each convert call fills at most one output buffer and
// calls `block` whenever it needs input, so the loop repeats until the converter reports
// endOfStream.
std::uint64_t streamConvert(avf::AVAudioFile& file, avf::AVAudioConverter& converter, int fd) {
    auto input = avf::AVAudioPCMBuffer::make(file.processingFormat(), kInputFrames);
    if (!input) throw AudioSourceError::failedToAllocateBuffer("Input", kInputFrames);
    // The output buffer holds one input block after the rate change. For example, 16384 frames
    // going from 44100 Hz to 16000 Hz gives ceil(5944.67) = 5945 frames, and never fewer than 1024
    // are allocated.
    const double outputFrames =
        std::ceil(converter.outputFormat().sampleRate() * kInputFrames / converter.inputFormat().sampleRate());
    // Clamped to the 32-bit frame-count range before the cast.
    const auto requested = static_cast<std::uint64_t>(std::clamp(outputFrames, 0.0, 4294967295.0));
    auto output = avf::AVAudioPCMBuffer::make(converter.outputFormat(),
                                              static_cast<avf::AVAudioFrameCount>(std::max<std::uint64_t>(requested, 1024)));
    if (!output) throw AudioSourceError::failedToAllocateBuffer("Output", requested);

    // The state the block sets is read and written under locks, so it stays consistent even if the
    // converter runs the block on another thread.
    std::mutex endLock, errorLock;
    bool ended = false;
    std::optional<std::string> readError;
    const avf::AVAudioConverterInputBlock block = [&](avf::AVAudioPacketCount,
                                                      avf::AVAudioConverterInputStatus& status) -> const avf::AVAudioPCMBuffer* {
        {
            std::lock_guard guard(endLock);
            // Once input has ended, every later call reports endOfStream without touching the
            // file, so the converter can drain what it holds.
            if (ended) {
                status = avf::AVAudioConverterInputStatus::endOfStream;
                return nullptr;
            }
        }
        // Frames left from the current read position, capped at one block; this is zero at end of
        // file.
        const std::int64_t left = file.length() - file.framePosition();
        const auto frames = static_cast<avf::AVAudioFrameCount>(std::clamp<std::int64_t>(left, 0, kInputFrames));
        // Reset first, so that a skipped or failed read leaves the buffer empty and ends the
        // stream below.
        input->setFrameLength(0);
        if (frames > 0) {
            try {
                file.read(*input, frames);
            } catch (const std::exception& e) {
                std::lock_guard guard(errorLock);
                readError = e.what();
                input->setFrameLength(0);
            }
        }
        if (input->frameLength() > 0) {
            status = avf::AVAudioConverterInputStatus::haveData;
            return input.get();
        }
        std::lock_guard guard(endLock);
        ended = true;
        status = avf::AVAudioConverterInputStatus::endOfStream;
        return nullptr;
    };

    std::uint64_t total = 0;
    for (;;) {
        // Cleared each pass so that frameLength counts only this pass's output.
        output->setFrameLength(0);
        std::optional<avf::AVAudioError> error;
        const auto status = converter.convert(*output, error, block);
        if (status == avf::AVAudioConverterOutputStatus::error)
            throw AudioSourceError::processingFailed(std::string("Audio conversion failed: ") +
                                                     (error ? error->what() : "Unknown error"));
        {
            std::lock_guard guard(errorLock);
            // A read failure also ended the input early; it is reported here rather than passing
            // for a normal end of stream.
            if (readError) throw AudioSourceError::processingFailed("Failed while reading audio: " + *readError);
        }
        const avf::AVAudioFrameCount n = output->frameLength();
        if (n > 0) {
            if (output->floatChannelData() == nullptr)
                throw AudioSourceError::processingFailed("Missing channel data during conversion");
            // Only channel 0 is written, because the output format is mono and non-interleaved.
            writeAll(fd, output->floatChannelData()[0], static_cast<std::size_t>(n) * sizeof(float));
            total += n;
        }
        // Frames from the final pass were already written above before this returns.
        if (status == avf::AVAudioConverterOutputStatus::endOfStream) return total;
    }
}

} // namespace

// message_ keeps the bare message, while what() carries the "Processing failed: " prefix.
AudioSourceError::AudioSourceError(std::string message)
    : SolvaneError("Processing failed: " + message), message_(std::move(message)) {}

AudioSourceError AudioSourceError::processingFailed(std::string message) { return AudioSourceError(std::move(message)); }

// The kind is lower-cased byte by byte, so "Input" becomes "input".
AudioSourceError AudioSourceError::failedToAllocateBuffer(const std::string& kind, std::uint64_t requestedFrames) {
    std::string lower = kind;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return processingFailed("Failed to allocate " + lower + " buffer (" + std::to_string(requestedFrames) + " frames)");
}

AudioSourceFactory::Result AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& url,
                                                                    int targetSampleRate) const {
    // The reported duration covers opening, conversion, flushing and mapping.
    const auto start = std::chrono::steady_clock::now();
    try {
        avf::AVAudioFile file(url);
        const avf::AVAudioFormat& inputFormat = file.processingFormat();

        // Until the descriptor is handed over, the destructor closes it on any throw below.
        ScratchFile temp(makeTemporaryURL());
        if (temp.fd < 0)
            throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + temp.path.string());

        const auto outputFormat = avf::AVAudioFormat::make(avf::AVAudioCommonFormat::pcmFormatFloat32,
                                                           static_cast<double>(targetSampleRate), 1, false);
        // make may return nothing; a missing output format is treated the same as a missing
        // converter.
        auto converter = outputFormat ? avf::AVAudioConverter::make(inputFormat, *outputFormat) : nullptr;
        if (!converter)
            throw AudioSourceError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                                     "; failed to create converter");
        logger_.debug("Streaming conversion " + formatNumber(inputFormat.sampleRate()) + "Hz×" +
                      std::to_string(inputFormat.channelCount()) + "ch → " + formatNumber(outputFormat->sampleRate()) +
                      "Hz×1ch");

        std::uint64_t total = 0;
        try {
            total = streamConvert(file, *converter, temp.fd);
        } catch (const std::exception& e) {
            logger_.error(std::string("Streaming conversion failed before file mapping: ") + e.what());
            throw;
        }
        // A full disk shows here rather than as a fault when the mapping is read.
        if (::fsync(temp.fd) != 0 && errno != EINVAL)
            throw std::system_error(errno, std::generic_category(), "cannot flush the temporary audio file");
        // The mapping takes the descriptor over (and closes it on failure too).
        const int fd = std::exchange(temp.fd, -1);
        // temp.path only names the file in messages; the mapping reaches the data through fd
        // alone.
        auto mapped = std::make_shared<const foundation::MappedFile>(fd, temp.path);
        logger_.debug("Streaming audio temp file size=" + std::to_string(mapped->size()) + " bytes");
        logger_.debug("Streaming audio total samples=" + std::to_string(total));
        DiskBackedAudioSampleSource source(std::move(mapped), temp.path);
        // A mismatch between the mapped size and the frames written is only logged; the source
        // keeps its own count.
        if (static_cast<std::uint64_t>(source.sampleCount()) != total)
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                            ", tracked=" + std::to_string(total) + "); continuing");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return Result{std::move(source), seconds};
    } catch (const AudioSourceError&) {
        throw;
    } catch (const std::exception& e) {
        const std::string text = std::string("Streaming audio source creation failed: ") + e.what();
        logger_.error(text);
        throw AudioSourceError::processingFailed(text);
    }
}

} // namespace solvane
