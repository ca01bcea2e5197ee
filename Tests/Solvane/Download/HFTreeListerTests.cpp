/*
 * Drives HFTreeLister::listTree against the loopback hub set up by HubTest. Each test seeds
 * repository files, then sets page size, link behaviour or injected faults on the hub. It then
 * lists with an include filter that receives each path and whether it is a folder. The checks
 * compare the returned path and size pairs, the number of listing requests the hub logged, the
 * DownloadError kind and text, and any warning written to standard error.
 */
#include "HubFixture.hpp"

#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/HFTreeLister.hpp"

using namespace solvane;
using ondrel::test::LocalHub;

namespace {

const std::string repo = "Kelvaro/test-repo";

// Every listing goes through the shared HFClient session, so offline mode and the registry URL set
// by the fixture apply to it.
std::vector<RemoteFile> list(const std::string& start, HFTreeLister::Include include) {
    return HFTreeLister::listTree(repo, start, include, HFTreeLister::fetch(HFClient::session()));
}

} // namespace

class HFTreeListerTest : public ondrel::test::HubTest {};

TEST_F(HFTreeListerTest, FiltersFoldersAndPages) {
    hub.addFile(repo, "a.json", "{}");
    hub.addFile(repo, "m/x.bin", "12345");
    hub.addFile(repo, "m/deep/y.bin", "1");
    // listSize false leaves the size out of the listing entry, which comes back as size -1.
    hub.addFile(repo, "z.txt", "zz", {.etag = {}, .lastModified = {}, .listSize = false, .listedSize = {}});

    // The filter refuses the folder: one request, the two root files.
    auto files = list("", [](const std::string&, bool folder) { return !folder; });
    EXPECT_EQ(files, (std::vector<RemoteFile>{{"a.json", 2}, {"z.txt", -1}}));
    // Counting every request under /api/models/ shows that the refused folder "m" was never
    // fetched.
    EXPECT_EQ(hub.requestCount("/api/models/"), 1u);

    // Accepted folders are listed where they stand, depth first.
    hub.setPageSize(1); // one entry per page: paging all the way
    hub.clearLog();
    files = list("", [](const std::string&, bool) { return true; });
    EXPECT_EQ(files, (std::vector<RemoteFile>{{"a.json", 2}, {"m/deep/y.bin", 1}, {"m/x.bin", 5}, {"z.txt", -1}}));
    // With one entry per page, the root holds a.json, m and z.txt (3 pages), m holds deep and
    // x.bin (2 pages), and m/deep holds y.bin (1 page): 6 requests.
    EXPECT_EQ(hub.requestCount(LocalHub::treePath(repo)), 3u + 2u + 1u);
}

TEST_F(HFTreeListerTest, RepeatingCursorStopsWithAWarning) {
    hub.addFile(repo, "a.bin", "1");
    hub.addFile(repo, "b.bin", "2");
    hub.setPageSize(1);
    // The hub's Link header leads back to a page already fetched. The listing keeps what it has
    // and stops instead of failing.
    hub.setLinkLoop(true);
    ondrel::test::StderrCapture capture;
    const auto files = list("", [](const std::string&, bool) { return true; });
    const auto lines = capture.finish();
    EXPECT_EQ(files, (std::vector<RemoteFile>{{"a.bin", 1}, {"b.bin", 1}}));
    // Exactly one warning line is expected, naming the repeated URL and the two pages read.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[WARN] [Solvane.HFTreeLister] Pagination cursor for repo root repeats " + hub.baseURL() +
                            LocalHub::treePath(repo) + "; stopping after 2 page(s)."),
              std::string::npos)
        << lines[0];
}

TEST_F(HFTreeListerTest, Failures) {
    hub.addFile(repo, "ok.bin", "1");
    hub.addFile(repo, "sub/nested/f.bin", "1");
    struct Case {
        std::string name;
        std::function<void()> arrange;
        DownloadError::Kind kind;
        std::string message;
    };
    // 503 and 429 both map to rateLimited. The nested folder is named in the message, while the
    // root is not. A 404 means the repository is missing. An HTML page with status 200 is still
    // refused, with its leading whitespace dropped from the snippet.
    const std::vector<Case> cases{
        {"503 in a nested folder",
         [&] { hub.pushFault(LocalHub::treePath(repo, "sub/nested"), LocalHub::Fault::answer(503)); },
         DownloadError::Kind::rateLimited,
         "Hugging Face rate limit encountered: Rate limited while listing files in sub/nested (HTTP 503)"},
        {"429 at the root",
         [&] { hub.pushFault(LocalHub::treePath(repo), LocalHub::Fault::answer(429, "", "application/json", "5")); },
         DownloadError::Kind::rateLimited,
         "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 429)"},
        {"404 with a JSON object",
         [&] { hub.pushFault(LocalHub::treePath(repo), LocalHub::Fault::answer(404, R"({"error":"nope"})")); },
         DownloadError::Kind::modelNotFound, "the hub has no repository " + repo},
        {"HTML error page",
         [&] { hub.pushFault(LocalHub::treePath(repo), LocalHub::Fault::answer(200, "\n <!DOCTYPE html><p>busy</p>", "text/html")); },
         DownloadError::Kind::htmlErrorResponse,
         "HuggingFace returned HTML instead of JSON for  (rate limit or server issue): <!DOCTYPE html><p>busy</p>"},
        {"offline", [] { HFClient::setOfflineMode(true); }, DownloadError::Kind::networkDisabled,
         "Solvane offline mode: listTree(/api/models/" + repo + "/tree/main) blocked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is cleared for each case, so the offline case can prove that it made no request
        // at all.
        hub.clearLog();
        c.arrange();
        try {
            list("", [](const std::string&, bool) { return true; });
            ADD_FAILURE() << "expected a failure";
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.what(), c.message);
        }
        if (c.kind == DownloadError::Kind::networkDisabled) {
            EXPECT_EQ(hub.requests().size(), 0u);
        }
        // Offline mode is turned back off after each case, so the cases that follow can reach the
        // hub.
        HFClient::setOfflineMode(false);
    }
}

TEST_F(HFTreeListerTest, HostilePathsFailTheListing) {
    // Each bad path gets a fresh hub with REGISTRY_URL pointed at it, so earlier entries do not
    // remain. The third literal becomes a single backslash once the JSON is decoded.
    for (const std::string bad : {"../escape.bin", "/etc/passwd", "a\\\\b.bin", "a//b.bin", "ok/../../x", "."}) {
        ondrel::test::LocalHub h2;
        foundation::environment::ScopedOverride reg("REGISTRY_URL", h2.baseURL());
        h2.addFile(repo, "fine.bin", "1");
        h2.addListingEntry(repo, "", R"({"type":"file","path":")" + bad + R"(","size":1})");
        ondrel::test::StderrCapture capture;
        try {
            list("", [](const std::string&, bool) { return true; });
            ADD_FAILURE() << bad;
        } catch (const DownloadError& e) {
            // A path that would escape or alias the target folder fails the whole listing rather
            // than being skipped.
            EXPECT_EQ(e.kind(), DownloadError::Kind::invalidResponse) << bad;
        }
        capture.finish();
    }
    // Entries of other shapes are skipped.
    hub.addFile(repo, "fine.bin", "1");
    // A symlink entry is ignored whatever its path, and an entry whose path is not a string is
    // ignored as well.
    hub.addListingEntry(repo, "", R"({"type":"symlink","path":"../x"})");
    hub.addListingEntry(repo, "", R"({"type":"file","path":7})");
    EXPECT_EQ(list("", [](const std::string&, bool) { return true; }), (std::vector<RemoteFile>{{"fine.bin", 1}}));
}

TEST_F(HFTreeListerTest, HubsWhoseFoldersOrPagesNeverEndFailAtALimit) {
    const auto all = [](const std::string&, bool) { return true; };
    struct Case {
        std::string name;
        std::function<void(LocalHub&)> arrange;
        HFTreeLister::Limits limits;
        std::string limit;        // empty: the listing ends normally
        std::size_t requests;     // listing requests made
    } cases[] = {
        {"every folder holds one more", [](LocalHub& h) { h.setBottomlessFolders(repo); }, {},
         "folders nested deeper than 64 levels", 65},
        {"every page links to a new one", [](LocalHub& h) { h.setEndlessPages(repo); }, {.maxPagesPerFolder = 50},
         "more than 50 pages in repo root", 50},
        {"more entries than allowed",
         [](LocalHub& h) {
             for (int i = 0; i < 5; ++i) h.addFile(repo, "f" + std::to_string(i) + ".bin", "1");
             h.setPageSize(2);
         },
         {.maxEntries = 3}, "more than 3 entries", 2},
        {"every page repeats the first", [](LocalHub& h) { h.setEndlessPages(repo, false); }, {}, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh hub for each case keeps one case's endless folders or pages out of the next.
        LocalHub h;
        foundation::environment::ScopedOverride registry("REGISTRY_URL", h.baseURL());
        c.arrange(h);
        ondrel::test::StderrCapture capture;
        try {
            const auto files = HFTreeLister::listTree(repo, "", all, HFTreeLister::fetch(HFClient::session()), c.limits);
            EXPECT_TRUE(c.limit.empty()) << "listed " << files.size() << " files";
            // Reached only in the case that ends normally, which lists just the first page's
            // p0.bin.
            EXPECT_EQ(files, (std::vector<RemoteFile>{{"p0.bin", 1}}));
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind(), DownloadError::Kind::listingLimitExceeded);
            EXPECT_EQ(e.what(), "Listing of " + repo + " refused: " + c.limit);
        }
        const auto lines = capture.finish();
        EXPECT_EQ(h.requestCount("/api/models/"), c.requests);
        if (c.limit.empty()) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("Page 2 of repo root lists nothing new; stopping there."), std::string::npos) << lines[0];
        }
    }
}
