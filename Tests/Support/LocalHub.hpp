// A model hub on 127.0.0.1 for tests and local runs: repository tree listings with "Link" paging and
// file resolve with ranges, ETag / Last-Modified and If-Range, plus scripted faults (any status with
// Retry-After, HTML error pages, truncated or slow bodies, a 206 for the wrong range, a 200 to a
// ranged request, redirects). It records every request and counts the body bytes it served.
// Thread-safe; the server runs on threads of its own until the object ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::test {

class LocalHub {
public:
    struct FileOptions {
        std::optional<std::string> etag;         // default: a strong tag derived from the content
        std::optional<std::string> lastModified; // default: a fixed HTTP date
        bool listSize = true;                    // false: the listing entry has no "size"
        std::optional<long long> listedSize;     // a listed size that differs from the content
    };

    struct Fault {
        int status = 0; // answer with this status and `body` instead of serving (0: serve)
        std::string body;
        std::string contentType = "application/json";
        std::optional<std::string> retryAfter;
        std::optional<std::string> location;      // with a 3xx status
        std::optional<std::size_t> truncateAfter; // serve, but drop the connection after this many body bytes
        bool ignoreRange = false;                 // answer a ranged request with 200 and the whole file
        std::optional<long long> rangeStart;      // answer a ranged request with 206 from this byte
        std::chrono::milliseconds chunkDelay{0};  // pause before each chunk of `chunkSize` bytes
        std::size_t chunkSize = 64 * 1024;
        std::map<std::string, std::string> headers; // added to the answer
        // Answer 200 with this many bytes of "x" made as they are sent (a body of any size costs the hub
        // nothing), announced in Content-Length when `floodLength`, else sent chunked with no length.
        std::optional<unsigned long long> flood;
        bool floodLength = true;

        // An answer with this status and body instead of the file or listing.
        static Fault answer(int status, std::string body = {}, std::string contentType = "application/json",
                            std::optional<std::string> retryAfter = std::nullopt) {
            Fault f;
            f.status = status;
            f.body = std::move(body);
            f.contentType = std::move(contentType);
            f.retryAfter = std::move(retryAfter);
            return f;
        }
    };

    struct Seen {
        std::string path; // decoded request path
        std::map<std::string, std::string> query;
        std::map<std::string, std::string> headers; // names lower-cased
    };

    LocalHub();
    ~LocalHub();
    LocalHub(const LocalHub&) = delete;
    LocalHub& operator=(const LocalHub&) = delete;

    std::string baseURL() const; // "http://127.0.0.1:<port>"
    int port() const;

    // `repo` is "<owner>/<name>", `path` relative to its root.
    void addFile(const std::string& repo, const std::string& path, std::string content, FileOptions options);
    void addFile(const std::string& repo, const std::string& path, std::string content);
    // Every regular file below `folder`, at its relative path after `prefix` ("" or "sub/").
    void addFolder(const std::string& repo, const std::string& prefix, const std::filesystem::path& folder);
    // An extra raw entry in the listing of `folder` ("" for the root), e.g. one with a hostile path.
    void addListingEntry(const std::string& repo, const std::string& folder, const std::string& jsonObject);
    void setPageSize(std::size_t entriesPerPage);
    // The last page of every listing links back to the first page.
    void setLinkLoop(bool on);
    // Hostile listings of `repo`. Bottomless: every folder lists one more sub-folder ("<folder>/d") besides
    // its files, without end. Endless pages: every page links to a further page ("?cursor=<n+1>") and holds
    // one file, a new one ("p<n>.bin") or, with `freshEntries` false, always the same ("p0.bin").
    void setBottomlessFolders(const std::string& repo);
    void setEndlessPages(const std::string& repo, bool freshEntries = true);

    // Faults apply, in the order pushed, to the next requests whose decoded path starts with `pathPrefix`.
    void pushFault(const std::string& pathPrefix, Fault fault);

    std::vector<Seen> requests() const;
    std::size_t requestCount(const std::string& pathPrefix) const;
    // Body bytes written for requests whose path starts with `pathPrefix`.
    std::size_t bytesServed(const std::string& pathPrefix) const;
    void clearLog();

    // "/<repo>/resolve/main/<path>" and "/api/models/<repo>/tree/main[/<folder>]".
    static std::string resolvePath(const std::string& repo, const std::string& path);
    static std::string treePath(const std::string& repo, const std::string& folder = "");

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ondrel::test
