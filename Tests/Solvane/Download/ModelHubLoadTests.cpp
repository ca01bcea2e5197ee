/*
 * Tests ModelHub::loadModels with real compiled models. buildModel writes a one-op program
 * computing y = x + bias, and publish serves each model from the LocalHub and can also copy it
 * into the cache. biasOf runs a loaded model on zeros to tell which one it is. The fixture's load
 * calls loadModels with CPU-only compute units, records the progress reports and keeps the
 * standard error lines in warnings. The cases cover when the network is used, how progress splits
 * between downloading (up to 0.5) and compiling (0.5 to 1.0), which damaged models are repaired,
 * and how access modes, cancellation and offline mode hold back writes and requests.
 */
#include "HubFixture.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Networking/NetworkError.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/FileError.hpp"
#include "Solvane/Shared/Download/FolderAccess.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Support/CommandRun.hpp"
#include "Support/MILModelBuilder.hpp"

namespace fs = std::filesystem;
using namespace solvane;
using ondrel::test::LocalHub;

namespace {

// These are the four names getRequiredModelNames gives for parakeetV2. They are listed sorted, so
// publish gives them biases 1 to 4 in this order.
const Repo repo = Repo::parakeetV2;
const std::vector<std::string> required{"Decoder.mlmodelc", "Encoder.mlmodelc", "JointDecision.mlmodelc",
                                        "Preprocessor.mlmodelc"};

// The output y is input x, shape 1 by 4, plus a constant filled with bias. Returns the folder
// written.
fs::path buildModel(const fs::path& folder, float bias) {
    ondrel::test::MILModelBuilder b;
    auto x = b.input("x", "fp32", {1, 4});
    auto c = b.constant("bias", "fp32", {1, 4}, {bias, bias, bias, bias});
    b.output(b.op("add", "y", {{"x", x}, {"y", c}}, "fp32", {1, 4}));
    return b.write(folder);
}

float biasOf(const coreml::MLModel& model) {
    // A zero input makes every element of y equal to the bias.
    const std::vector<float> zeros(4, 0.0f);
    coreml::MLDictionaryFeatureProvider in({{"x", coreml::makeArray({1, 4}, coreml::MLMultiArrayDataType::float32, zeros)}});
    return coreml::readFloats(*coreml::multiArrayFeature(*model.prediction(in), "y")).at(0);
}

} // namespace

class ModelHubLoadTest : public ondrel::test::HubTest {
public:
    fs::path models() const { return tmp.path() / "Models"; }
    fs::path repoFolder() const { return models() / folderName(repo); }

    // Builds the models once and serves them; `local` also installs them in the cache.
    void publish(const std::vector<std::string>& names, bool local) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            const fs::path built = buildModel(tmp.path() / "built" / names[i], static_cast<float>(i + 1));
            for (const auto& e : fs::recursive_directory_iterator(built))
                if (e.is_regular_file())
                    hub.addFile(remotePath(repo), names[i] + "/" + e.path().lexically_relative(built).generic_string(),
                                read(e.path()));
            if (local) fs::create_directories(repoFolder());
            // overwrite_existing lets a later publish restore files that a test damaged or
            // removed.
            if (local) fs::copy(built, repoFolder() / names[i], fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        }
    }

    std::vector<DownloadProgress> reports;
    ProgressHandler handler() {
        return [this](const DownloadProgress& p) { reports.push_back(p); };
    }
    std::vector<DownloadProgress> compiling() const {
        std::vector<DownloadProgress> out;
        for (const auto& r : reports)
            if (r.phase.kind == DownloadPhase::Kind::compiling) out.push_back(r);
        return out;
    }
    // warnings is set both on return and before the rethrow, so a test can read standard error
    // output even after a failed load.
    ModelHub::LoadedModels load(const std::vector<std::string>& names, const std::stop_token& stop = {}) {
        ondrel::test::StderrCapture capture;
        try {
            auto m = ModelHub::loadModels(repo, names, models(), coreml::MLComputeUnits::cpuOnly, std::nullopt,
                                          handler(), stop);
            warnings = capture.finish();
            return m;
        } catch (...) {
            warnings = capture.finish();
            throw;
        }
    }
    std::vector<std::string> warnings;
};

// All required models are cached, so no request may go out.
TEST_F(ModelHubLoadTest, EverythingLocalNeedsNoNetwork) {
    publish(required, true);
    const auto loaded = load({"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc"});
    EXPECT_TRUE(hub.requests().empty());
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_FLOAT_EQ(biasOf(*loaded.at("Encoder.mlmodelc")), 2.0f); // sorted: Decoder 1, Encoder 2, ...
    ASSERT_FALSE(reports.empty());
    // With nothing to fetch, the first report already stands at 0.5 as downloading(0, 0).
    EXPECT_EQ(reports.front(), (DownloadProgress{0.5, DownloadPhase::downloading(0, 0)}));
    const auto c = compiling();
    ASSERT_EQ(c.size(), 4u);
    // Three models share the compiling half at 0.5 + k * 0.5 / 3, so k = 1 gives 0.6667. The
    // fourth report, compiling with an empty name, closes at 1.0.
    const std::vector<double> fractions{0.5, 0.6667, 0.8333, 1.0};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(c[i].fractionCompleted, fractions[i], 5e-5);
    EXPECT_EQ(c[1].phase.modelName, "Encoder.mlmodelc");
    EXPECT_EQ(c[3].phase, DownloadPhase::compiling(""));

    // No names: the required files are still made present, nothing is loaded.
    reports.clear();
    // An empty list still checks the required files, then at once reports the end of compiling.
    EXPECT_TRUE(load({}).empty());
    EXPECT_EQ(reports, (std::vector<DownloadProgress>{{0.5, DownloadPhase::downloading(0, 0)},
                                                      {1.0, DownloadPhase::compiling("")}}));
}

// Nothing is cached. CtcHead is requested though not required, so it is fetched as well, and as
// the fifth published model its bias is 5.
TEST_F(ModelHubLoadTest, DownloadsWhatIsMissingIncludingAdditionalNames) {
    publish({"Decoder.mlmodelc", "Encoder.mlmodelc", "JointDecision.mlmodelc", "Preprocessor.mlmodelc", "CtcHead.mlmodelc"},
            false);
    const auto loaded = load({"CtcHead.mlmodelc", "Decoder.mlmodelc"});
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_FLOAT_EQ(biasOf(*loaded.at("CtcHead.mlmodelc")), 5.0f);
    // JointDecision is not requested, but it is required, so it is downloaded anyway.
    EXPECT_TRUE(fs::exists(repoFolder() / "JointDecision.mlmodelc/coremldata.bin")); // required, made present
    EXPECT_EQ(reports.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
    for (const auto& r : reports) {
        // Downloading stays within the first half of the range.
        if (r.phase.kind == DownloadPhase::Kind::downloading) {
            EXPECT_LE(r.fractionCompleted, 0.5);
        }
    }
    EXPECT_EQ(compiling().back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));
}

// Each case breaks the cached Encoder in its own way. A missing file or an unparsable program is
// repaired: a warning is written and only Encoder is fetched again. An unknown operation and a
// failed listing reach the caller as the load's error, with no warning.
TEST_F(ModelHubLoadTest, RepairOnlyWhatIsBroken) {
    struct Case {
        std::string name;
        std::function<void(ModelHubLoadTest&)> breakIt;
        bool repaired;
        std::string error; // what() when the load fails
    };
    // Swaps the first add( for frobnicate(, so the load fails with an unknown operation rather
    // than a malformed program.
    const auto unsupported = [](ModelHubLoadTest& t) {
        const fs::path mil = t.repoFolder() / "Encoder.mlmodelc/model.mil";
        std::string text = read(mil);
        text.replace(text.find("add("), 4, "frobnicate(");
        write(mil, text);
    };
    const std::vector<Case> cases{
        {"missing coremldata.bin", [](ModelHubLoadTest& t) { fs::remove(t.repoFolder() / "Encoder.mlmodelc/coremldata.bin"); },
         true, ""},
        {"malformed model.mil", [](ModelHubLoadTest& t) { write(t.repoFolder() / "Encoder.mlmodelc/model.mil", "garbage {"); },
         true, ""},
        {"operation the runtime lacks", unsupported, false, "op 'frobnicate': unknown operation"},
        {"rate limited while fetching", [](ModelHubLoadTest& t) {
             fs::remove_all(t.repoFolder() / "Encoder.mlmodelc");
             // Removing Encoder forces a fetch. Eight queued 503 answers on the listing path end
             // in the rate-limit error.
             for (int i = 0; i < 8; ++i) t.hub.pushFault("/api/models/", LocalHub::Fault::answer(503));
         }, false, "Rate limited while listing files (HTTP 503)"},
    };
    // A folder the user named and asked to download into: its other files are the user's.
    const ModelHub::ScopedFolderAccess named(models(), ModelHub::FolderAccess::namedForDownload());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a freshly published cache.
        fs::remove_all(models());
        publish(required, true);
        write(repoFolder() / "sentinel.txt", "kept: a repair replaces the broken model's files alone");
        c.breakIt(*this);
        hub.clearLog();
        std::string error;
        try {
            const auto loaded = load({"Encoder.mlmodelc"});
            EXPECT_FLOAT_EQ(biasOf(*loaded.at("Encoder.mlmodelc")), 2.0f);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        EXPECT_TRUE(fs::exists(repoFolder() / "sentinel.txt"));
        // A repair is told as a warning; an error the caller reports is not told twice.
        const bool warned = std::any_of(warnings.begin(), warnings.end(),
                                        [](const auto& w) { return w.find("First load failed: ") != std::string::npos; });
        EXPECT_EQ(warned, c.repaired);
        if (!c.repaired) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        }
        if (c.repaired) {
            // The broken model's files come anew; the other models are not fetched.
            EXPECT_GT(hub.requestCount("/" + remotePath(repo) + "/resolve/main/Encoder.mlmodelc/"), 0u);
            EXPECT_EQ(hub.requestCount("/" + remotePath(repo) + "/resolve/main/Decoder.mlmodelc/"), 0u);
        }
    }
}

// A damaged model beside other models and the user's files, in the package's folder or in a named one with
// --download, its repository folder a real one or a link: with the hub up the damaged model alone is fetched and
// the folder is as the hub has it again; with the hub out of reach nothing changes and the error names the
// damaged file.
TEST_F(ModelHubLoadTest, ARepairChangesTheDamagedModelAloneAndNothingWithoutTheHub) {
    // named opens the models folder as named for download, linked turns the repository folder into
    // a directory symlink, and hubUp chooses between the local hub and an address out of reach.
    struct Case {
        const char* what;
        bool named, linked, hubUp;
    };
    const fs::path elsewhere = tmp.path() / "elsewhere";
    for (const Case& c : {Case{"package folder, hub up", false, false, true},
                          Case{"package folder, hub down", false, false, false},
                          Case{"named with --download, hub up", true, false, true},
                          Case{"named with --download, hub down", true, false, false},
                          Case{"repository folder a link, hub up", false, true, true},
                          Case{"repository folder a link, hub down", false, true, false}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(models());
        fs::remove_all(elsewhere);
        publish(required, true);
        write(repoFolder() / "notes.txt", "the user's");
        write(models() / "other-repository" / "Model.mlmodelc" / "coremldata.bin", "another model");
        if (c.linked) {
            fs::create_directories(elsewhere);
            // The real folder moves to elsewhere/repository, and a link to it takes its place.
            fs::rename(repoFolder(), elsewhere / "repository");
            fs::create_directory_symlink(elsewhere / "repository", repoFolder());
        }
        std::optional<ModelHub::ScopedFolderAccess> named;
        if (c.named) named.emplace(models(), ModelHub::FolderAccess::namedForDownload());
        // Snapshots the whole temporary tree before the damage (pristine) and right after it
        // (broken). With the hub up the tree must match pristine again; with it down it must still
        // match broken.
        const auto pristine = ondrel::test::folderSnapshot(tmp.path());
        const fs::path damaged = repoFolder() / "Encoder.mlmodelc" / "model.mil";
        write(damaged, "garbage {");
        const auto broken = ondrel::test::folderSnapshot(tmp.path());
        hub.clearLog();
        // Pointing the registry at port 9 of the loopback address puts the hub out of reach. The
        // override is cleared after the load so later cases use the local hub again.
        if (!c.hubUp) ModelRegistry::setBaseURL("http://127.0.0.1:9");
        std::string error;
        try {
            EXPECT_FLOAT_EQ(biasOf(*load({"Decoder.mlmodelc", "Encoder.mlmodelc"}).at("Encoder.mlmodelc")), 2.0f);
        } catch (const FileError& e) {
            error = e.what();
        }
        ModelRegistry::detail::clearBaseURLOverride();
        if (c.hubUp) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(ondrel::test::folderSnapshot(tmp.path()), pristine);
            EXPECT_GT(hub.requestCount("/" + remotePath(repo) + "/resolve/main/Encoder.mlmodelc/"), 0u);
            EXPECT_EQ(hub.requestCount("/" + remotePath(repo) + "/resolve/main/Decoder.mlmodelc/"), 0u);
        } else {
            EXPECT_NE(error.find(damaged.string()), std::string::npos) << error;
            EXPECT_NE(error.find("could not be fetched anew"), std::string::npos) << error;
            EXPECT_EQ(ondrel::test::folderSnapshot(tmp.path()), broken);
            // Nothing of the failed repair reaches standard error: the caller reports the error once.
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        }
    }
}

// A fetch that fails before any file arrives leaves no folder behind; one that brought files keeps them.
TEST_F(ModelHubLoadTest, AFailedFetchLeavesNoEmptyFolder) {
    // The models are published but not cached. The 404 on the listing is requested only once and
    // leaves neither the repository folder nor anything inside Models.
    publish(required, false);
    hub.pushFault("/api/models/", LocalHub::Fault::answer(404));
    EXPECT_ANY_THROW(load({"Encoder.mlmodelc"}));
    EXPECT_EQ(hub.requestCount("/api/models/"), 1u);
    EXPECT_FALSE(fs::exists(repoFolder()));
    EXPECT_TRUE(!fs::exists(models()) || fs::is_empty(models()));
    // On the second load the listing succeeds but Encoder's files answer 404. Decoder's files stay
    // on disk, while no Encoder folder remains.
    hub.pushFault("/" + remotePath(repo) + "/resolve/main/Encoder.mlmodelc/", LocalHub::Fault::answer(404));
    EXPECT_ANY_THROW(load({"Encoder.mlmodelc"}));
    EXPECT_TRUE(fs::exists(repoFolder() / "Decoder.mlmodelc" / "coremldata.bin"));
    EXPECT_FALSE(fs::exists(repoFolder() / "Encoder.mlmodelc"));
}

// With read-only access, a damaged model fails with MLModelError and stays as it is. A missing
// required model gives a FileError reading its path followed by ": missing". With no folder at
// all, neither load nor download creates one or sends a request.
TEST_F(ModelHubLoadTest, AReadOnlyFolderIsNeitherCreatedNorFetchedIntoNorRepaired) {
    publish(required, true);
    write(repoFolder() / "Encoder.mlmodelc/model.mil", "garbage {");
    const ModelHub::ScopedFolderAccess readOnly(models(), ModelHub::FolderAccess::readOnly());
    EXPECT_THROW(load({"Encoder.mlmodelc"}), coreml::MLModelError);
    EXPECT_EQ(read(repoFolder() / "Encoder.mlmodelc/model.mil"), "garbage {");

    fs::remove_all(repoFolder() / "Decoder.mlmodelc");
    try {
        load({"Encoder.mlmodelc"});
        FAIL();
    } catch (const FileError& e) {
        EXPECT_STREQ(e.what(), ((repoFolder() / "Decoder.mlmodelc").string() + ": missing").c_str());
    }
    fs::remove_all(models());
    EXPECT_THROW(load({"Encoder.mlmodelc"}), FileError);
    EXPECT_THROW(ModelHub::download(repo, models()), FileError);
    EXPECT_FALSE(fs::exists(models()));
    EXPECT_TRUE(hub.requests().empty());
}

// The stop is requested before the load starts. Although Decoder is missing, the load throws
// net::Error without any request and leaves sentinel.txt in place.
TEST_F(ModelHubLoadTest, CancelledOrOfflineLoadsKeepTheCache) {
    publish(required, true);
    write(repoFolder() / "sentinel.txt", "x");
    fs::remove_all(repoFolder() / "Decoder.mlmodelc");
    std::stop_source source;
    source.request_stop();
    EXPECT_THROW(load({"Encoder.mlmodelc"}, source.get_token()), net::Error);
    EXPECT_TRUE(fs::exists(repoFolder() / "sentinel.txt"));
    EXPECT_TRUE(hub.requests().empty());

    // Offline: missing files are reported, sorted, and nothing is fetched or deleted.
    fs::remove_all(repoFolder() / "Preprocessor.mlmodelc");
    // Offline mode stays on for the rest of the test.
    ModelHub::setOfflineMode(true);
    try {
        load({"Encoder.mlmodelc"});
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::modelMissing);
        // The missing names come back sorted.
        EXPECT_EQ(e.missing(), (std::vector<std::string>{"Decoder.mlmodelc", "Preprocessor.mlmodelc"}));
        EXPECT_EQ(e.repo(), folderName(repo));
    }
    // Offline with a corrupt folder: no purge, the validation error reaches the caller.
    publish(required, true);
    fs::remove(repoFolder() / "Encoder.mlmodelc/coremldata.bin");
    EXPECT_THROW(load({"Encoder.mlmodelc"}), FileError);
    EXPECT_TRUE(fs::exists(repoFolder() / "sentinel.txt"));
    // Offline with everything present: loads normally.
    publish(required, true);
    EXPECT_EQ(load({"Decoder.mlmodelc"}).size(), 1u);
    EXPECT_TRUE(hub.requests().empty());
}
