/*
 * Downloads one hub file into a staged partial path and then moves it into place. `ensure` and
 * `replace` go through fetchInto, which calls `stage` and then `commit`; `stage` makes the
 * folders, then either creates an empty file directly or calls `download`, whose retried attempts
 * each call `streamDownload` and then `validateDownloadedArtifact`. Attempts and runs share state
 * only through the partial file and the validator file beside it. An attempt resumes from the
 * partial file's length only when the validator file holds a value, and both files are cleared
 * whenever the partial content is judged unusable. `fetchData` applies the same retry, rate-limit
 * and content checks to small bodies kept in memory.
 */
#include "Solvane/Shared/Download/FileDownloader.hpp"

#include "Platform/Foundation/BoundedFile.hpp"
#include "Platform/Foundation/ExitCleanup.hpp"
#include "Platform/Networking/NetworkError.hpp"
#include "Solvane/ModelRegistry.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/FileError.hpp"
#include "Solvane/Shared/Download/HFClient.hpp"
#include "Solvane/Shared/Download/ModelCache.hpp"
#include "Solvane/Shared/Download/RetryPolicy.hpp"
#include "Solvane/Shared/Download/StreamingDownloadDelegate.hpp"

#include "Platform/Networking/URL.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace solvane::FileDownloader {
namespace {

// One logger for the whole file, built on first use; it is passed to RetryPolicy::withRetry and
// also used for the resume message.
const AppLogger& logger() {
    static const AppLogger log("DownloadUtils");
    return log;
}

// ASCII lower-casing; the cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The validator kept beside a partial file: an ETag or a date, a header's value. A file that is missing, not a
// regular file or longer than any header is no validator, and the partial file is then fetched anew.
std::optional<std::string> readValidator(const fs::path& p) {
    std::string text;
    try {
        text = foundation::readFile(p, 64 * 1024);
    } catch (const foundation::FileReadError&) {
        return std::nullopt;
    }
    // Surrounding whitespace, such as a trailing newline, is stripped; a file holding only
    // whitespace gives an empty string, which download treats like no validator at all.
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.back())) text.pop_back();
    std::size_t i = 0;
    while (i < text.size() && space(text[i])) ++i;
    return text.substr(i);
}

// Written to a temporary file and renamed over the target; failures are ignored.
// Made before an ending program's cleanups run or not at all, so that they never miss it.
void writeAtomically(const fs::path& target, const std::string& text) {
    foundation::makeBeforeExitCleanups([&] {
        const fs::path tmp = target.string() + ".tmp";
        std::error_code ec;
        {
            // The stream lives in its own block so that it is closed, and its bytes flushed,
            // before the rename below; a temporary file that cannot be opened leaves the old
            // validator as it was.
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            if (!out) return;
            out << text;
            // A failed write leaves no temporary file behind, and the old validator stays.
            if (!out) {
                out.close();
                fs::remove(tmp, ec);
                return;
            }
        }
        // rename replaces an existing validator file in one step; when it fails, the temporary
        // copy is removed and the old validator stays.
        fs::rename(tmp, target, ec);
        if (ec) fs::remove(tmp, ec);
    });
}

// Errors, a missing path among them, are swallowed through the error_code overload.
void removeQuietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Builds a session of its own in `own` when a configuration is given, else returns the shared hub
// session; `own` must outlive every use of the returned reference.
const net::Session& sessionFor(const std::optional<net::SessionConfiguration>& configuration,
                               std::optional<net::Session>& own) {
    if (!configuration) return HFClient::session();
    own.emplace(*configuration);
    return *own;
}

// The checks run in this order: an HTML Content-Type (lowered first, so "Text/HTML; charset=utf-8"
// fails), then a size of 0 or less, then HTML markup at the start of `head`; a null `response`
// skips only the header test.
void checkContent(std::span<const std::uint8_t> head, const net::HTTPResponse* response, std::int64_t size,
                  const std::string& path) {
    if (response) {
        if (auto type = response->headers.value("Content-Type")) {
            const std::string t = lower(*type);
            if (t.find("text/html") != std::string::npos)
                throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + t);
        }
    }
    if (size <= 0) throw DownloadError::invalidArtifact(path, "empty file");
    if (HFClient::looksLikeHTML(head))
        throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
}

} // namespace

// For "model.bin" these give "model.bin.partial" and, from that, "model.bin.partial.etag".
fs::path partialPath(const fs::path& destination) { return destination.string() + ".partial"; }
fs::path validatorPath(const fs::path& partialURL) { return partialURL.string() + ".etag"; }

// A missing or unreadable file counts as size 0, so callers cannot tell it from an empty one.
std::int64_t fileSize(const fs::path& at) {
    std::error_code ec;
    const auto size = fs::file_size(at, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

// Removes the partial file and its validator together, so a later attempt neither resumes nor
// trusts a stale validator.
void clearPartialDownload(const fs::path& partialURL) {
    removeQuietly(partialURL);
    removeQuietly(validatorPath(partialURL));
}

// A weak ETag ("W/...") is passed over because If-Range accepts only a strong validator;
// Last-Modified is the fallback, and the result is nullopt when neither header is present.
std::optional<std::string> resumeValidator(const net::HTTPResponse& response) {
    if (auto etag = response.headers.value("ETag"); etag && etag->rfind("W/", 0) != 0) return etag;
    return response.headers.value("Last-Modified");
}

void validateDownloadedArtifact(const fs::path& at, const net::HTTPResponse* response, const std::string& path,
                                std::int64_t expectedSize) {
    // A size that cannot be read becomes 0 and then fails as an empty file.
    std::error_code ec;
    const auto raw = fs::file_size(at, ec);
    const std::int64_t size = ec ? 0 : static_cast<std::int64_t>(raw);
    std::vector<std::uint8_t> head;
    if (size > 0) {
        std::ifstream in(at, std::ios::binary);
        if (in) {
            // At most the first 512 bytes are read for the markup test; gcount shrinks the buffer
            // for a shorter file, so a 100-byte file gives a 100-byte head.
            head.resize(512);
            in.read(reinterpret_cast<char*>(head.data()), 512);
            head.resize(static_cast<std::size_t>(in.gcount()));
        }
    }
    checkContent(head, response, size, path);
    // An expectedSize below 1 means the size is unknown and skips this test; expected 2048 with
    // 2000 bytes on disk fails with "expected 2048 bytes, got 2000".
    if (expectedSize >= 1 && expectedSize != size)
        throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                       " bytes, got " + std::to_string(size) + ")");
}

net::HTTPResponse streamDownload(const net::Request& request, const fs::path& to, std::int64_t resumeOffset,
                                 std::int64_t expectedSize,
                                 const std::optional<net::SessionConfiguration>& configuration,
                                 const ByteProgressCallback& onProgress,
                                 const std::function<void(const net::HTTPResponse&)>& onResponse,
                                 const std::stop_token& stop) {
    // The delegate is given the target, the resume offset and the expected size, and it forwards
    // progress and the arriving response to the two callbacks; its result is what this function
    // returns.
    StreamingDownloadDelegate delegate(to, resumeOffset, expectedSize, onProgress, onResponse);
    // `own` holds a configured session for the length of this call; without a configuration the
    // shared hub session is used.
    std::optional<net::Session> own;
    const net::Session& session =
        configuration ? own.emplace(*configuration) : HFClient::session();
    session.perform(request, delegate, stop);
    return delegate.result();
}

fs::path download(const net::Request& baseRequest, const std::string& path, std::int64_t expectedSize,
                  const fs::path& partialURL, const ByteProgressCallback& onProgress, int maxAttempts,
                  double minBackoff, const std::optional<net::SessionConfiguration>& configuration,
                  const std::stop_token& stop) {
    const fs::path validatorFile = validatorPath(partialURL);
    // Each attempt below reads the partial file and the validator from disk again, so what an
    // earlier attempt or an earlier run left there decides whether this one resumes.
    return RetryPolicy::withRetry(
        path, maxAttempts, minBackoff, logger(),
        [&](int attempt) -> fs::path {
            // Offline mode and cancellation are checked at the start of every attempt, before any
            // request is built.
            if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + path + ")");
            if (stop.stop_requested()) throw net::Error(net::Error::Code::cancelled, "cancelled");
            net::Request request = baseRequest;
            const std::int64_t existing = fileSize(partialURL);
            const auto validator = readValidator(validatorFile);
            std::int64_t start = 0;
            // Resuming needs both a non-empty partial file and a non-empty validator; a partial
            // file without a validator is removed, since its content cannot be tied to the
            // server's copy.
            if (existing > 0 && validator && !validator->empty()) {
                // A partial file that already reached the listed size is checked on disk with no
                // request; if it passes it is the result, otherwise it is cleared and this attempt
                // starts from byte 0.
                if (expectedSize >= 1 && existing >= expectedSize) {
                    try {
                        validateDownloadedArtifact(partialURL, nullptr, path, expectedSize);
                        removeQuietly(validatorFile);
                        return partialURL;
                    } catch (const DownloadError&) {
                        clearPartialDownload(partialURL);
                    }
                } else {
                    // With 1000 bytes on disk this asks for "bytes=1000-"; If-Range makes the
                    // server send the whole file instead when the validator no longer matches.
                    request.headers.add("Range", "bytes=" + std::to_string(existing) + "-");
                    request.headers.add("If-Range", *validator);
                    logger().info("Resuming " + path + " from byte " + std::to_string(existing) + " (attempt " +
                                  std::to_string(attempt) + ")");
                    start = existing;
                }
            } else if (existing > 0) {
                clearPartialDownload(partialURL);
            }

            // Stores the validator only from a full 2xx answer; a 206 keeps the one the resume
            // relied on, and a full answer without a validator removes the file so that a later
            // attempt cannot resume against other content.
            const auto recordValidator = [&](const net::HTTPResponse& r) {
                if (r.statusCode < 200 || r.statusCode > 299 || r.statusCode == 206) return;
                if (auto v = resumeValidator(r)) writeAtomically(validatorFile, *v);
                else removeQuietly(validatorFile);
            };
            net::HTTPResponse response;
            try {
                response = streamDownload(request, partialURL, start, expectedSize, configuration, onProgress,
                                          recordValidator, stop);
            } catch (const RangeMismatch& mismatch) {
                // Not appended: the next attempt starts the file from 0.
                clearPartialDownload(partialURL);
                throw DownloadError::invalidArtifact(path, mismatch.what());
            } catch (const OversizedBody& oversized) {
                // Not the file that was listed: a failed attempt, and the next one starts from 0.
                clearPartialDownload(partialURL);
                throw DownloadError::invalidArtifact(path, oversized.what());
            }
            const int status = response.statusCode;
            // 429 and 503 become rateLimited; when Retry-After parses, the error travels inside
            // RetryAfterHint together with the wait in seconds.
            if (status == 429 || status == 503) {
                auto error = DownloadError::rateLimited(
                    status, "Rate limited while downloading " + path + " (HTTP " + std::to_string(status) + ")");
                if (auto wait = HFClient::retryAfter(response))
                    throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *wait);
                throw error;
            }
            // The server refused the requested range, so the partial file is dropped and the next
            // attempt starts from 0.
            if (status == 416) {
                clearPartialDownload(partialURL);
                throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
            }
            // Any other non-2xx status keeps the partial file and its validator for a later
            // attempt, and the status is wrapped in HTTPStatusError.
            if (status < 200 || status > 299)
                throw DownloadError::downloadFailed(path, std::make_exception_ptr(net::HTTPStatusError(status)));
            // The whole file is checked together with the response's Content-Type; a failure drops
            // the partial file so that no later attempt resumes content that failed.
            try {
                validateDownloadedArtifact(partialURL, &response, path, expectedSize);
            } catch (...) {
                clearPartialDownload(partialURL);
                throw;
            }
            // Once the file passes its checks, the validator is no longer needed; the partial file
            // is returned for commit to rename.
            removeQuietly(validatorFile);
            return partialURL;
        },
        stop);
}

namespace {

// The folders of `at` (below `recoverBlockedPathsWithin` when given); returns what blocks them there (no folder).
std::optional<fs::path> makeParent(const fs::path& at, const std::optional<fs::path>& recoverBlockedPathsWithin) {
    // prepareFolders returns the blocked folder, if any; without a recovery root, folders are
    // created plainly and a failure throws.
    if (recoverBlockedPathsWithin) return ModelCache::prepareFolders(at.parent_path(), *recoverBlockedPathsWithin);
    std::error_code ec;
    fs::create_directories(at.parent_path(), ec);
    if (ec) throw fs::filesystem_error("cannot create folder", at.parent_path(), ec);
    return std::nullopt;
}

// The folder of `at`'s path that its staged copy replaces whole: the one whose "<folder>.partial" holds it.
std::optional<fs::path> stagedFolderOf(const fs::path& staged, const fs::path& at) {
    // Walks upward from `at`'s parent toward the root; for `at` "/c/m/a/b.bin" staged as
    // "/c/m/a.partial/b.bin", the first folder tried, "/c/m/a", matches.
    for (fs::path folder = at.parent_path(); folder.has_relative_path() && folder != folder.parent_path();
         folder = folder.parent_path())
        if (staged == partialPath(folder) / at.lexically_relative(folder)) return folder;
    return std::nullopt;
}

bool isFolderWithFiles(const fs::path& path) {
    std::error_code ec;
    // symlink_status keeps a link to a folder from counting, so only a real folder is considered,
    // and only when it has entries.
    return fs::is_directory(fs::symlink_status(path, ec)) && !fs::is_empty(path, ec);
}

Outcome fetchInto(const RemoteFile& file, const std::string& from, const fs::path& at,
                  const std::optional<fs::path>& recoverBlockedPathsWithin,
                  const std::optional<net::SessionConfiguration>& configuration, const ByteProgressCallback& onBytes,
                  const std::stop_token& stop) {
    // Staging finishes and passes its checks before anything at `at` is touched, so a throw from
    // stage leaves the destination as it was.
    const fs::path staged = stage(file, from, at, recoverBlockedPathsWithin, configuration, onBytes, stop);
    commit(staged, at);
    // The outcome follows the listed size: 0 means the file was created without a request.
    return file.size == 0 ? Outcome::createdEmpty : Outcome::downloaded;
}

} // namespace

fs::path stage(const RemoteFile& file, const std::string& from, const fs::path& at,
               const std::optional<fs::path>& recoverBlockedPathsWithin,
               const std::optional<net::SessionConfiguration>& configuration, const ByteProgressCallback& onBytes,
               const std::stop_token& stop) {
    const auto blocker = makeParent(at, recoverBlockedPathsWithin);
    // With a blocked folder, the file is staged under "<blocked>.partial" at the same relative
    // path; otherwise it is staged beside `at` as "<at>.partial".
    const fs::path partial = blocker ? partialPath(*blocker) / at.lexically_relative(*blocker) : partialPath(at);
    if (blocker) {
        std::error_code ec;
        fs::create_directories(partial.parent_path(), ec);
        if (ec) throw fs::filesystem_error("cannot create folder", partial.parent_path(), ec);
    }
    // An empty listed file needs no request: whatever stood at the staged path, a dangling link
    // included, is removed and a new empty file is created.
    if (file.size == 0) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(partial, ec))) removeQuietly(partial);
        foundation::makeBeforeExitCleanups([&] { std::ofstream(partial, std::ios::binary | std::ios::trunc); });
        // The stream's state is not inspected, so whether the file exists afterwards decides
        // success.
        if (!fs::exists(partial))
            throw fs::filesystem_error("cannot create file", partial, std::make_error_code(std::errc::io_error));
        return partial;
    }
    // The repository path is percent-encoded before ModelRegistry builds the URL; the transfer
    // gets 4 attempts with a minimum backoff of 1.0.
    const std::string url = ModelRegistry::resolveModel(from, net::percentEncodePath(file.path));
    download(HFClient::makeRequest(url), file.path, file.size, partial, onBytes, 4, 1.0, configuration, stop);
    return partial;
}

std::optional<fs::path> inTheWay(const fs::path& staged, const fs::path& at) {
    // The path checked is the staged folder when there is one, since that folder replaces its
    // whole counterpart; otherwise it is `at` itself.
    const auto folder = stagedFolderOf(staged, at);
    const fs::path target = folder.value_or(at);
    return isFolderWithFiles(target) ? std::optional(target) : std::nullopt;
}

void commit(const fs::path& staged, const fs::path& at) {
    std::error_code ec;
    const auto folder = stagedFolderOf(staged, at);
    // A staged folder moves into place with the first of its files that is committed.
    if (folder && !fs::exists(fs::symlink_status(partialPath(*folder), ec))) return;
    // This check comes before anything is removed, so a folder with files is never replaced, and
    // the staged copy stays for a later commit.
    if (const auto blocked = inTheWay(staged, at))
        throw FileError(FileError::Code::fileReadCorruptFile, *blocked,
                        blocked->string() + ": a folder with files is in the way of the file fetched anew");
    if (folder) {
        const fs::path root = partialPath(*folder);
        // What stood there (a file, a link that leads to no folder, an empty folder) goes; a link goes itself.
        if (fs::exists(fs::symlink_status(*folder, ec))) {
            fs::remove(*folder, ec);
            if (ec) throw fs::filesystem_error("cannot remove", *folder, ec);
        }
        // The whole staged folder, with every file staged into it, replaces the blocked one in a
        // single rename.
        fs::rename(root, *folder); // throws on failure
        return;
    }
    // An empty folder in the way is not replaced by a file; a file or link is (rename replaces it in one step).
    if (fs::is_directory(fs::symlink_status(at, ec))) removeQuietly(at);
    fs::rename(staged, at); // throws on failure
}

Outcome ensure(const RemoteFile& file, const std::string& from, const fs::path& at,
               const std::optional<fs::path>& recoverBlockedPathsWithin,
               const std::optional<net::SessionConfiguration>& configuration, const ByteProgressCallback& onBytes,
               const std::stop_token& stop) {
    std::error_code ec;
    // symlink_status makes a dangling link count as present, so it is reported as alreadyPresent
    // and not fetched.
    if (fs::exists(fs::symlink_status(at, ec))) return Outcome::alreadyPresent;
    return fetchInto(file, from, at, recoverBlockedPathsWithin, configuration, onBytes, stop);
}

Outcome replace(const RemoteFile& file, const std::string& from, const fs::path& at,
                const std::optional<fs::path>& recoverBlockedPathsWithin,
                const std::optional<net::SessionConfiguration>& configuration, const ByteProgressCallback& onBytes,
                const std::stop_token& stop) {
    // There is no presence check here: an existing file at `at` is replaced only at commit, after
    // the new copy passed its checks.
    return fetchInto(file, from, at, recoverBlockedPathsWithin, configuration, onBytes, stop);
}

std::vector<std::uint8_t> fetchData(const std::string& url, const std::string& description, int maxAttempts,
                                    double minBackoff, const std::optional<net::SessionConfiguration>& configuration,
                                    const std::stop_token& stop) {
    // Offline mode is checked once before the request is built and again in every attempt, since
    // another thread can switch it between attempts.
    const std::string operation = "fetchFile(" + description + ")";
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled(operation);
    const net::Request request = HFClient::makeRequest(url);
    std::optional<net::Session> own;
    // The session is chosen once and shared by all attempts; `own` lives until withRetry returns.
    const net::Session& session = sessionFor(configuration, own);
    return RetryPolicy::withRetry(
        description, maxAttempts, minBackoff, logger(),
        [&](int) {
            if (HFClient::offlineMode()) throw DownloadError::networkDisabled(operation);
            auto [body, response] = session.data(request, stop);
            const int status = response.statusCode;
            if (status == 429 || status == 503) {
                auto error = DownloadError::rateLimited(
                    status, "Rate limited while fetching " + description + " (HTTP " + std::to_string(status) + ")");
                if (auto wait = HFClient::retryAfter(response))
                    throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *wait);
                throw error;
            }
            if (status < 200 || status > 299)
                throw DownloadError::downloadFailed(description, std::make_exception_ptr(net::HTTPStatusError(status)));
            // Only the first 512 bytes go to the markup test, while the size checked is that of
            // the whole body; there is no expected size here.
            checkContent(std::span(body).first(std::min<std::size_t>(body.size(), 512)), &response,
                         static_cast<std::int64_t>(body.size()), description);
            return body;
        },
        stop);
}

} // namespace solvane::FileDownloader
