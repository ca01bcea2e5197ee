/*
 * Runs ModelHub::download against the fixture's LocalHub. Each test seeds repository files with
 * addFile and downloads into a temporary folder. It then checks the files on disk, the hub's
 * request log and the progress reports that Progress collects. The cases cover which files a
 * family keeps, the order and fractions of the reports, the error kinds for a missing model and
 * for offline mode, and sub-folder downloads with a skip predicate. They also cover where the
 * HF_TOKEN header is sent and a plain file standing where a model folder belongs.
 */
#include "HubFixture.hpp"

#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"

namespace fs = std::filesystem;
using namespace solvane;
using ondrel::test::LocalHub;

namespace {

const std::string vadModel = "silero-vad-unified-256ms-v6.2.1.mlmodelc";

// The handler captures this, so a Progress must outlive the download it is handed to.
struct Progress {
    std::vector<DownloadProgress> reports;
    ProgressHandler handler() {
        return [this](const DownloadProgress& p) { reports.push_back(p); };
    }
    // The listing report and the first report of each downloading phase: per-file completions come
    // first with their phase, live byte reports of the next file repeat it.
    std::vector<DownloadProgress> steps() const {
        // Phases compare with their counts, so the reports listing, downloading(0, 2),
        // downloading(0, 2), downloading(1, 2) reduce to listing, downloading(0, 2),
        // downloading(1, 2). Listing reports are kept every time, even repeated ones.
        std::vector<DownloadProgress> out;
        for (const auto& r : reports) {
            const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.phase == r.phase; });
            if (r.phase.kind == DownloadPhase::Kind::listing || !seen) out.push_back(r);
        }
        return out;
    }
};

} // namespace

class ModelHubDownloadTest : public ondrel::test::HubTest {
public:
    fs::path models() const { return tmp.path() / "Models"; }
};

// Repo::vad has no sub path. The download keeps config.json, notes.txt and the model folder,
// leaves out README.md and the unrelated folder, and never lists that folder.
TEST_F(ModelHubDownloadTest, RepositoryWithoutSubPathKeepsWhatTheFamilyNeeds) {
    const std::string r = remotePath(Repo::vad);
    hub.addFile(r, "config.json", "{}");
    hub.addFile(r, "notes.txt", "hello");
    hub.addFile(r, "README.md", "# readme");
    hub.addFile(r, vadModel + "/coremldata.bin", pattern(300));
    hub.addFile(r, vadModel + "/weights/weight.bin", pattern(700));
    hub.addFile(r, "unrelated/x.bin", "xx");
    Progress progress;
    ondrel::test::StderrCapture capture;
    ModelHub::download(Repo::vad, models(), std::nullopt, {}, progress.handler());
    capture.finish();

    const fs::path folder = models() / folderName(Repo::vad);
    EXPECT_EQ(read(folder / "config.json"), "{}");
    EXPECT_EQ(read(folder / "notes.txt"), "hello");
    EXPECT_EQ(read(folder / vadModel / "weights/weight.bin"), pattern(700));
    EXPECT_FALSE(fs::exists(folder / "README.md"));
    EXPECT_FALSE(fs::exists(folder / "unrelated"));
    EXPECT_EQ(hub.requestCount(LocalHub::treePath(r, "unrelated")), 0u);

    // Listing first, then per-file reports up to 0.5, in the listing's order (sizes 300, 700, 2, 5).
    ASSERT_FALSE(progress.reports.empty());
    EXPECT_EQ(progress.reports.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
    const auto steps = progress.steps();
    std::vector<double> fractions;
    for (const auto& s : steps)
        if (s.phase.kind == DownloadPhase::Kind::downloading && s.phase.completedFiles >= 1) {
            fractions.push_back(s.fractionCompleted);
        }
    ASSERT_EQ(fractions.size(), 4u);
    // The family download ends its range at 0.5 and no report passes it. The listed sizes 300,
    // 700, 2 and 5 are all non-zero, so each completion raises the fraction.
    EXPECT_DOUBLE_EQ(fractions.back(), 0.5);
    for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_GT(fractions[i], fractions[i - 1]);
    for (const auto& p : progress.reports) EXPECT_LE(p.fractionCompleted, 0.5);

    // Everything present: one listing report and no file request.
    hub.clearLog();
    Progress again;
    ModelHub::download(Repo::vad, models(), std::nullopt, {}, again.handler());
    EXPECT_EQ(again.reports, (std::vector<DownloadProgress>{{0.0, DownloadPhase::listing()}}));
    EXPECT_EQ(hub.requestCount("/" + r + "/resolve/"), 0u);
}

// With a sub path, its files land at the folder's root, so decoder.mlmodelc sits directly under
// the folder. Root files such as vocab.json come too. The sub path's notes.txt is not needed, and
// the sibling 320ms folder is neither listed nor fetched.
TEST_F(ModelHubDownloadTest, SubPathRepositoryFetchesRootFilesToo) {
    const std::string r = remotePath(Repo::parakeetEou160);
    const std::string sub = *subPath(Repo::parakeetEou160);
    for (const char* m : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"})
        hub.addFile(r, sub + "/" + m + "/coremldata.bin", pattern(64));
    hub.addFile(r, sub + "/tokenizer.model", "spm");
    hub.addFile(r, sub + "/notes.txt", "not needed");
    hub.addFile(r, "vocab.json", R"({"0":"a"})");
    hub.addFile(r, "320ms/decoder.mlmodelc/coremldata.bin", pattern(64));
    ondrel::test::StderrCapture capture;
    ModelHub::download(Repo::parakeetEou160, models());
    capture.finish();
    const fs::path folder = models() / folderName(Repo::parakeetEou160);
    EXPECT_EQ(read(folder / "vocab.json"), R"({"0":"a"})");
    EXPECT_TRUE(fs::exists(folder / "decoder.mlmodelc/coremldata.bin"));
    EXPECT_TRUE(fs::exists(folder / "tokenizer.model"));
    EXPECT_FALSE(fs::exists(folder / "notes.txt"));
    EXPECT_EQ(hub.requestCount(LocalHub::treePath(r, "320ms")), 0u);
    EXPECT_EQ(hub.requestCount(LocalHub::resolvePath(r, "320ms")), 0u);
}

// The hub has config.json but not the required model, so the download throws modelNotFound with
// that model's folder name as its path.
TEST_F(ModelHubDownloadTest, FailuresAndOfflineMode) {
    const std::string r = remotePath(Repo::vad);
    hub.addFile(r, "config.json", "{}");
    // A required model the hub does not have.
    try {
        ModelHub::download(Repo::vad, models());
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::modelNotFound);
        EXPECT_EQ(e.path(), vadModel);
    }

    // Offline mode set through ModelHub is what HFClient reports. Every entry point below must
    // throw networkDisabled with its own operation text, create no destination and send no
    // request.
    ModelHub::setOfflineMode(true);
    EXPECT_TRUE(HFClient::offlineMode());
    hub.clearLog();
    const fs::path fresh = tmp.path() / "offline";
    // Records a failure labelled with the operation when the call returns instead of throwing.
    const auto expectBlocked = [](const std::function<void()>& call, const std::string& operation) {
        try {
            call();
            ADD_FAILURE() << operation;
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind(), DownloadError::Kind::networkDisabled);
            EXPECT_EQ(e.operation(), operation);
        }
    };
    expectBlocked([&] { ModelHub::download(Repo::vad, fresh); }, "download(" + folderName(Repo::vad) + ")");
    expectBlocked([&] { ModelHub::download(Repo::lseendAmi, "models", fresh); },
                  "download(" + folderName(Repo::lseendAmi) + "/models)");
    expectBlocked([&] { ModelHub::fetchWithAuth(hub.baseURL() + "/x"); }, "fetchWithAuth(" + hub.baseURL() + "/x)");
    expectBlocked([&] { ModelHub::fetchFile(hub.baseURL() + "/x", "voices", 2, 1.0); }, "fetchFile(voices)");
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_TRUE(hub.requests().empty());
}

// listSize false keeps the sizes of a.bin and b.bin out of the listing. The predicate skips paths
// containing /skip, and the fetched files keep their v1/english path under the destination.
TEST_F(ModelHubDownloadTest, SubFolderDownload) {
    const std::string r = remotePath(Repo::pocketTts);
    hub.addFile(r, "v1/english/a.bin", "aaaa", {.etag = {}, .lastModified = {}, .listSize = false, .listedSize = {}});
    hub.addFile(r, "v1/english/b.bin", "bb", {.etag = {}, .lastModified = {}, .listSize = false, .listedSize = {}});
    hub.addFile(r, "v1/english/skip/c.bin", "c");
    hub.addFile(r, "v1/french/d.bin", "d");
    Progress progress;
    ondrel::test::StderrCapture capture;
    ModelHub::download(Repo::pocketTts, "v1/english", tmp.path() / "out", progress.handler(),
                       [](const std::string& path) { return path.find("/skip") != std::string::npos; });
    // Sizes missing: fractions follow the file count.
    EXPECT_EQ(progress.steps(),
              (std::vector<DownloadProgress>{{0.0, DownloadPhase::listing()},
                                             {0.0, DownloadPhase::downloading(0, 2)},
                                             {0.5, DownloadPhase::downloading(1, 2)},
                                             {1.0, DownloadPhase::downloading(2, 2)}}));
    EXPECT_EQ(read(tmp.path() / "out/v1/english/a.bin"), "aaaa");
    EXPECT_FALSE(fs::exists(tmp.path() / "out/v1/english/skip"));
    EXPECT_EQ(hub.requestCount(LocalHub::treePath(r, "v1/english/skip")), 0u);

    // An empty listing succeeds with two reports.
    Progress empty;
    ModelHub::download(Repo::pocketTts, "v1/none", tmp.path() / "out", empty.handler());
    capture.finish();
    EXPECT_EQ(empty.reports, (std::vector<DownloadProgress>{{0.0, DownloadPhase::listing()},
                                                            {1.0, DownloadPhase::downloading(0, 0)}}));
}

// The Env guard sets HF_TOKEN for this test. The header must reach every hub request and never the
// redirect target.
TEST_F(ModelHubDownloadTest, TokenGoesOnlyToTheHub) {
    Env token("HF_TOKEN", "secret-token");
    const std::string r = remotePath(Repo::vad);
    hub.addFile(r, vadModel + "/coremldata.bin", pattern(10));
    hub.addFile(r, "moved/coremldata.bin", pattern(10));
    // The model file answers with a redirect to the same server under another name (another origin).
    LocalHub::Fault redirect = LocalHub::Fault::answer(302);
    // Naming the host localhost makes the target another origin even on the hub's own port.
    redirect.location = "http://localhost:" + std::to_string(hub.port()) + LocalHub::resolvePath(r, "moved/coremldata.bin");
    hub.pushFault(LocalHub::resolvePath(r, vadModel + "/coremldata.bin"), redirect);
    ondrel::test::StderrCapture capture;
    ModelHub::download(Repo::vad, models());
    capture.finish();
    for (const auto& seen : hub.requests()) {
        // Every request except the one to the moved file counts as a hub request, including the
        // redirected model request itself.
        const bool onHub = seen.path != LocalHub::resolvePath(r, "moved/coremldata.bin");
        EXPECT_EQ(seen.headers.count("authorization"), onHub ? 1u : 0u) << seen.path;
        if (onHub) {
            EXPECT_EQ(seen.headers.at("authorization"), "Bearer secret-token");
        }
    }
    EXPECT_EQ(hub.requestCount(LocalHub::resolvePath(r, "moved/")), 1u);
}

// A plain file sits at the model folder's path, and the download must replace it with the folder
// and its file.
TEST_F(ModelHubDownloadTest, BlockingFilesInsideTheRepositoryAreReplaced) {
    const std::string r = remotePath(Repo::vad);
    hub.addFile(r, vadModel + "/coremldata.bin", pattern(10));
    write(models() / folderName(Repo::vad) / vadModel, "a stale plain file");
    ondrel::test::StderrCapture capture;
    ModelHub::download(Repo::vad, models());
    capture.finish();
    EXPECT_EQ(read(models() / folderName(Repo::vad) / vadModel / "coremldata.bin"), pattern(10));
}
