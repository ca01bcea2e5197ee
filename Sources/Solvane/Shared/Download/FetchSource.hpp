// Where a failed fetch was going: the hub repository and, once the listing named it, the file in it. The
// download layer throws its errors with the source attached and keeps their types (DownloadError,
// AssetDownloader::Error, net::Error, net::HTTPStatusError): callers catch what they caught before, and one
// that reports the failure to a user asks fetchSource() for the repository and the file.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace solvane {

struct FetchSource {
    std::string repository; // "owner/name" on the hub
    std::string file;       // the path in the repository; empty when the failure came before a file was named
};

// The source attached to the error, or to the error it nests (std::throw_with_nested: a component that throws
// its own error for a failed fetch keeps the fetch's error inside it), if any.
std::optional<FetchSource> fetchSource(const std::exception_ptr& error);

// Rethrows the exception being handled with `source` attached, as an error of the same type. An error that
// carries a source already (from the fetch of one file, which knows it better) or is of another type (a full
// disk, a read-only folder) is rethrown as it is. Call only inside a catch block.
[[noreturn]] void rethrowFrom(const FetchSource& source);

// Runs `step` and returns what it returns; what it throws leaves with `source` attached (see rethrowFrom).
template <class Step> auto fetchingFrom(const FetchSource& source, Step&& step) -> decltype(step()) {
    try {
        return std::forward<Step>(step)();
    } catch (...) {
        rethrowFrom(source);
    }
}

} // namespace solvane
