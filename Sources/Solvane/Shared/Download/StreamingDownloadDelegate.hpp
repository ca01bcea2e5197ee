// Streams one transfer into a partial file, chunk by chunk, with live byte progress; the waiting
// download learns the response when the transfer has ended. Private to the download code.
// A 206 answer is appended only when its "Content-Range" starts exactly at the bytes on disk;
// otherwise the transfer is cancelled with RangeMismatch and nothing is written. A body that grows past the
// announced size (the listing's, else the answer's own) is cancelled with OversizedBody before the excess is
// written. With a cap (`maxSize`), an answer that announces more is refused before its body, and a body of unknown
// length that grows past the cap is cancelled with OversizedBody the same way.
#pragma once

#include "Platform/Networking/Session.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

namespace solvane {

// A 206 answer for other bytes than the partial file holds.
class RangeMismatch : public std::runtime_error {
public:
    RangeMismatch(std::int64_t expected, std::optional<std::int64_t> got);
    std::int64_t expected;
    std::optional<std::int64_t> got;
};

// A body longer than the size announced for it.
class OversizedBody : public std::runtime_error {
public:
    explicit OversizedBody(std::int64_t announced);
    std::int64_t announced;
};

class StreamingDownloadDelegate final : public net::TransferDelegate {
public:
    // `expectedSize`: the whole file's size as listed, -1 when unknown. `maxSize`: the most the file may hold, -1
    // for no cap.
    StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset, std::int64_t expectedSize,
                              ByteProgressCallback onProgress,
                              std::function<void(const net::HTTPResponse&)> onResponse, std::int64_t maxSize = -1);
    ~StreamingDownloadDelegate() override;

    bool didReceiveResponse(const net::HTTPResponse& response) override;
    bool didReceiveData(std::span<const std::uint8_t> bytes) override;
    void didComplete(const net::HTTPResponse* response, std::exception_ptr error) override;

    // After the transfer: the response, or throws the write error, the transport error, or
    // DownloadError::invalidResponse.
    net::HTTPResponse result() const;

    std::int64_t bytesWritten() const;
    std::int64_t expectedTotal() const;

private:
    struct State {
        std::FILE* handle = nullptr;
        std::int64_t bytesWritten = 0;
        std::int64_t expectedTotal = -1;
        std::int64_t limit = -1; // the most the file may hold, -1 for no limit
        std::exception_ptr writeError;
        bool finished = false;
        std::optional<net::HTTPResponse> response;
        std::exception_ptr completionError;
    };

    std::filesystem::path destination_;
    std::int64_t resumeOffset_;
    std::int64_t expectedSize_;
    std::int64_t maxSize_;
    ByteProgressCallback onProgress_;
    std::function<void(const net::HTTPResponse&)> onResponse_;
    mutable std::mutex mutex_;
    State state_;
};

} // namespace solvane
