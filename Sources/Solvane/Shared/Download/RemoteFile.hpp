// One file of a repository listing: its path from the repository root ("/" between folders) and its
// listed size in bytes (-1 when the listing gave none).
#pragma once

#include <cstdint>
#include <string>

namespace solvane {

struct RemoteFile {
    std::string path;
    std::int64_t size = -1;
    bool operator==(const RemoteFile&) const = default;
};

// Listed paths come from the network: true only for a relative path of non-empty components, none of
// them "." or "..", without backslashes or NUL bytes.
bool isSafeRepositoryPath(const std::string& path);

} // namespace solvane
