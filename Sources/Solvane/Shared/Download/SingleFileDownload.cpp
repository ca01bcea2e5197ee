/*
 * Fetches one file by URL into a partial file beside its destination, checks it and only then
 * moves it into place. ensure decides whether a file already there may stay. fetch caps the body
 * at the Kind's byte limit, refuses non-2xx answers and files the Kind's check rejects, and
 * removes the partial on any failure. ensure keeps a present file that passes the checks and
 * fetches a missing one. It fetches a failing one again, unless offline, where the failing file is
 * an error instead.
 */
#include "Solvane/Shared/Download/SingleFileDownload.hpp"

#include "Platform/Foundation/BoundedFile.hpp"
#include "Platform/Networking/URL.hpp"
#include "Solvane/ModelRegistry.hpp"
#include "Solvane/Shared/AssetDownloader.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/FetchSource.hpp"
#include "Solvane/Shared/Download/FileDownloader.hpp"
#include "Solvane/Shared/Download/FileError.hpp"
#include "Solvane/Shared/Download/HFClient.hpp"
#include "Solvane/Shared/Download/StreamingDownloadDelegate.hpp"

#include <system_error>

namespace fs = std::filesystem;

namespace solvane::SingleFileDownload {
namespace {

// Used on failure paths, where an error from removal must not replace the error being thrown.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Uses symlink_status, so a dangling symlink counts as present; ensure then checks it and, when
// online, fetches the file anew.
bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// A fetched file that its own check refuses is an invalid artifact of the hub (so the failure names the
// repository and the hub), named as it would be kept rather than by its temporary name.
void checkFetched(const Kind& kind, const fs::path& partial, const fs::path& destination) {
    try {
        kind.check(partial);
    } catch (const std::exception& fault) {
        std::string reason = fault.what();
        const std::string temporary = partial.string();
        // Every mention of the partial path in the message is replaced, so the message names the
        // destination instead.
        for (std::size_t at; (at = reason.find(temporary)) != std::string::npos;)
            reason.replace(at, temporary.size(), destination.string());
        throw DownloadError::invalidArtifact(destination.string(), reason);
    }
}

} // namespace

std::uint64_t fetch(const std::string& url, const Kind& kind, const fs::path& destination,
                    const std::optional<net::SessionConfiguration>& configuration, const std::stop_token& stop) {
    // Offline mode fails before any file is touched.
    if (HFClient::offlineMode())
        throw DownloadError::networkDisabled("fetch " + kind.description + " to " + destination.string());
    const fs::path partial = FileDownloader::partialPath(destination);
    const auto limit = static_cast<std::int64_t>(kind.maxBytes);
    // What would keep the file from its place is named before anything is fetched.
    if (const auto blocked = FileDownloader::inTheWay(partial, destination))
        throw FileError(FileError::Code::fileReadCorruptFile, *blocked,
                        blocked->string() + ": a folder with files is in the way of the file fetched anew");
    try {
        StreamingDownloadDelegate delegate(partial, 0, -1, {}, {}, limit);
        std::optional<net::Session> own;
        // With a configuration, a session of its own is built in `own`, which lives to the end of
        // the try block and so outlasts perform. Without one, the shared session is used.
        const net::Session& session = configuration ? own.emplace(*configuration) : HFClient::session();
        session.perform(HFClient::makeRequest(url), delegate, stop);
        net::HTTPResponse response;
        try {
            response = delegate.result();
        } catch (const OversizedBody&) {
            // A body larger than kind.maxBytes becomes an invalid artifact, which isRetryable
            // treats as retryable.
            throw DownloadError::invalidArtifact(kind.description, "the server sent more than the " +
                                                                       foundation::byteCountText(kind.maxBytes) +
                                                                       " such a file may hold");
        }
        if (response.statusCode < 200 || response.statusCode > 299)
            throw AssetDownloader::Error(kind.description, response.statusCode);
        FileDownloader::validateDownloadedArtifact(partial, &response, kind.description, -1);
        if (kind.check) checkFetched(kind, partial, destination);
        // The size is read while the file is still at the partial path, before commit moves it.
        const std::uint64_t size = static_cast<std::uint64_t>(FileDownloader::fileSize(partial));
        FileDownloader::commit(partial, destination);
        return size;
    } catch (...) {
        // Any failure, cancellation included, removes the partial before rethrowing, so the next
        // fetch starts from nothing.
        removeQuietly(partial);
        throw;
    }
}

Outcome ensure(const std::string& repository, const std::string& path, const Kind& kind,
               const fs::path& destination, const AppLogger& logger,
               const std::optional<net::SessionConfiguration>& configuration) {
    const auto fetchFromHub = [&] {
        // The URL is resolved only when a fetch is needed, with the path percent-encoded first.
        const std::string url = ModelRegistry::resolveModel(repository, net::percentEncodePath(path));
        logger.debug("Fetching " + kind.description + " from " + url);
        return fetchingFrom({repository, path}, [&] { return fetch(url, kind, destination, configuration); });
    };
    if (!present(destination)) {
        logger.info("Downloading " + kind.description + "\u2026");
        const std::uint64_t bytes = fetchFromHub();
        logger.info("Downloaded " + kind.description + " (" + foundation::byteCountText(bytes) + ")");
        return Outcome::fetched;
    }
    try {
        // A present file stays when it passes the size limit and, if the Kind has one, its own
        // check. Any exception counts as damage.
        foundation::checkedFileSize(destination, kind.maxBytes);
        if (kind.check) kind.check(destination);
        return Outcome::checked;
    } catch (const std::exception& fault) {
        if (HFClient::offlineMode()) {
            // Not to be fetched again: a damaged model file (a device, a pipe, a folder, a huge or broken file).
            std::string what = fault.what();
            // The destination is added to the front of the message only when the message does not
            // already name it.
            if (what.find(destination.string()) == std::string::npos) what = destination.string() + ": " + what;
            throw FileError(FileError::Code::fileReadCorruptFile, destination, what);
        }
        // When online the fault is only logged, and control falls through to fetch the file again.
        logger.warning(std::string(fault.what()) + "; fetching " + kind.description + " again");
    }
    const std::uint64_t bytes = fetchFromHub();
    logger.info("Downloaded " + kind.description + " again (" + foundation::byteCountText(bytes) + ")");
    return Outcome::refetched;
}

} // namespace solvane::SingleFileDownload
