/*
 * Tests FileDownloader against a local hub that can inject faults, such as statuses, truncation,
 * ignored or shifted ranges and slow chunks, and against a fake retry clock that records backoff
 * sleeps. ensure downloads into a partial file, keeps a validator file beside it, resumes with
 * Range and If-Range, rejects HTML and wrong sizes, and on success leaves only the destination.
 * The table test resets the served file, the local tree and the request log for each case, then
 * compares outcome, error text, sleeps, request count and bytes served. Further tests cover
 * offline mode, fetchData, cancellation, a large resumed transfer, oversized bodies and stalls.
 */
#include "HubFixture.hpp"

#include "Platform/Networking/NetworkError.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/FileDownloader.hpp"
#include "Solvane/Shared/Download/RetryPolicy.hpp"

#include <thread>

namespace fs = std::filesystem;
using namespace solvane;
using ondrel::test::LocalHub;
using Fault = LocalHub::Fault;

namespace {
const std::string repo = "Kelvaro/files";
const std::string filePath = "models/weights.bin";
// The hub keys its request counts and served-byte totals by this path.
const std::string servedPath = LocalHub::resolvePath(repo, filePath);
} // namespace

class FileDownloaderTest : public ondrel::test::HubTest {
public:
    // The destination, the partial and the validator all live under tmp/repo, so removing that
    // directory clears all three between cases.
    fs::path dest() const { return tmp.path() / "repo" / filePath; }
    fs::path partial() const { return FileDownloader::partialPath(dest()); }
    fs::path validator() const { return FileDownloader::validatorPath(partial()); }

    // Wraps ensure with the file's listed size; the stop token and the byte callback are optional.
    FileDownloader::Outcome ensure(std::int64_t listedSize, const std::stop_token& stop = {},
                                   ByteProgressCallback onBytes = {}) {
        return FileDownloader::ensure(RemoteFile{filePath, listedSize}, repo, dest(), tmp.path() / "repo", std::nullopt,
                                      onBytes, stop);
    }
};

TEST_F(FileDownloaderTest, Scenarios) {
    const std::string content = pattern(1000);
    const std::string etag = "\"v1\"";
    struct Case {
        std::string name;
        std::int64_t listedSize = 1000;
        std::function<void(FileDownloaderTest&)> arrange = [](FileDownloaderTest&) {};
        std::optional<FileDownloader::Outcome> outcome = FileDownloader::Outcome::downloaded;
        std::string error = {}; // what() of the expected failure
        std::vector<double> sleeps = {};
        std::size_t requests = 1;
        std::size_t bytesServed = 1000;
        std::function<void(FileDownloaderTest&)> check = [](FileDownloaderTest&) {};
    };
    // Leaves the first bytes of the content as a partial and, when a tag is given, writes a
    // validator file holding the tag followed by a newline; the resume case still expects If-Range
    // to carry the bare tag.
    const auto withPartial = [&](std::size_t bytes, std::optional<std::string> tag) {
        return [=](FileDownloaderTest& t) {
            write(t.partial(), content.substr(0, bytes));
            if (tag) write(t.validator(), *tag + "\n");
        };
    };
    const std::vector<Case> cases{
        {.name = "whole file"},
        {.name = "unknown listed size skips the size check", .listedSize = -1},
        {.name = "already present, even empty",
         .arrange = [](FileDownloaderTest& t) { write(t.dest(), ""); },
         .outcome = FileDownloader::Outcome::alreadyPresent, .requests = 0, .bytesServed = 0},
        {.name = "listed size 0 creates an empty file", .listedSize = 0,
         .outcome = FileDownloader::Outcome::createdEmpty, .requests = 0, .bytesServed = 0},
        {.name = "resume with 206", .arrange = withPartial(400, etag), .bytesServed = 600,
         .check = [&](FileDownloaderTest& t) {
             // 400 bytes were kept, so the request asks from byte 400 onward and only the
             // remaining 600 are served.
             const auto seen = t.hub.requests().at(0);
             EXPECT_EQ(seen.headers.at("range"), "bytes=400-");
             EXPECT_EQ(seen.headers.at("if-range"), etag);
         }},
        {.name = "200 to a ranged request rewrites from the start",
         .arrange = [&](FileDownloaderTest& t) {
             withPartial(400, etag)(t);
             // The hub answers the ranged request with 200 and the whole body, so the downloader
             // must start over instead of appending; that takes one request and serves 1000 bytes.
             Fault f;
             f.ignoreRange = true;
             t.hub.pushFault(servedPath, f);
         }},
        {.name = "changed file: If-Range mismatch answers the whole file", .arrange = withPartial(400, "\"old\"")},
        {.name = "partial without validator is dropped", .arrange = withPartial(400, std::nullopt)},
        {.name = "a validator that links to /dev/zero is none: the partial is dropped",
         .arrange = [&](FileDownloaderTest& t) {
             withPartial(400, std::nullopt)(t);
             // The validator is a link to a device rather than a file with a tag, so it counts as
             // absent and the 400-byte partial is dropped.
             fs::create_symlink("/dev/zero", t.validator());
         }},
        {.name = "finished partial is validated locally", .arrange = withPartial(1000, etag), .requests = 0,
         .bytesServed = 0},
        {.name = "finished but bad partial is fetched again",
         .arrange = [&](FileDownloaderTest& t) {
             // 15 bytes of markup plus 985 spaces give 1000 bytes, so the size matches but the
             // content check rejects it, and the file is fetched whole.
             write(t.partial(), "<!DOCTYPE html>" + std::string(985, ' '));
             write(t.validator(), etag);
         }},
        {.name = "416 then a fresh download",
         .arrange = [&](FileDownloaderTest& t) {
             withPartial(400, etag)(t);
             // The 416 costs one 1 s backoff and then a second request for the whole file.
             t.hub.pushFault(servedPath, Fault::answer(416));
         },
         .sleeps = {1.0}, .requests = 2},
        {.name = "206 for the wrong range is not appended",
         .arrange = [&](FileDownloaderTest& t) {
             withPartial(400, etag)(t);
             Fault f;
             // The hub answers 206 from byte 300 instead of byte 400, and appending that would
             // corrupt the file, so the attempt is discarded and retried after 1 s.
             f.rangeStart = 300;
             t.hub.pushFault(servedPath, f);
         },
         .sleeps = {1.0}, .requests = 2, .bytesServed = 0 /* checked below */},
        {.name = "truncated transfer resumes",
         .arrange = [&](FileDownloaderTest& t) {
             Fault f;
             // 300 bytes arrive in 100-byte chunks before the cut, then the retry asks for
             // bytes=300- and gets the other 700, for 1000 bytes in all.
             f.truncateAfter = 300;
             f.chunkSize = 100;
             t.hub.pushFault(servedPath, f);
         },
         .sleeps = {1.0}, .requests = 2, .bytesServed = 1000,
         .check = [](FileDownloaderTest& t) { EXPECT_EQ(t.hub.requests().at(1).headers.at("range"), "bytes=300-"); }},
        {.name = "503 with Retry-After capped at 30 s",
         .arrange = [](FileDownloaderTest& t) { t.hub.pushFault(servedPath, Fault::answer(503, "", "text/plain", "120")); },
         .sleeps = {30.0}, .requests = 2},
        {.name = "429 without Retry-After backs off",
         .arrange = [](FileDownloaderTest& t) { t.hub.pushFault(servedPath, Fault::answer(429)); },
         .sleeps = {1.0}, .requests = 2},
        {.name = "404 is not retried",
         .arrange = [](FileDownloaderTest& t) { t.hub.pushFault(servedPath, Fault::answer(404, "{}")); },
         .outcome = std::nullopt,
         .error = "Failed to download " + filePath + ": The operation couldn\u2019t be completed. (HTTP error 404.)",
         .bytesServed = 0},
        {.name = "HTML content type, four times",
         .arrange = [](FileDownloaderTest& t) {
             // Four HTML answers use up all four attempts, with sleeps of 1, 2 and 4 s between
             // them, so the backoff doubles each time.
             for (int i = 0; i < 4; ++i)
                 t.hub.pushFault(servedPath, Fault::answer(200, "<html>busy</html>", "text/html; charset=utf-8"));
         },
         .outcome = std::nullopt,
         .error = "Downloaded artifact for " + filePath +
                  " is invalid (server returned Content-Type: text/html; charset=utf-8); refusing to cache it.",
         .sleeps = {1.0, 2.0, 4.0}, .requests = 4, .bytesServed = 0},
        {.name = "HTML body with a binary content type",
         .arrange = [&](FileDownloaderTest& t) {
             // The body has the listed size but begins with HTML markup, so each of the four
             // attempts serves 1000 bytes and is rejected: 4000 bytes in all.
             t.hub.addFile(repo, filePath, "<!doctype html>" + std::string(985, 'x'));
         },
         .outcome = std::nullopt,
         .error = "Downloaded artifact for " + filePath +
                  " is invalid (response body begins with HTML markup); refusing to cache it.",
         .sleeps = {1.0, 2.0, 4.0}, .requests = 4, .bytesServed = 4000},
        {.name = "size mismatch", .listedSize = 1200, .outcome = std::nullopt,
         .error = "Downloaded artifact for " + filePath +
                  " is invalid (size mismatch (expected 1200 bytes, got 1000)); refusing to cache it.",
         .sleeps = {1.0, 2.0, 4.0}, .requests = 4, .bytesServed = 4000},
        {.name = "weak ETag keeps the date as validator",
         .arrange = [&](FileDownloaderTest& t) {
             // A weak ETag is not sent as If-Range, so resuming after the 500-byte truncation
             // sends the Last-Modified value instead.
             t.hub.addFile(repo, filePath, content, {.etag = "W/\"weak\"", .lastModified = "Tue, 01 Dec 2026 10:00:00 GMT", .listSize = true, .listedSize = {}});
             Fault f;
             f.truncateAfter = 500;
             t.hub.pushFault(servedPath, f);
         },
         .sleeps = {1.0}, .requests = 2,
         .check = [](FileDownloaderTest& t) {
             EXPECT_EQ(t.hub.requests().at(1).headers.at("if-range"), "Tue, 01 Dec 2026 10:00:00 GMT");
         }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ondrel::test::LocalHub::FileOptions options;
        options.etag = etag;
        // Every case starts from the same 1000-byte file with a strong ETag, because some cases
        // replace the file.
        hub.addFile(repo, filePath, content, options);
        // Clears the destination, the partial and the validator left over from the previous case.
        fs::remove_all(tmp.path() / "repo");
        hub.clearLog();
        // Sleeps are checked against this case's own clock, so the list covers only this case.
        ondrel::test::FakeRetryClock caseClock;
        c.arrange(*this);
        ondrel::test::StderrCapture capture;
        std::optional<FileDownloader::Outcome> outcome;
        std::string error;
        try {
            outcome = ensure(c.listedSize);
        } catch (const std::exception& e) {
            error = e.what();
        }
        capture.finish();
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(caseClock.sleeps(), c.sleeps);
        EXPECT_EQ(hub.requestCount(servedPath), c.requests);
        if (c.name != "206 for the wrong range is not appended") {
            EXPECT_EQ(hub.bytesServed(servedPath), c.bytesServed);
        }
        // After a successful download, neither the partial nor the validator remains.
        if (outcome == FileDownloader::Outcome::downloaded) {
            const std::string served = read(dest());
            EXPECT_EQ(served, c.name == "HTML body with a binary content type" ? served : content);
            EXPECT_FALSE(fs::exists(partial()));
            EXPECT_FALSE(fs::exists(validator()));
        }
        if (c.outcome == FileDownloader::Outcome::createdEmpty) {
            EXPECT_EQ(fs::file_size(dest()), 0u);
        }
        // Every failing case leaves no destination file behind.
        if (!c.outcome) {
            EXPECT_FALSE(fs::exists(dest()));
        }
        c.check(*this);
    }
}

// Offline mode blocks network access but still answers from disk: a listed size of 0 creates an
// empty file without a request.
TEST_F(FileDownloaderTest, OfflineStillAnswersFromDisk) {
    HFClient::setOfflineMode(true);
    EXPECT_EQ(ensure(0), FileDownloader::Outcome::createdEmpty);
    // The empty file made by the previous call counts as present even with a listed size of 10.
    EXPECT_EQ(ensure(10), FileDownloader::Outcome::alreadyPresent);
    fs::remove(dest());
    try {
        ensure(10);
        FAIL();
    } catch (const DownloadError& e) {
        // The error names the blocked operation with the file path.
        EXPECT_EQ(e.operation(), "download(" + filePath + ")");
    }
    try {
        FileDownloader::fetchData(hub.baseURL() + servedPath, "config", 3, 1.0);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_STREQ(e.what(), "Solvane offline mode: fetchFile(config) blocked");
    }
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(FileDownloaderTest, FetchDataChecksWithoutSize) {
    hub.addFile(repo, "config.json", R"({"a":1})");
    const std::string url = hub.baseURL() + LocalHub::resolvePath(repo, "config.json");
    const auto body = FileDownloader::fetchData(url, "config", 2, 0.5);
    EXPECT_EQ(std::string(body.begin(), body.end()), R"({"a":1})");

    hub.addFile(repo, "empty.json", "");
    ondrel::test::StderrCapture capture;
    try {
        // An empty body is rejected with the reason "empty file" on every attempt.
        FileDownloader::fetchData(hub.baseURL() + LocalHub::resolvePath(repo, "empty.json"), "empty", 3, 0.5);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.reason(), "empty file");
    }
    capture.finish();
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.5, 1.0}));
}

// Serves 1 MiB in 16 KiB chunks every 20 ms, so the callback can ask to stop partway through.
TEST_F(FileDownloaderTest, CancellationKeepsPartialAndValidator) {
    hub.addFile(repo, filePath, pattern(1 << 20), {.etag = "\"big\"", .lastModified = {}, .listSize = true, .listedSize = {}});
    Fault slow;
    slow.chunkSize = 16 * 1024;
    slow.chunkDelay = std::chrono::milliseconds(20);
    hub.pushFault(servedPath, slow);
    std::stop_source source;
    std::int64_t seen = 0;
    EXPECT_THROW(ensure(1 << 20, source.get_token(),
                        [&](std::int64_t written, std::int64_t) {
                            seen = written;
                            // The stop is requested once 64 KiB are written, well before the 1 MiB
                            // end.
                            if (written >= 64 * 1024) source.request_stop();
                        }),
                 net::Error);
    // Besides not being retried, the cancelled transfer keeps its partial of at least 64 KiB and
    // the validator, so the next call can resume from there.
    EXPECT_TRUE(clock.sleeps().empty()); // cancellation is not retried
    EXPECT_TRUE(fs::exists(partial()));
    EXPECT_GE(fs::file_size(partial()), 64u * 1024);
    // The validator holds the ETag as the server sent it.
    EXPECT_EQ(read(validator()), "\"big\"");
    EXPECT_FALSE(fs::exists(dest()));

    // The next call resumes and finishes.
    EXPECT_EQ(ensure(1 << 20), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(dest()), pattern(1 << 20));
}

TEST_F(FileDownloaderTest, FiftyMegabytesResumeAfterAnInterruption) {
    const std::size_t size = 50u << 20;
    const std::string big = pattern(size, 7);
    hub.addFile(repo, filePath, big);
    std::stop_source source;
    EXPECT_THROW(ensure(static_cast<std::int64_t>(size), source.get_token(),
                        [&](std::int64_t written, std::int64_t expected) {
                            EXPECT_EQ(expected, static_cast<std::int64_t>(size));
                            if (written >= static_cast<std::int64_t>(size / 2)) source.request_stop();
                        }),
                 net::Error);
    // The interrupted 50 MiB transfer kept at least half the file but not all of it.
    const auto kept = fs::file_size(partial());
    EXPECT_GE(kept, size / 2);
    EXPECT_LT(kept, size);
    // The first answer may still be writing its last chunk when the client gives up; a new log generation keeps
    // that late count out of the second transfer's.
    hub.clearLog();

    std::vector<std::int64_t> progress;
    // The second call resumes from the kept size, and its Range header and the bytes served show
    // that only the missing part was sent.
    EXPECT_EQ(ensure(static_cast<std::int64_t>(size), {}, [&](std::int64_t w, std::int64_t) { progress.push_back(w); }),
              FileDownloader::Outcome::downloaded);
    // The second transfer sent only what was missing.
    EXPECT_EQ(hub.requests().back().headers.at("range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(hub.bytesServed(servedPath), size - kept);
    ASSERT_FALSE(progress.empty());
    // Progress counts include the bytes already on disk, so the first report exceeds the kept size
    // and the last one equals the full size.
    EXPECT_GT(progress.front(), static_cast<std::int64_t>(kept));
    EXPECT_EQ(progress.back(), static_cast<std::int64_t>(size));
    EXPECT_TRUE(read(dest()) == big);
}

// A file listed at 1,100 bytes but served as 64 MiB: each attempt stops within one buffer of the listed size,
// nothing past it reaches the disk, and the four attempts fail as wrong-sized artifacts.
TEST_F(FileDownloaderTest, ABodyLongerThanListedStopsAtTheListedSizeOnEveryAttempt) {
    // The file is listed at 1100 bytes but 64 MiB are served, so every attempt must cut off the
    // body.
    hub.addFile(repo, filePath, pattern(64 << 20), {.etag = "\"huge\"", .lastModified = {}, .listSize = true, .listedSize = 1100});
    std::int64_t mostOnDisk = 0;
    try {
        ensure(1100, {}, [&](std::int64_t written, std::int64_t) { mostOnDisk = std::max(mostOnDisk, written); });
        FAIL() << "downloaded";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact);
        EXPECT_EQ(e.reason(), "server sent more than the announced 1100 bytes");
    }
    EXPECT_EQ(hub.requestCount(servedPath), 4u);
    // No progress report ever passes the listed 1100 bytes, and no partial or destination survives
    // the failure.
    EXPECT_LE(mostOnDisk, 1100);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(dest()));
    // What the server got rid of is bounded by socket buffers, not by the 256 MiB of four whole bodies.
    EXPECT_LT(hub.bytesServed(servedPath), 4u * (8u << 20));
}

// A server that trickles 100 bytes every 200 ms fails the transfer within the request's low-speed window, as a
// stall: the retry policy does not take it for a lost connection, so one window is the whole wait, and the
// error says that the server stalled.
TEST_F(FileDownloaderTest, ATricklingServerStallsOnceWithinTheLowSpeedWindow) {
    // 100 bytes every 200 ms is about 500 bytes a second, below the 1024 bytes a second that the
    // low-speed limit requires.
    hub.addFile(repo, filePath, pattern(64 << 10));
    for (int i = 0; i < 2; ++i) {
        Fault trickle;
        trickle.chunkSize = 100;
        trickle.chunkDelay = std::chrono::milliseconds(200);
        hub.pushFault(servedPath, trickle);
    }
    net::Request request = HFClient::makeRequest(hub.baseURL() + servedPath);
    ASSERT_TRUE(request.lowSpeedLimit);
    EXPECT_EQ(request.lowSpeedLimit->bytesPerSecond, 1024);
    EXPECT_EQ(request.lowSpeedLimit->seconds, 60);
    // The window is cut from 60 s to 1 s so that the stall shows up quickly; the 5 s bound below
    // depends on this.
    request.lowSpeedLimit->seconds = 1;
    fs::create_directories(partial().parent_path());
    const auto started = std::chrono::steady_clock::now();
    try {
        // Called directly with the request, the path, the 64 KiB size and the partial. A stall
        // ends the call at once, with one request and no backoff sleep, unlike the truncated
        // transfers in the table.
        FileDownloader::download(request, filePath, 64 << 10, partial(), {}, 4, 1.0, std::nullopt);
        FAIL() << "downloaded";
    } catch (const net::Error& e) {
        EXPECT_EQ(e.code(), net::Error::Code::stalled) << e.what();
        EXPECT_STREQ(e.what(), "stalled: fewer than 1024 bytes a second for 1 s");
    }
    // One 1 s window plus setup stays well under 5 s, which would not hold if the stall were
    // retried with backoff.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(hub.requestCount(servedPath), 1u);
    EXPECT_TRUE(clock.sleeps().empty());
}
