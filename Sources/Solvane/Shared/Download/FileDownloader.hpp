// Puts one file of a hub repository in place: skips files already there, creates empty files without
// a request, streams the others into "<destination>.partial", resumes a partial file when the server
// proves (If-Range with the stored validator in "<destination>.partial.etag") that it has not changed,
// retries transient failures, refuses HTML pages, empty bodies and wrong sizes, and moves a file to its
// destination only after it passed those checks. Callers do not download one destination concurrently.
#pragma once

#include "Platform/Networking/Session.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"
#include "Solvane/Shared/Download/RemoteFile.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace solvane::FileDownloader {

enum class Outcome { alreadyPresent, createdEmpty, downloaded };

// `recoverBlockedPathsWithin`: when given, the destination's folders are made only below that folder
// (ModelCache::prepareFolders), and one of them that is blocked (a file, a link to no folder) is staged whole
// beside it and replaces it once the file arrived; otherwise folders are created plainly.
Outcome ensure(const RemoteFile& file, const std::string& from, const std::filesystem::path& at,
               const std::optional<std::filesystem::path>& recoverBlockedPathsWithin,
               const std::optional<net::SessionConfiguration>& configuration, const ByteProgressCallback& onBytes,
               const std::stop_token& stop = {});

// Like `ensure`, but a file already at `at` is replaced too: the new copy is complete and checked before it is
// renamed over the old one, so the old file stays whenever the transfer fails.
Outcome replace(const RemoteFile& file, const std::string& from, const std::filesystem::path& at,
                const std::optional<std::filesystem::path>& recoverBlockedPathsWithin,
                const std::optional<net::SessionConfiguration>& configuration, const ByteProgressCallback& onBytes,
                const std::stop_token& stop = {});

// The first half of `replace`: the file complete and checked at the path returned, where `commit` takes it:
// partialPath(at), or, when a folder of `at` is blocked, inside partialPath(<that folder>); nothing at `at` or
// in the way is touched.
std::filesystem::path stage(const RemoteFile& file, const std::string& from, const std::filesystem::path& at,
                            const std::optional<std::filesystem::path>& recoverBlockedPathsWithin,
                            const std::optional<net::SessionConfiguration>& configuration,
                            const ByteProgressCallback& onBytes, const std::stop_token& stop = {});
// What keeps a staged file from being put in place: a folder with files where the file (or its staged folder)
// goes. Commits check every file first.
std::optional<std::filesystem::path> inTheWay(const std::filesystem::path& staged, const std::filesystem::path& at);
// Renames a staged file over `at` (an empty folder in the way goes first), or its staged folder over the blocked
// one; a folder with files in the way ends with FileError naming it.
void commit(const std::filesystem::path& staged, const std::filesystem::path& at);

// A small file into memory, with the hub request, retries and the same checks (no size check).
std::vector<std::uint8_t> fetchData(const std::string& url, const std::string& description, int maxAttempts,
                                    double minBackoff,
                                    const std::optional<net::SessionConfiguration>& configuration = std::nullopt,
                                    const std::stop_token& stop = {});

// Attempts of one transfer into `partialURL`, retried; returns the validated partial file.
std::filesystem::path download(const net::Request& request, const std::string& path, std::int64_t expectedSize,
                               const std::filesystem::path& partialURL, const ByteProgressCallback& onProgress,
                               int maxAttempts, double minBackoff,
                               const std::optional<net::SessionConfiguration>& configuration,
                               const std::stop_token& stop = {});

// One streamed transfer into `to`; returns the response without judging its status. A body that passes
// `expectedSize` (when at least 1) or the size the answer announces ends the transfer with OversizedBody.
net::HTTPResponse streamDownload(const net::Request& request, const std::filesystem::path& to,
                                 std::int64_t resumeOffset, std::int64_t expectedSize,
                                 const std::optional<net::SessionConfiguration>& configuration,
                                 const ByteProgressCallback& onProgress,
                                 const std::function<void(const net::HTTPResponse&)>& onResponse,
                                 const std::stop_token& stop = {});

// Throws DownloadError::invalidArtifact for an HTML content type, an empty file, a body that begins
// with HTML markup, or a size other than the expected one (when that is at least 1).
void validateDownloadedArtifact(const std::filesystem::path& at, const net::HTTPResponse* response,
                                const std::string& path, std::int64_t expectedSize);

// A strong "ETag", else "Last-Modified".
std::optional<std::string> resumeValidator(const net::HTTPResponse& response);
std::int64_t fileSize(const std::filesystem::path& at);
void clearPartialDownload(const std::filesystem::path& partialURL);

std::filesystem::path partialPath(const std::filesystem::path& destination);   // "<dest>.partial"
std::filesystem::path validatorPath(const std::filesystem::path& partialURL);  // "<partial>.etag"

} // namespace solvane::FileDownloader
