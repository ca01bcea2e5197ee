// The StyleTTS2 resource downloader against the loopback hub, and the model store over the toy repository
// with a loader that records what it loads.
#include "Solvane/Download/HubFixture.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Solvane/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Support/LogCapture.hpp"
#include "Support/StyleTts2ToyBundle.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;
namespace Downloader = StyleTTS2ResourceDownloader;
using coreml::MLComputeUnits;
using Level = AppLogger::Level;
using ondrel::test::LocalHub;
using ondrel::test::LogCapture;

// Fixture over the loopback hub: a temporary models root holding the StyleTTS2 repository folder,
// plus a cache home inside the temporary folder so that default-location downloads land where the
// tests can look.
class StyleTts2AssetsTest : public ondrel::test::HubTest {
  protected:
    // Set as a member, before any test body runs, so the default Kokoro folder computed from the
    // cache home falls under tmp, as defaultKokoro spells out.
    Env cacheHome{"XDG_CACHE_HOME", (tmp.path() / "cache").string()};
    fs::path root() const { return tmp.path() / "root"; }
    fs::path repo() const { return root() / folderName(Repo::styletts2); }
    fs::path defaultKokoro() const {
        // The folder ensureLexiconCache fills and returns when it is given no root, as
        // LexiconAndG2PAssets checks.
        return tmp.path() / "cache" / "solvane" / "Models" / folderName(Repo::kokoro);
    }

    // The toy repository published on the hub and written locally.
    void publishAndWrite() {
        // The same toy files go to the hub and to the local repository, so a bundle removed
        // locally can be fetched back and checked against what was published.
        const fs::path published = tmp.path() / "published";
        ondrel::test::writeStyleTts2ToyRepository(published);
        ondrel::test::publishStyleTts2Repository(hub, published);
        fs::create_directories(root());
        fs::copy(published, repo(), fs::copy_options::recursive);
    }

    // Runs f and returns the StyleTTS2Error it throws. If f returns normally, it records a test
    // failure and returns a notInitialized placeholder so the caller can still read kind(). Other
    // exception types pass through uncaught.
    template <typename F> static StyleTTS2Error failure(F&& f) {
        try {
            f();
        } catch (const StyleTTS2Error& error) {
            return error;
        }
        ADD_FAILURE() << "no StyleTTS2Error";
        return StyleTTS2Error::notInitialized();
    }
};

TEST_F(StyleTts2AssetsTest, DefaultModelsAndBuckets) {
    publishAndWrite();
    {
        LogCapture log;
        // With every default model already on disk, the repository folder under root is returned,
        // a cache hit is logged and the hub sees no request.
        EXPECT_EQ(Downloader::ensureDefaultModels(root()), repo());
        EXPECT_TRUE(
            log.contains(Level::info, "StyleTTS2 default models found in cache at " + repo().string()));
        EXPECT_EQ(hub.requestCount("/"), 0u);
    }
    // One missing model: the whole set goes to the hub download, which fetches what is missing.
    fs::remove_all(repo() / "decoder_pre_fp16.mlmodelc");
    // Only the removed bundle must come back: the check below finds its model.mil again under the
    // repository folder.
    Downloader::ensureDefaultModels(root());
    EXPECT_GT(hub.requestCount("/"), 0u);
    EXPECT_TRUE(fs::exists(repo() / "decoder_pre_fp16.mlmodelc" / "model.mil"));

    // Neither 57 nor 512 is accepted as a bucket size; the error carries the token count that was
    // asked for, so callers can report it.
    for (int T : {57, 512}) {
        const auto error = failure([&] { Downloader::ensureBucket(T, repo()); });
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::noBucketAvailable);
        EXPECT_EQ(error.tokenCount(), T);
    }

    // T = 128 with the BERT bundle present: the sampler bundle alone, at the repository folder + its name.
    fs::remove_all(repo() / "fused_diffusion_sampler_fp16_t128.mlmodelc");
    hub.clearLog();
    {
        LogCapture log;
        Downloader::ensureBucket(128, repo());
        // The count in the message is 1 because bert_fp16_t128 is still present and only the
        // sampler is fetched.
        EXPECT_TRUE(log.contains(Level::info, "Fetching StyleTTS2 bucket T=128 (1 bundles)"));
    }
    EXPECT_GT(hub.requestCount("/"), 0u);
    // The BERT bundle of that bucket is never asked for: its tree path on the hub has no requests.
    EXPECT_EQ(hub.requestCount(
                  LocalHub::treePath(remotePath(Repo::styletts2), "libritts/fp16/bert_fp16_t128.mlmodelc")),
              0u);
    EXPECT_TRUE(fs::exists(repo() / "fused_diffusion_sampler_fp16_t128.mlmodelc" / "model.mil"));
    // Fetched bundles are placed directly in the repository folder, not under the hub's
    // libritts/fp16 layout, so every entry here is an .mlmodelc bundle.
    for (const auto& entry : fs::directory_iterator(repo()))
        EXPECT_TRUE(entry.path().extension() == ".mlmodelc") << entry.path(); // nothing one level deeper

    // A bundle the hub cannot give.
    fs::remove_all(repo() / "bert_fp16_t256.mlmodelc");
    // The hub answers 404 for this one bundle's tree listing, so its download fails.
    hub.pushFault(LocalHub::treePath(remotePath(Repo::styletts2), "libritts/fp16/bert_fp16_t256.mlmodelc"),
                  LocalHub::Fault::answer(404, "{}"));
    const auto error = failure([&] { Downloader::ensureBucket(256, repo()); });
    EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::downloadFailed);
    // rfind with position 0 is a starts-with test: the message names the bucket and bundle, then
    // the cause after the dash.
    EXPECT_EQ(error.text().rfind("bucket T=256 bundle bert_fp16_t256.mlmodelc \u2014 ", 0), 0u)
        << error.text();
}

TEST_F(StyleTts2AssetsTest, LexiconAndG2PAssets) {
    // Missing on the hub: the download error, and the folder exists all the same.
    const auto error = failure([] { Downloader::ensureLexiconCache(); });
    EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::downloadFailed);
    EXPECT_EQ(error.text(), "us_lexicon_cache.json: Unexpected response (status 404) while downloading "
                            "us_lexicon_cache.json");
    // The download target folder is created before the failing request and is not removed
    // afterwards.
    EXPECT_TRUE(fs::is_directory(defaultKokoro()));

    hub.addFile(remotePath(Repo::kokoro), "us_lexicon_cache.json", ondrel::test::styleTts2ToyLexiconJson());
    EXPECT_EQ(Downloader::ensureLexiconCache(), defaultKokoro());
    EXPECT_EQ(read(defaultKokoro() / "us_lexicon_cache.json"), ondrel::test::styleTts2ToyLexiconJson());
    hub.clearLog();
    // The file is now cached, so a second call returns the same folder without any hub request.
    EXPECT_EQ(Downloader::ensureLexiconCache(), defaultKokoro());
    EXPECT_EQ(hub.requestCount("/"), 0u);

    // G2P assets present: nothing fetched, nothing logged.
    const fs::path custom = root() / folderName(Repo::kokoro);
    // Placeholder contents are enough: with every required G2P file present under the custom root,
    // ensureG2PAssets neither downloads nor logs.
    for (const auto& name : ModelNames::G2P::requiredModels())
        write(custom / name, "x");
    LogCapture log;
    Downloader::ensureG2PAssets(root());
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(hub.requestCount("/"), 0u);
}

// Records the file and compute units of every load, and loads for real.
struct RecordingLoader {
    // Held through a shared_ptr so the loader lambda, once copied into a store, still appends to
    // the vector the test reads.
    std::shared_ptr<std::vector<std::pair<std::string, MLComputeUnits>>> loads =
        std::make_shared<std::vector<std::pair<std::string, MLComputeUnits>>>();

    StyleTTS2ModelStore::ModelLoader function() const {
        return [loads = loads](const fs::path& url, const coreml::MLModelConfiguration& configuration) {
            // Only the bundle's file name is kept, so entries can be compared against plain names
            // in the tables below.
            loads->emplace_back(url.filename().string(), configuration.computeUnits);
            return coreml::MLModel::load(url, configuration);
        };
    }
    // Number of recorded loads of one bundle, used to prove that cached models are not loaded
    // twice.
    std::size_t count(const std::string& file) const {
        return std::count_if(loads->begin(), loads->end(),
                             [&](const auto& load) { return load.first == file; });
    }
};

TEST_F(StyleTts2AssetsTest, StoreComputeUnitsPerModel) {
    ondrel::test::writeStyleTts2ToyRepository(repo());
    using U = MLComputeUnits;
    // Expected load order and units when cpuAndGPU is requested: the eight core models in this
    // order, then the t64 BERT bucket pulled in by bertModel(60). The store picks units per model
    // rather than passing the request through.
    const std::vector<std::pair<std::string, U>> table = {
        {"text_encoder_fp16.mlmodelc", U::cpuOnly},
        {"bert_fp16.mlmodelc", U::all},
        {"ref_encoder_fp16.mlmodelc", U::cpuAndGPU},
        {"fused_diffusion_sampler_fp16.mlmodelc", U::all},
        {"duration_predictor_fp16.mlmodelc", U::cpuOnly},
        {"fused_f0n_har_source.mlmodelc", U::cpuOnly},
        {"decoder_pre_fp16.mlmodelc", U::cpuAndNeuralEngine},
        {"decoder_upsample_fp16.mlmodelc", U::cpuOnly},
        {"bert_fp16_t64.mlmodelc", U::all},
    };
    RecordingLoader gpu;
    StyleTTS2ModelStore mixed(root(), U::cpuAndGPU, gpu.function());
    mixed.loadIfNeeded();
    mixed.bertModel(60);
    // The vector comparison checks order as well as units.
    EXPECT_EQ(*gpu.loads, table);

    RecordingLoader cpu;
    StyleTTS2ModelStore cpuOnly(root(), U::cpuOnly, cpu.function());
    cpuOnly.loadIfNeeded();
    cpuOnly.bertModel(60);
    // ASSERT first, so the indexed loop below cannot read past the end. With cpuOnly requested,
    // each load uses cpuOnly whatever its row in the table says.
    ASSERT_EQ(cpu.loads->size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ((*cpu.loads)[i], std::make_pair(table[i].first, U::cpuOnly));
}

TEST_F(StyleTts2AssetsTest, StoreBucketsAndLifecycle) {
    publishAndWrite();
    // The t64 bundle is gone locally but still published, so the first request for bucket 64 has
    // to download it.
    fs::remove_all(repo() / "bert_fp16_t64.mlmodelc");
    RecordingLoader loader;
    StyleTTS2ModelStore store(root(), MLComputeUnits::cpuOnly, loader.function());

    // Before loading: no folder, so a bucket request is refused without a download.
    EXPECT_EQ(failure([&] { store.bertModel(100); }).kind(), StyleTTS2Error::Kind::notInitialized);
    EXPECT_EQ(failure([&] { store.textEncoder(); }).kind(), StyleTTS2Error::Kind::notInitialized);
    EXPECT_EQ(hub.requestCount("/"), 0u);

    store.loadIfNeeded();
    store.loadIfNeeded();
    // A second loadIfNeeded loads nothing more: 8 loads, one per core model.
    EXPECT_EQ(loader.loads->size(), 8u);
    EXPECT_EQ(store.repoDir(), repo());
    // 57 tokens is served by the base BERT model with no bucket and no request, while 58 below
    // needs the 64 bucket.
    EXPECT_EQ(store.bertModel(57), store.bert());
    EXPECT_EQ(hub.requestCount("/"), 0u);

    // Bucket 64 is missing on disk, so this call downloads it and then loads it.
    const auto t64 = store.bertModel(58);
    EXPECT_GT(hub.requestCount("/"), 0u);
    EXPECT_TRUE(fs::exists(repo() / "bert_fp16_t64.mlmodelc" / "model.mil"));
    hub.clearLog();
    // 64 resolves to the same bucket, and the cached model is returned without another load or
    // request.
    EXPECT_EQ(store.bertModel(64), t64);
    EXPECT_EQ(loader.count("bert_fp16_t64.mlmodelc"), 1u);
    EXPECT_EQ(hub.requestCount("/"), 0u);
    // 257 is above the largest bucket, 256, so no bucket fits.
    const auto error = failure([&] { store.bertModel(257); });
    EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::noBucketAvailable);
    EXPECT_EQ(error.tokenCount(), 257);
    // 200 and 256 both resolve to bucket 256; the sampler is loaded once and shared.
    EXPECT_EQ(store.samplerModel(200), store.samplerModel(256));
    EXPECT_EQ(loader.count("fused_diffusion_sampler_fp16_t256.mlmodelc"), 1u);

    struct Row {
        int count, bucket;
    };
    // resolveBucket rounds up to 64, 128 or 256: 10 gives 64, 64 stays 64, and 65 gives 128.
    for (const Row row : {Row{10, 64}, Row{64, 64}, Row{65, 128}, Row{256, 256}})
        EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(row.count), row.bucket) << row.count;

    // unload drops the loaded models but keeps the repository folder, so a later load needs no new
    // root.
    store.unload();
    EXPECT_EQ(failure([&] { store.textEncoder(); }).kind(), StyleTTS2Error::Kind::notInitialized);
    EXPECT_EQ(store.repoDir(), repo());
    store.loadIfNeeded();
    // This time the t64 bundle is already on disk, so it loads without any hub request.
    store.bertModel(58); // the bucket maps were emptied: loaded again, from disk
    EXPECT_EQ(loader.count("bert_fp16_t64.mlmodelc"), 2u);
    EXPECT_EQ(hub.requestCount("/"), 0u);
}

TEST_F(StyleTts2AssetsTest, StoreKeepsWhatLoadedBeforeAMissingModel) {
    ondrel::test::writeStyleTts2ToyRepository(repo());
    // The F0 model goes away after the presence check of the download, while the fifth model loads.
    RecordingLoader recorder;
    auto loads = recorder.loads;
    const fs::path f0 = repo() / "fused_f0n_har_source.mlmodelc";
    // The wrapper removes the F0 bundle while the duration predictor, the fifth model, is loading,
    // after the download step has already seen every model present.
    StyleTTS2ModelStore store(
        root(), MLComputeUnits::cpuOnly,
        [&, record = recorder.function()](const fs::path& url, const coreml::MLModelConfiguration& c) {
            if (url.filename() == "duration_predictor_fp16.mlmodelc") fs::remove_all(f0);
            return record(url, c);
        });
    const auto error = failure([&] { store.loadIfNeeded(); });
    EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::modelFileNotFound);
    EXPECT_STREQ(error.what(), "StyleTTS2 model file not found: fused_f0n_har_source.mlmodelc");
    // The F0 model fails before its loader is called, so only five loads are recorded.
    EXPECT_EQ(loads->size(), 5u);
    EXPECT_NE(store.durationPredictor(), nullptr);
    // Models loaded before the failure stay usable; the one that failed reports notInitialized.
    EXPECT_EQ(failure([&] { store.fusedF0nHarSource(); }).kind(), StyleTTS2Error::Kind::notInitialized);
    // The text encoder is loaded, so a second load returns at once.
    store.loadIfNeeded();
    EXPECT_EQ(loads->size(), 5u);
}

} // namespace
} // namespace solvane
