/*
 * Tests AssetDownloader::ensure against a local hub fixture that records requests and can inject
 * answers. A descriptor names the asset and gives its URL, its destination, whether to skip a file
 * that is already present, and a transfer mode. In data mode a writer function receives the body
 * bytes, and in file mode a mover function handles the transfer. Failures come out as
 * AssetDownloader::Error carrying the HTTP status, and fetchData returns a body directly.
 */
#include "HubFixture.hpp"

#include "Solvane/Shared/AssetDownloader.hpp"

namespace fs = std::filesystem;
using namespace solvane;
using ondrel::test::LocalHub;

// The fixture adds a repository name, builds URLs through the hub's path resolution, and shares
// one session and one logger across every call.
class AssetDownloaderTest : public ondrel::test::HubTest {
public:
    const std::string repo = "Kelvaro/assets";
    std::string url(const std::string& path) const { return hub.baseURL() + LocalHub::resolvePath(repo, path); }
    net::Session session;
    AppLogger logger{"AssetTest"};
};

TEST_F(AssetDownloaderTest, EnsureInBothModes) {
    hub.addFile(repo, "lexicon.json", R"({"a":"b"})");
    std::vector<std::vector<std::uint8_t>> written;
    // Wraps the default writer so that each body it writes is recorded; the count at the end shows
    // how many data-mode transfers happened.
    const AssetDownloader::TransferMode recordData =
        AssetDownloader::DataMode{[&](const std::vector<std::uint8_t>& body, const fs::path& to) {
            written.push_back(body);
            AssetDownloader::defaultDataWriter(body, to);
        }};
    const AssetDownloader::TransferMode file = AssetDownloader::FileMode{AssetDownloader::defaultFileMover};

    for (const auto& mode : {recordData, file}) {
        // Variant index 0 is data mode. The destination's directories don't exist yet, so ensure
        // has to create the whole parent chain.
        const fs::path dest = tmp.path() / (mode.index() == 0 ? "data" : "file") / "deep/chain/lexicon.json";
        // The fields are: name, URL, destination, skip-if-present flag and transfer mode.
        const AssetDownloader::Descriptor d{"lexicon", url("lexicon.json"), dest, true, mode};
        EXPECT_EQ(AssetDownloader::ensure(d, session, logger), dest);
        EXPECT_EQ(read(dest), R"({"a":"b"})");
        // Present: no request at all.
        hub.clearLog();
        EXPECT_EQ(AssetDownloader::ensure(d, session, logger), dest);
        EXPECT_TRUE(hub.requests().empty());
        // Not skipping: fetched again and replaced.
        write(dest, "old");
        AssetDownloader::ensure({"lexicon", url("lexicon.json"), dest, false, mode}, session, logger);
        EXPECT_EQ(read(dest), R"({"a":"b"})");
    }
    // Two data-mode writes happened, the first fetch and the forced refetch; the call that found
    // the file present wrote nothing.
    EXPECT_EQ(written.size(), 2u);

    // An existing empty file counts as present.
    write(tmp.path() / "empty.bin", "");
    hub.clearLog();
    // The URL points at a file the hub never received, so the absence of any request shows that
    // the empty file counted as present.
    AssetDownloader::ensure({"empty", url("missing"), tmp.path() / "empty.bin", true, file}, session, logger);
    EXPECT_TRUE(hub.requests().empty());
}

// voice.bin was never added to the hub, so both modes get a 404. The error text names the asset
// and the status, and nothing is written at the destination.
TEST_F(AssetDownloaderTest, BadStatusesAndEmptyBodies) {
    for (const auto& mode : {AssetDownloader::TransferMode{AssetDownloader::DataMode{AssetDownloader::defaultDataWriter}},
                             AssetDownloader::TransferMode{AssetDownloader::FileMode{AssetDownloader::defaultFileMover}}}) {
        const fs::path dest = tmp.path() / "x" / "voice.bin";
        try {
            AssetDownloader::ensure({"voice pack", url("voice.bin"), dest, true, mode}, session, logger);
            FAIL();
        } catch (const AssetDownloader::Error& e) {
            EXPECT_STREQ(e.what(), "Unexpected response (status 404) while downloading voice pack");
            EXPECT_EQ(e.statusCode(), 404);
        }
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_TRUE(fs::is_directory(dest.parent_path())); // the parent chain was made first
    }
    // 204 with an empty body is accepted: the writer gets empty data.
    hub.pushFault(LocalHub::resolvePath(repo, "none"), LocalHub::Fault::answer(204));
    std::optional<std::size_t> size;
    // This writer only records how big the body was.
    AssetDownloader::ensure({"nothing", url("none"), tmp.path() / "none", true,
                             AssetDownloader::DataMode{[&](const auto& body, const auto&) { size = body.size(); }}},
                            session, logger);
    EXPECT_EQ(size, 0u);

    hub.addFile(repo, "small.txt", "abc");
    // fetchData returns the bytes without writing a file, and it throws the same Error type when
    // the file is missing.
    const auto body = AssetDownloader::fetchData(url("small.txt"), "small", session, logger);
    EXPECT_EQ(std::string(body.begin(), body.end()), "abc");
    EXPECT_THROW(AssetDownloader::fetchData(url("gone"), "gone", session, logger), AssetDownloader::Error);
}
