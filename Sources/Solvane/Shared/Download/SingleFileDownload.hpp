// One file fetched by URL outside a repository listing (a voice pack, a dictionary table, a lexicon), with no
// listed size to hold it to: each kind of file states the most bytes it may hold and how to tell a good one.
// The body streams into "<destination>.partial" and is cut off at the limit (an answer that announces more is
// refused before its body); the file is renamed to its destination only after a 2xx answer that is not an HTML
// page, not empty and passes the kind's check. A failure leaves neither the partial nor the destination behind.
#pragma once

#include "Platform/Networking/Session.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace solvane::SingleFileDownload {

struct Kind {
    std::string description;  // names the file in logs and errors ("af_bella voice pack")
    std::uint64_t maxBytes = 0; // the largest real file of this kind, with room to grow
    // Throws (naming the path it is given) when the file is not one of this kind; may be empty.
    std::function<void(const std::filesystem::path&)> check;
};

// Fetches the file; returns its size. Throws AssetDownloader::Error for an answer outside 2xx,
// DownloadError::invalidArtifact for a body over the limit, an HTML page or an empty body, the check's error for
// a file that fails it, DownloadError::networkDisabled in offline mode, net::Error on transport failures.
std::uint64_t fetch(const std::string& url, const Kind& kind, const std::filesystem::path& destination,
                    const std::optional<net::SessionConfiguration>& configuration = std::nullopt,
                    const std::stop_token& stop = {});

enum class Outcome { checked, fetched, refetched };

// A file already at the destination is checked: one that passes is kept; one that fails is fetched again
// (with a warning naming the fault), or, in offline mode, the check's error reaches the caller. A missing
// file is fetched from `path` (not yet percent-encoded) of the hub's `repository`; a failed fetch carries
// them as its FetchSource.
Outcome ensure(const std::string& repository, const std::string& path, const Kind& kind,
               const std::filesystem::path& destination, const AppLogger& logger,
               const std::optional<net::SessionConfiguration>& configuration = std::nullopt);

} // namespace solvane::SingleFileDownload
