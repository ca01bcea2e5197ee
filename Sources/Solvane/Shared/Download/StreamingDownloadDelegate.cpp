/*
 * Implements the transfer delegate that writes one HTTP answer into a file as it arrives. It
 * expects didReceiveResponse first, which checks the status, the range and the size and opens the
 * file; then didReceiveData for each chunk, which writes within the limit; then didComplete, which
 * closes the file and records the outcome. When either of the first two fails, it stores its error
 * in the shared state and returns false to cancel the transfer, and result() later rethrows that
 * error. One mutex guards all of the state.
 */
#include "Solvane/Shared/Download/StreamingDownloadDelegate.hpp"

#include "Platform/Foundation/ExitCleanup.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"

#include <cerrno>
#include <charconv>
#include <system_error>
#include <unistd.h>

namespace solvane {
namespace {

std::optional<std::int64_t> parseInt(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// The total after "/" in "bytes a-b/total".
std::optional<std::int64_t> contentRangeTotal(const std::string& value) {
    // Splits on every slash and keeps the last non-empty piece, so "bytes 0-99/500" gives "500".
    std::vector<std::string_view> pieces;
    std::string_view rest = value;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto piece = rest.substr(0, slash);
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    if (pieces.empty()) return std::nullopt;
    return parseInt(pieces.back());
}

// The first byte in "bytes a-b/total".
std::optional<std::int64_t> contentRangeStart(const std::string& value) {
    std::string_view v = value;
    // The "bytes " unit is required: "bytes 1000-1999/5000" gives 1000, and anything else gives
    // nothing, which a 206 answer then treats as a mismatch.
    if (v.rfind("bytes ", 0) != 0) return std::nullopt;
    v.remove_prefix(6);
    return parseInt(v.substr(0, v.find('-')));
}

std::exception_ptr systemError(const std::string& what) {
    // Reads errno at once, so it must be called straight after the failing call, before anything
    // else can change errno.
    return std::make_exception_ptr(std::system_error(errno, std::generic_category(), what));
}

} // namespace

RangeMismatch::RangeMismatch(std::int64_t expected_, std::optional<std::int64_t> got_)
    : std::runtime_error("server answered a resume from byte " + std::to_string(expected_) + " with " +
                         (got_ ? "bytes from " + std::to_string(*got_) : std::string("no Content-Range"))),
      expected(expected_), got(got_) {}

OversizedBody::OversizedBody(std::int64_t announced_)
    : std::runtime_error("server sent more than the announced " + std::to_string(announced_) + " bytes"),
      announced(announced_) {}

StreamingDownloadDelegate::StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset,
                                                     std::int64_t expectedSize, ByteProgressCallback onProgress,
                                                     std::function<void(const net::HTTPResponse&)> onResponse,
                                                     std::int64_t maxSize)
    : destination_(std::move(destination)), resumeOffset_(resumeOffset), expectedSize_(expectedSize), maxSize_(maxSize),
      onProgress_(std::move(onProgress)), onResponse_(std::move(onResponse)) {}

StreamingDownloadDelegate::~StreamingDownloadDelegate() {
    // Closes a file that is still open if the delegate is destroyed before didComplete has run.
    if (state_.handle) std::fclose(state_.handle);
}

bool StreamingDownloadDelegate::didReceiveResponse(const net::HTTPResponse& response) {
    if (onResponse_) onResponse_(response);
    // No handle is opened here, so didReceiveData drops the chunks of the error body and lets the
    // transfer go on.
    if (response.statusCode < 200 || response.statusCode > 299) return true; // body dropped, file untouched

    const auto contentRange = response.headers.value("Content-Range");
    std::int64_t start = 0;
    if (response.statusCode == 206) {
        // Appending bytes that do not continue the file would corrupt it.
        const auto first = contentRange ? contentRangeStart(*contentRange) : std::nullopt;
        if (!first || *first != resumeOffset_) {
            std::lock_guard lock(mutex_);
            state_.writeError = std::make_exception_ptr(RangeMismatch(resumeOffset_, first));
            return false;
        }
        // From here on, progress and the limit count from the resumed offset, so the bytes already
        // on disk count toward the file's size.
        start = resumeOffset_;
    }
    // For example, a 206 with "bytes 1000-1999/5000" gives a total of 5000, and a 200 with no
    // Content-Range and a length of 4096 gives 4096. When neither is known, the total stays -1.
    std::int64_t total = -1;
    if (auto t = contentRange ? contentRangeTotal(*contentRange) : std::nullopt) total = *t;
    else if (response.expectedContentLength >= 0) total = start + response.expectedContentLength;
    // A total of -1 never exceeds the cap, so a body of unknown length is left to the per-chunk
    // check.
    if (maxSize_ >= 0 && total > maxSize_) {
        std::lock_guard lock(mutex_);
        state_.writeError = std::make_exception_ptr(OversizedBody(maxSize_));
        return false; // not one byte of it is written
    }
    // Opened (and so perhaps created) before an ending program's cleanups run, or not at all.
    std::FILE* f = nullptr;
    // A 206 appends after the partial bytes. Any other 2xx truncates the file, so a full answer
    // replaces a stale partial file.
    const bool opened = foundation::makeBeforeExitCleanups(
        [&] { f = std::fopen(destination_.c_str(), response.statusCode == 206 ? "ab" : "wb"); });
    std::exception_ptr error;
    if (!opened) {
        error = std::make_exception_ptr(
            std::runtime_error("cannot open " + destination_.string() + ": the program is ending"));
    } else if (!f) {
        error = systemError("cannot open " + destination_.string());
    } else if (response.statusCode == 206 && std::fseek(f, 0, SEEK_END) != 0) {
        error = systemError("cannot seek in " + destination_.string());
    }

    // Stored under the same lock that result() and the counters read the state with.
    std::lock_guard lock(mutex_);
    if (error) {
        if (f) std::fclose(f);
        state_.writeError = error;
        return false;
    }
    state_.handle = f;
    state_.bytesWritten = start;
    state_.expectedTotal = total;
    // The listed size takes precedence over the answer's total, and the cap then lowers it. For
    // example, listed -1, total -1 and cap 50000000 give a limit of 50000000; listed 8000 with cap
    // 5000 gives 5000.
    state_.limit = expectedSize_ >= 1 ? expectedSize_ : total;
    if (maxSize_ >= 0 && (state_.limit < 0 || state_.limit > maxSize_)) state_.limit = maxSize_;
    return true;
}

bool StreamingDownloadDelegate::didReceiveData(std::span<const std::uint8_t> bytes) {
    std::optional<std::pair<std::int64_t, std::int64_t>> noted;
    {
        std::lock_guard lock(mutex_);
        // Without a handle (a non-2xx answer), chunks are dropped and the transfer continues.
        // After a stored error, the transfer is cancelled.
        if (!state_.handle || state_.writeError) return !state_.writeError;
        // Compared against the room that is left: with a limit of 1000 and 900 bytes written, a
        // 200-byte chunk exceeds the 100 left, and none of it is written.
        if (state_.limit >= 0 && static_cast<std::int64_t>(bytes.size()) > state_.limit - state_.bytesWritten) {
            state_.writeError = std::make_exception_ptr(OversizedBody(state_.limit));
            return false; // nothing past the announced size reaches the disk
        }
        // Flushed for each chunk, so that the file on disk matches bytesWritten whenever the
        // transfer stops.
        if (std::fwrite(bytes.data(), 1, bytes.size(), state_.handle) != bytes.size() ||
            std::fflush(state_.handle) != 0) {
            state_.writeError = systemError("cannot write " + destination_.string());
        } else {
            state_.bytesWritten += static_cast<std::int64_t>(bytes.size());
            noted.emplace(state_.bytesWritten, state_.expectedTotal);
        }
    }
    // The callback runs after the lock is released, so it may call bytesWritten() or
    // expectedTotal() without blocking on the same mutex.
    if (noted) {
        if (onProgress_) onProgress_(noted->first, noted->second);
        return true;
    }
    return false; // a write failed: cancel the transfer
}

void StreamingDownloadDelegate::didComplete(const net::HTTPResponse* response, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    // Only the first completion counts; a repeated call changes nothing.
    if (state_.finished) return;
    state_.finished = true;
    if (state_.handle) {
        std::fclose(state_.handle);
        state_.handle = nullptr;
    }
    if (response) state_.response = *response;
    // The delegate's own error is kept in preference to the one passed in, so a transfer it
    // cancelled reports why it was cancelled.
    state_.completionError = state_.writeError ? state_.writeError : error;
}

net::HTTPResponse StreamingDownloadDelegate::result() const {
    std::lock_guard lock(mutex_);
    // Before didComplete, both the error and the response are empty, so an early call also throws
    // invalidResponse.
    if (state_.completionError) std::rethrow_exception(state_.completionError);
    if (!state_.response) throw DownloadError::invalidResponse();
    return *state_.response;
}

std::int64_t StreamingDownloadDelegate::bytesWritten() const {
    std::lock_guard lock(mutex_);
    return state_.bytesWritten;
}

std::int64_t StreamingDownloadDelegate::expectedTotal() const {
    std::lock_guard lock(mutex_);
    return state_.expectedTotal;
}

} // namespace solvane
