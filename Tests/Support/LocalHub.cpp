/*
 * Serves the hub behind LocalHub with cpp-httplib: one route answers tree listings, another
 * answers file resolves, and both hand their work to Impl under a single mutex. Tests fill repos,
 * extra entries and faults through the public methods while the server thread reads them. Each
 * request is logged first, then the first queued fault whose prefix matches its path is consumed.
 * Body bytes are counted per request path as they are written, and a generation number keeps
 * answers begun before clearLog() out of the new counts.
 */
#include "Support/LocalHub.hpp"
#include "Support/CommandRun.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace ondrel::test {

struct LocalHub::Impl {
    struct File {
        // Shared so a resolve answer still streaming after the lock is released keeps its bytes,
        // even if addFile replaces the entry meanwhile.
        std::shared_ptr<const std::string> content;
        std::string etag;
        std::string lastModified;
        // When false the listing entry has no "size"; listedSize, when set, is reported instead of
        // the real content size.
        bool listSize = true;
        std::optional<long long> listedSize;
    };

    // Guards every field below; the content providers take it again only briefly, to count served
    // bytes.
    mutable std::mutex mutex;
    std::map<std::string, std::map<std::string, File>> repos;                  // repo -> path -> file
    std::map<std::string, std::map<std::string, std::vector<std::string>>> extra; // repo -> folder -> raw entries
    // Kept in push order; takeFault removes the first entry whose prefix matches.
    std::deque<std::pair<std::string, Fault>> faults;
    std::vector<Seen> seen;
    std::map<std::string, std::size_t> served; // path -> body bytes
    std::size_t pageSize = 1000;
    std::uint64_t generation = 0; // bumped by clearLog()
    bool linkLoop = false;
    std::set<std::string> bottomless;
    // The value is the `freshEntries` flag: true names each page's file after its cursor, false
    // repeats "p0.bin".
    std::map<std::string, bool> endless; // repo -> fresh entries

    httplib::Server server;
    int port = 0;
    std::thread thread;

    // Called with the lock held. Scans in push order, so a fault for "/a" pushed before one for
    // "/a/b" is taken by a request to "/a/b" first.
    std::optional<Fault> takeFault(const std::string& path) {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (path.rfind(it->first, 0) == 0) {
                Fault f = it->second;
                faults.erase(it);
                return f;
            }
        }
        return std::nullopt;
    }

    // Header names are lower-cased; a repeated query parameter or header keeps only the last
    // value, since the map entry is overwritten.
    void record(const httplib::Request& req) {
        Seen s;
        s.path = req.path;
        for (const auto& [k, v] : req.params) s.query[k] = v;
        for (const auto& [k, v] : req.headers) {
            std::string name = k;
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            s.headers[name] = v;
        }
        seen.push_back(std::move(s));
    }

    static void applyStatusFault(const Fault& f, httplib::Response& res) {
        res.status = f.status;
        if (f.retryAfter) res.set_header("Retry-After", *f.retryAfter);
        if (f.location) res.set_header("Location", *f.location);
        for (const auto& [k, v] : f.headers) res.set_header(k, v);
        res.set_content(f.body, f.contentType.c_str());
    }

    // matches[3] is the optional "/<folder>" group; it is stripped of its slash so the folder
    // matches stored paths and `extra` keys.
    void handleTree(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        record(req);
        const std::string owner = req.matches[1], name = req.matches[2];
        std::string folder = req.matches[3];
        if (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
        const std::string repo = owner + "/" + name;
        // A fault with status 0 is still consumed here, but flood, truncation and range options
        // have no effect on listings.
        if (auto f = takeFault(req.path); f && f->status != 0) return applyStatusFault(*f, res);
        std::size_t cursor = 0;
        if (req.has_param("cursor")) cursor = std::stoul(req.get_param_value("cursor"));
        const std::string self = "http://127.0.0.1:" + std::to_string(port) + req.path;
        // Checked before the repository lookup, so an endless repo needs no files. With fresh
        // entries, cursor 3 lists "p3.bin" and links to cursor=4.
        if (auto e = endless.find(repo); e != endless.end()) {
            const std::string file = (folder.empty() ? "" : folder + "/") + "p" + std::to_string(e->second ? cursor : 0) + ".bin";
            res.status = 200;
            res.set_header("Link", "<" + self + "?cursor=" + std::to_string(cursor + 1) + ">; rel=\"next\"");
            res.set_content(nlohmann::json::array({{{"type", "file"}, {"path", file}, {"size", 1}}}).dump(),
                            "application/json");
            return;
        }
        const auto r = repos.find(repo);
        if (r == repos.end()) {
            res.status = 404;
            res.set_content(R"({"error":"Repository not found"})", "application/json");
            return;
        }
        // Direct children of the folder.
        std::vector<nlohmann::json> entries;
        std::set<std::string> dirs;
        const std::string prefix = folder.empty() ? "" : folder + "/";
        // A stored path deeper than one level becomes a directory named by its first segment below
        // the folder: in folder "a", "a/b/c.bin" lists as directory "a/b".
        for (const auto& [path, file] : r->second) {
            if (path.rfind(prefix, 0) != 0) continue;
            const std::string rest = path.substr(prefix.size());
            const auto slash = rest.find('/');
            if (slash != std::string::npos) {
                dirs.insert(prefix + rest.substr(0, slash));
                continue;
            }
            nlohmann::json e{{"type", "file"}, {"path", path}, {"oid", file.etag}};
            if (file.listSize) e["size"] = file.listedSize.value_or(static_cast<long long>(file.content->size()));
            entries.push_back(std::move(e));
        }
        // Adds "<prefix>d" although nothing is stored there, so a walker descends "d", "d/d" and
        // so on.
        if (bottomless.count(repo)) dirs.insert(prefix + "d");
        for (const auto& d : dirs) entries.push_back({{"type", "directory"}, {"path", d}, {"oid", "0"}});
        // Sorted by path so paging is stable across requests; extra raw entries are appended
        // afterwards, unsorted, at the end of the last page.
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a["path"].template get<std::string>() < b["path"].template get<std::string>(); });
        if (auto x = extra.find(repo); x != extra.end())
            if (auto y = x->second.find(folder); y != x->second.end())
                for (const auto& raw : y->second) entries.push_back(nlohmann::json::parse(raw));

        // With 2500 entries and pageSize 1000, cursor 0 returns entries 0 to 999 and links to
        // cursor=1000; cursor 2000 returns 2000 to 2499 with no link. A cursor past the end yields
        // an empty page.
        const std::size_t end = std::min(entries.size(), cursor + pageSize);
        nlohmann::json page = nlohmann::json::array();
        for (std::size_t i = cursor; i < end; ++i) page.push_back(entries[i]);
        if (end < entries.size())
            res.set_header("Link", "<" + self + "?cursor=" + std::to_string(end) + ">; rel=\"next\"");
        else if (linkLoop && cursor > 0)
            res.set_header("Link", "<" + self + ">; rel=\"next\"");
        res.status = 200;
        res.set_content(page.dump(), "application/json");
    }

    // Called with the lock held; the provider takes it only to count.
    void flood(const Fault& fault, const std::string& requestPath, httplib::Response& res) {
        res.status = 200;
        // The body is produced on demand; nothing of its size is held in memory.
        const unsigned long long total = *fault.flood;
        const std::uint64_t requestGeneration = generation;
        auto send = [this, total, requestPath, requestGeneration](std::size_t offset, httplib::DataSink& sink) {
            // One 64 KiB buffer of 'x' shared by every flood.
            static const std::string chunk(64 * 1024, 'x');
            if (offset >= total) return false;
            const std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(chunk.size(), total - offset));
            {
                std::lock_guard guard(mutex);
                // Bytes are counted before the write and never taken back here, unlike the resolve
                // path.
                if (generation == requestGeneration) served[requestPath] += n;
            }
            return sink.write(chunk.data(), n);
        };
        if (fault.floodLength) {
            res.set_content_provider(static_cast<std::size_t>(total), "application/octet-stream",
                                     [send](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         return send(offset, sink);
                                     });
        } else {
            // The chunked provider keeps its own running count in `sent`, advanced before each
            // write, and signals done() once `total` bytes have gone out.
            auto sent = std::make_shared<std::size_t>(0);
            res.set_chunked_content_provider("application/octet-stream",
                                             [send, sent, total](std::size_t, httplib::DataSink& sink) {
                                                 if (*sent >= total) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 const std::size_t before = *sent;
                                                 *sent += std::min<std::size_t>(64 * 1024, total - before);
                                                 return send(before, sink);
                                             });
        }
    }

    void handleResolve(const httplib::Request& req, httplib::Response& res) {
        // A unique_lock so it can be released before the content provider is installed.
        std::unique_lock lock(mutex);
        record(req);
        const std::string repo = std::string(req.matches[1]) + "/" + std::string(req.matches[2]);
        const std::string path = req.matches[3];
        const std::string requestPath = req.path;
        // Without a queued fault a default Fault is used: status 0, no flood, 64 KiB chunks.
        const Fault fault = takeFault(req.path).value_or(Fault{});
        if (fault.status != 0) return applyStatusFault(fault, res);
        if (fault.flood) return flood(fault, requestPath, res);
        const auto r = repos.find(repo);
        // Points into `repos`; only valid while the lock is held, which is why `content` is copied
        // out before unlocking.
        const auto file = r == repos.end() ? nullptr : [&]() -> const File* {
            auto it = r->second.find(path);
            return it == r->second.end() ? nullptr : &it->second;
        }();
        if (!file) {
            res.status = 404;
            res.set_content(R"({"error":"Entry not found"})", "application/json");
            return;
        }
        auto content = file->content;
        const long long size = static_cast<long long>(content->size());
        res.set_header("ETag", file->etag);
        res.set_header("Last-Modified", file->lastModified);
        // Fault headers are added to an ordinary answer as well as to status faults.
        for (const auto& [k, v] : fault.headers) res.set_header(k, v);

        long long start = 0;
        res.status = 200;
        const std::string range = req.get_header_value("Range");
        // The hub answers ranges itself; httplib must not cut the answer a second time.
        const_cast<httplib::Request&>(req).ranges.clear();
        if (!range.empty() && !fault.ignoreRange) {
            const std::string ifRange = req.get_header_value("If-Range");
            // No If-Range, or one matching the ETag or Last-Modified, honours the range; any other
            // validator gets the whole file with 200.
            const bool validatorMatches = ifRange.empty() || ifRange == file->etag || ifRange == file->lastModified;
            long long asked = -1;
            // Only the open form "bytes=N-" is honoured; "bytes=0-99" or a suffix range leaves
            // asked at -1 and the whole file is served with 200. For "bytes=100-", asked is 100.
            if (range.rfind("bytes=", 0) == 0 && range.back() == '-') asked = std::stoll(range.substr(6));
            if (validatorMatches && asked >= 0) {
                if (asked >= size) {
                    res.status = 416;
                    res.set_header("Content-Range", "bytes */" + std::to_string(size));
                    return;
                }
                // rangeStart overrides the asked offset and the Content-Range reports it, so the
                // client receives a 206 starting from a byte it did not ask for.
                start = fault.rangeStart.value_or(asked);
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) +
                                                    "/" + std::to_string(size));
            }
        }
        const std::size_t length = static_cast<std::size_t>(size - start);
        // An empty remainder is answered directly with an empty body rather than through a content
        // provider.
        if (length == 0) {
            res.set_content("", "application/octet-stream");
            return;
        }
        const std::uint64_t requestGeneration = generation;
        // The provider runs after this handler returns and takes the mutex itself to count.
        lock.unlock();
        res.set_content_provider(
            length, "application/octet-stream",
            [this, content, start, fault, requestPath, requestGeneration](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                // Each call writes at most what httplib wants, one chunk, and what remains after
                // `start`; a 200 KB file with 64 KiB chunks goes out in four writes.
                std::size_t n = std::min({want, fault.chunkSize, content->size() - static_cast<std::size_t>(start) - offset});
                if (fault.truncateAfter) {
                    // `offset` is relative to the body, not the file, so truncateAfter counts
                    // bytes of this answer from `start` on.
                    if (offset >= *fault.truncateAfter) return false; // drop the connection
                    n = std::min(n, *fault.truncateAfter - offset);
                }
                if (fault.chunkDelay.count() > 0) std::this_thread::sleep_for(fault.chunkDelay);
                // Counted before the write, so the count is complete once the client has the bytes;
                // taken back when the write fails. Answers still running from before clearLog() do not count.
                const auto count = [&](bool add) {
                    std::lock_guard guard(mutex);
                    // A generation that moved on means clearLog() ran since this answer began, so
                    // its bytes are not counted.
                    if (generation != requestGeneration) return;
                    if (add) served[requestPath] += n;
                    else served[requestPath] -= n;
                };
                count(true);
                if (sink.write(content->data() + start + offset, n)) return true;
                count(false);
                return false;
            });
    }
};

LocalHub::LocalHub() : impl_(std::make_unique<Impl>()) {
    auto* impl = impl_.get();
    impl->server.Get(R"(/api/models/([^/]+)/([^/]+)/tree/main(/.*)?)",
                     [impl](const httplib::Request& req, httplib::Response& res) { impl->handleTree(req, res); });
    impl->server.Get(R"(/([^/]+)/([^/]+)/resolve/main/(.+))",
                     [impl](const httplib::Request& req, httplib::Response& res) { impl->handleResolve(req, res); });
    // Closes each connection after one request, so every request arrives on a fresh connection.
    impl->server.set_keep_alive_max_count(1);
    // Bound before the listener thread starts, so port() and baseURL() are valid as soon as the
    // constructor returns.
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) throw std::runtime_error("LocalHub: cannot bind a port on 127.0.0.1");
    impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    // Waits up to about five seconds for the listener to report running, then returns either way.
    for (int i = 0; i < 5000 && !impl->server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalHub::~LocalHub() {
    // Stopping first lets listen_after_bind() return so the join can finish.
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string LocalHub::baseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int LocalHub::port() const { return impl_->port; }

void LocalHub::addFile(const std::string& repo, const std::string& path, std::string content, FileOptions options) {
    std::lock_guard lock(impl_->mutex);
    Impl::File f;
    // The default tag is the quoted std::hash of the content, which is only stable within one
    // process.
    f.etag = options.etag.value_or(std::string("\"").append(std::to_string(std::hash<std::string>{}(content))).append("\""));
    f.lastModified = options.lastModified.value_or("Wed, 21 Oct 2026 07:28:00 GMT");
    f.listSize = options.listSize;
    f.listedSize = options.listedSize;
    f.content = std::make_shared<const std::string>(std::move(content));
    // Adding the same path again replaces the earlier file, its tag and its date.
    impl_->repos[repo][path] = std::move(f);
}

void LocalHub::addFile(const std::string& repo, const std::string& path, std::string content) {
    addFile(repo, path, std::move(content), FileOptions{});
}

void LocalHub::addFolder(const std::string& repo, const std::string& prefix, const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        // generic_string() gives forward slashes, matching the paths the listing splits on '/'.
        addFile(repo, prefix + std::filesystem::relative(entry.path(), folder).generic_string(), contents(entry.path()));
    }
}

void LocalHub::addListingEntry(const std::string& repo, const std::string& folder, const std::string& jsonObject) {
    std::lock_guard lock(impl_->mutex);
    // Creating the repository entry makes its listings answer 200 rather than 404 even without
    // files.
    impl_->repos[repo]; // the repository exists
    impl_->extra[repo][folder].push_back(jsonObject);
}

void LocalHub::setPageSize(std::size_t entriesPerPage) {
    std::lock_guard lock(impl_->mutex);
    // A page size of zero is raised to one, so paging always advances.
    impl_->pageSize = std::max<std::size_t>(1, entriesPerPage);
}

void LocalHub::setLinkLoop(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->linkLoop = on;
}

void LocalHub::setBottomlessFolders(const std::string& repo) {
    std::lock_guard lock(impl_->mutex);
    impl_->repos[repo];
    impl_->bottomless.insert(repo);
}

void LocalHub::setEndlessPages(const std::string& repo, bool freshEntries) {
    std::lock_guard lock(impl_->mutex);
    // Does not create the repository; endless listings are answered before the repository lookup.
    impl_->endless[repo] = freshEntries;
}

void LocalHub::pushFault(const std::string& pathPrefix, Fault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.emplace_back(pathPrefix, std::move(fault));
}

std::vector<LocalHub::Seen> LocalHub::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

std::size_t LocalHub::requestCount(const std::string& pathPrefix) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(std::count_if(impl_->seen.begin(), impl_->seen.end(),
                                                  [&](const Seen& s) { return s.path.rfind(pathPrefix, 0) == 0; }));
}

// Sums the counts of every served path starting with the prefix.
std::size_t LocalHub::bytesServed(const std::string& pathPrefix) const {
    std::lock_guard lock(impl_->mutex);
    std::size_t total = 0;
    for (const auto& [path, n] : impl_->served)
        if (path.rfind(pathPrefix, 0) == 0) total += n;
    return total;
}

void LocalHub::clearLog() {
    std::lock_guard lock(impl_->mutex);
    impl_->seen.clear();
    impl_->served.clear();
    // Bumping the generation keeps answers still streaming from before this call out of the
    // cleared counts.
    ++impl_->generation;
}

std::string LocalHub::resolvePath(const std::string& repo, const std::string& path) {
    return "/" + repo + "/resolve/main/" + path;
}

std::string LocalHub::treePath(const std::string& repo, const std::string& folder) {
    // The root has no trailing slash, matching the optional folder group of the tree route.
    return "/api/models/" + repo + "/tree/main" + (folder.empty() ? "" : "/" + folder);
}

} // namespace ondrel::test
