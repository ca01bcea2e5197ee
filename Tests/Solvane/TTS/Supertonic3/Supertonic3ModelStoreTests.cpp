// The Supertonic3 model store and downloader over the toy repository folder: variants with their files and
// compute units, lazily loaded buckets, "tts.json", unload, and fetching from the loopback hub.
#include "Solvane/Download/HubFixture.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Solvane/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Support/LogCapture.hpp"
#include "Support/Supertonic3ToyBundle.hpp"

#include <algorithm>
#include <functional>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using Units = coreml::MLComputeUnits;
using Kind = Supertonic3Error::Kind;
using Level = AppLogger::Level;
using Q = Supertonic3Quantization;

// Runs f and returns the Supertonic3Error it throws. Any other exception propagates. If nothing is
// thrown, it records a non-fatal failure and returns a notInitialized error so the caller's later
// checks still run.
Supertonic3Error capture(const std::function<void()>& f) {
    try {
        f();
    } catch (const Supertonic3Error& e) {
        return e;
    }
    ADD_FAILURE() << "no Supertonic3Error";
    return Supertonic3Error::notInitialized();
}

// Counts captured messages whose category and text both match exactly. Callers use it to show that
// a log line, such as a model load, happened exactly once.
std::size_t count(const ondrel::test::LogCapture& log, const std::string& category, const std::string& text) {
    const auto messages = log.messages();
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
        return m.category == category && m.text == text;
    }));
}

// models() is the Models root inside the hub fixture's temporary directory, and repo() is the
// Supertonic3 folder under it. resolved() counts how often the loopback hub served one file of the
// Supertonic3 remote repository.
class Supertonic3StoreTest : public ondrel::test::HubTest {
  protected:
    fs::path models() const { return tmp.path() / "Models"; }
    fs::path repo() const { return models() / folderName(Repo::supertonic3); }
    std::size_t resolved(const std::string& path) const {
        return hub.requestCount(ondrel::test::LocalHub::resolvePath(remotePath(Repo::supertonic3), path));
    }
};

// The ANE bucketed variant turns "all" into cpuAndNeuralEngine, and the dynamic one turns
// cpuAndNeuralEngine into cpuAndGPU. Both leave cpuOnly alone, and fp16 passes units through
// unchanged.
TEST(Supertonic3VectorEstimator, VariantsNameTheirFilesUnitsAndDownloads) {
    const auto ane = Supertonic3VectorEstimator::default_();
    EXPECT_EQ(ane, Supertonic3VectorEstimator::aneBucketed(Q::int4));
    EXPECT_NE(ane, Supertonic3VectorEstimator::aneBucketed(Q::int8));
    EXPECT_EQ(ane.downloadVariant(), "ane-int4");
    EXPECT_EQ(ane.modelFile(256), "VectorEstimatorVariants/VectorEstimator_L256_int4.mlmodelc");
    EXPECT_EQ(ane.computeUnits(Units::all), Units::cpuAndNeuralEngine);
    EXPECT_EQ(ane.computeUnits(Units::cpuOnly), Units::cpuOnly);
    const auto dyn = Supertonic3VectorEstimator::dynamic(Q::int6);
    EXPECT_EQ(dyn.downloadVariant(), "dyn-int6");
    EXPECT_EQ(dyn.modelFile(), "VectorEstimatorVariants/VectorEstimator_int6.mlmodelc");
    EXPECT_EQ(dyn.computeUnits(Units::cpuAndNeuralEngine), Units::cpuAndGPU);
    EXPECT_EQ(dyn.computeUnits(Units::cpuOnly), Units::cpuOnly);
    const auto fp16 = Supertonic3VectorEstimator::fp16Dynamic();
    // fp16 has no download variant, so a store using it fetches no VectorEstimatorVariants files,
    // as the fetch test shows.
    EXPECT_EQ(fp16.downloadVariant(), std::nullopt);
    EXPECT_EQ(fp16.modelFile(), "VectorEstimator.mlmodelc");
    EXPECT_EQ(fp16.computeUnits(Units::cpuAndNeuralEngine), Units::cpuAndNeuralEngine);
    // Only quantization names parse; "fp16" is not one and gives nullopt.
    EXPECT_EQ(supertonic3Quantization("int6"), Q::int6);
    EXPECT_EQ(supertonic3Quantization("fp16"), std::nullopt);
}

TEST_F(Supertonic3StoreTest, BucketedStoreLoadsBucketsOnFirstUse) {
    ondrel::test::writeSupertonic3ToyBundle(repo());
    ondrel::test::LogCapture log;
    Supertonic3ModelStore store(models(), Units::all, Supertonic3VectorEstimator::default_());
    // Until loadIfNeeded succeeds, every accessor, even repoDir, throws notInitialized.
    EXPECT_EQ(capture([&] { store.textEncoder(); }).kind(), Kind::notInitialized);
    EXPECT_EQ(capture([&] { store.repoDir(); }).kind(), Kind::notInitialized);
    store.loadIfNeeded();
    // With every file already on disk, loading makes no hub request and logs the cache hit once.
    EXPECT_EQ(hub.requests().size(), 0u); // a complete folder makes no request
    EXPECT_EQ(count(log, "Supertonic3ResourceDownloader",
                    "Supertonic-3 assets found in cache at " + repo().string()),
              1u);
    EXPECT_EQ(store.repoDir(), repo());
    EXPECT_EQ(store.unicodeIndexerURL(), repo() / "unicode_indexer.json");
    // The text encoder keeps the requested units; only estimator buckets get the mapped units.
    EXPECT_EQ(store.textEncoder()->configuration().computeUnits, Units::all);
    // Buckets are loaded lazily, so none are loaded right after loadIfNeeded.
    EXPECT_TRUE(store.loadedBuckets().empty());

    // Each length maps to the smallest bucket of 128, 256 and 512 that holds it: 0 gives 128 and
    // 129 gives 256. The final 256 repeats an earlier bucket, which sets up the reuse check below.
    const std::vector<std::pair<int, int>> padded{{0, 128}, {128, 128}, {129, 256}, {512, 512}, {256, 256}};
    for (const auto& [length, bucket] : padded) {
        const auto [model, P] = store.vectorEstimator(length);
        EXPECT_EQ(P, bucket) << length;
        EXPECT_EQ(model->url(), repo() / ("VectorEstimatorVariants/VectorEstimator_L" +
                                          std::to_string(bucket) + "_int4.mlmodelc"));
        EXPECT_EQ(model->configuration().computeUnits, Units::cpuAndNeuralEngine);
    }
    // The 256 bucket was asked for four times (129, 256, 200, 256), yet it is the same model and
    // its load is logged once, so a loaded bucket is cached.
    EXPECT_EQ(store.vectorEstimator(200).first, store.vectorEstimator(256).first);
    EXPECT_EQ(count(log, "Supertonic3ModelStore",
                    "Loaded VectorEstimatorVariants/VectorEstimator_L256_int4.mlmodelc"),
              1u);
    // The list holds distinct buckets in ascending order.
    EXPECT_EQ(store.loadedBuckets(), (std::vector<int>{128, 256, 512}));

    // Lengths above 512 are not padded; the error points to a dynamic estimator instead.
    const auto tooLong = capture([&] { store.vectorEstimator(513); });
    EXPECT_EQ(tooLong.kind(), Kind::inferenceFailed);
    EXPECT_EQ(std::string(tooLong.what()),
              "Supertonic3 vector_estimator inference failed: latent length 513 exceeds "
              "largest ANE bucket 512; use a dynamic VectorEstimator");

    // Unloading drops the models and buckets but keeps repoDir.
    store.unload();
    EXPECT_EQ(capture([&] { store.textEncoder(); }).kind(), Kind::notInitialized);
    EXPECT_EQ(capture([&] { store.vocoder(); }).kind(), Kind::notInitialized);
    EXPECT_EQ(store.repoDir(), repo());
    EXPECT_TRUE(store.loadedBuckets().empty());
    // A bucket is simply loaded again on demand.
    EXPECT_EQ(store.vectorEstimator(1).second, 128);

    // A cpuOnly store keeps cpuOnly for its buckets too.
    Supertonic3ModelStore cpu(models(), Units::cpuOnly, Supertonic3VectorEstimator::default_());
    cpu.loadIfNeeded();
    EXPECT_EQ(cpu.vectorEstimator(300).first->configuration().computeUnits, Units::cpuOnly);
}

// A dynamic store loads its single estimator inside loadIfNeeded. It returns the requested length
// unpadded (700 stays 700, 3 stays 3) and never records buckets.
TEST_F(Supertonic3StoreTest, DynamicStoresLoadTheirEstimatorUpFront) {
    ondrel::test::writeSupertonic3ToyBundle(repo());
    for (const Units units : {Units::cpuAndNeuralEngine, Units::cpuOnly}) {
        ondrel::test::LogCapture log;
        Supertonic3ModelStore store(models(), units, Supertonic3VectorEstimator::dynamic(Q::int8));
        store.loadIfNeeded();
        EXPECT_EQ(count(log, "Supertonic3ModelStore",
                        "Loaded VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"),
                  1u);
        const auto [model, P] = store.vectorEstimator(700);
        EXPECT_EQ(P, 700);
        // Dynamic variants move the Neural Engine request to cpuAndGPU, while cpuOnly stays
        // cpuOnly.
        EXPECT_EQ(model->configuration().computeUnits,
                  units == Units::cpuOnly ? Units::cpuOnly : Units::cpuAndGPU);
        EXPECT_EQ(store.vectorEstimator(3).second, 3);
        EXPECT_TRUE(store.loadedBuckets().empty());
        store.unload();
        // Unlike the bucketed store, a dynamic store does not reload on demand after unload.
        EXPECT_EQ(capture([&] { store.vectorEstimator(3); }).kind(), Kind::notInitialized);
    }
}

// tts.json supplies the ae pair (sample rate, base chunk size) and the ttl pair (compress factor,
// latent dim).
TEST_F(Supertonic3StoreTest, ConfigurationFromTtsJsonOrTheDefaults) {
    ondrel::test::writeSupertonic3ToyBundle(repo());
    write(
        repo() / "tts.json",
        R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 8}})");
    Supertonic3ModelStore custom(models(), Units::all, Supertonic3VectorEstimator::fp16Dynamic());
    // config() gives the compile-time defaults until a load has read tts.json.
    EXPECT_EQ(custom.config(), Supertonic3Config::defaults); // before loading
    custom.loadIfNeeded();
    EXPECT_EQ(custom.config(), (Supertonic3Config{{24000, 256}, {4, 8}}));
    // fp16Dynamic passes "all" through unchanged.
    EXPECT_EQ(custom.vectorEstimator(9).first->configuration().computeUnits, Units::all);

    // Without "ttl", the whole config falls back to the defaults, not just the missing half, and
    // one warning names the missing key.
    write(repo() / "tts.json", R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}})");
    ondrel::test::LogCapture log;
    Supertonic3ModelStore onlyAe(models(), Units::all, Supertonic3VectorEstimator::fp16Dynamic());
    onlyAe.loadIfNeeded();
    EXPECT_EQ(onlyAe.config(), Supertonic3Config::defaults);
    const auto warnings = log.lines(Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(
        warnings[0].find("Failed to decode tts.json (missing key \"ttl\"); using compile-time defaults"),
        std::string::npos)
        << warnings[0];
}

// A garbage model.mil in Vocoder makes the load throw corruptedModel with the folder name as text.
// The rfind(…, 0) == 0 check tests the message prefix.
TEST_F(Supertonic3StoreTest, MissingAndBrokenModels) {
    ondrel::test::writeSupertonic3ToyBundle(repo());
    write(repo() / "Vocoder.mlmodelc" / "model.mil", "not a program");
    Supertonic3ModelStore store(models(), Units::all, Supertonic3VectorEstimator::default_());
    auto e = capture([&] { store.loadIfNeeded(); });
    EXPECT_EQ(e.kind(), Kind::corruptedModel);
    EXPECT_EQ(e.text(), "Vocoder.mlmodelc");
    EXPECT_EQ(std::string(e.what()).rfind("Supertonic3 model appears corrupted: Vocoder.mlmodelc (", 0), 0u);
    // The text encoder had loaded: the store counts as loaded (its owner throws such a store away).
    EXPECT_NO_THROW(store.textEncoder());

    // A bucket folder that is present but empty fails when the bucket is first needed.
    ondrel::test::writeSupertonic3ToyBundle(repo());
    // An emptied L256 folder does not stop loadIfNeeded, because buckets load lazily. Length 100
    // still uses bucket 128; 200 fails as corrupted, then as not found once the folder is gone, so
    // the failed bucket was not cached.
    const fs::path l256 = repo() / "VectorEstimatorVariants" / "VectorEstimator_L256_int4.mlmodelc";
    fs::remove_all(l256);
    fs::create_directories(l256);
    Supertonic3ModelStore lazy(models(), Units::all, Supertonic3VectorEstimator::default_());
    lazy.loadIfNeeded();
    EXPECT_EQ(lazy.vectorEstimator(100).second, 128);
    e = capture([&] { lazy.vectorEstimator(200); });
    EXPECT_EQ(e.kind(), Kind::corruptedModel);
    EXPECT_EQ(e.text(), "VectorEstimatorVariants/VectorEstimator_L256_int4.mlmodelc");
    fs::remove_all(l256);
    e = capture([&] { lazy.vectorEstimator(200); });
    EXPECT_EQ(e.kind(), Kind::modelFileNotFound);
    EXPECT_EQ(std::string(e.what()),
              "Supertonic3 model file not found: VectorEstimatorVariants/VectorEstimator_L256_int4.mlmodelc");

    // A required file missing and a hub without the repository: the download error, nothing kept.
    Supertonic3ModelStore removed(models(), Units::all, Supertonic3VectorEstimator::default_());
    // The bundle was not rewritten, so L256 is missing: the store tries the hub, which has no
    // repository. It fails with downloadFailed and stays unloaded.
    e = capture([&] { removed.loadIfNeeded(); });
    EXPECT_EQ(e.kind(), Kind::downloadFailed);
    EXPECT_EQ(capture([&] { removed.repoDir(); }).kind(), Kind::notInitialized);
}

// The bundle is published only on the hub, so the fp16 store downloads into an empty Models root.
// It fetches the single VectorEstimator and never asks for or creates VectorEstimatorVariants.
TEST_F(Supertonic3StoreTest, FetchesAnEmptyRootWithTheVariantsFiles) {
    ondrel::test::publishSupertonic3ToyBundle(hub);
    Supertonic3ModelStore fp16(models(), Units::cpuOnly, Supertonic3VectorEstimator::fp16Dynamic());
    fp16.loadIfNeeded();
    EXPECT_GT(resolved("VectorEstimator.mlmodelc/model.mil"), 0u);
    for (const auto& seen : hub.requests())
        EXPECT_EQ(seen.path.find("VectorEstimatorVariants"), std::string::npos) << seen.path;
    EXPECT_FALSE(fs::exists(repo() / "VectorEstimatorVariants"));
    EXPECT_EQ(fp16.vectorEstimator(5).first->configuration().computeUnits, Units::cpuOnly);

    // After the fp16 fetch, the shared files are on disk. The ANE store fetches its three int4
    // buckets, skips int8 and the text encoder, and then maps 129 to bucket 256.
    hub.clearLog();
    Supertonic3ModelStore ane(models(), Units::all, Supertonic3VectorEstimator::default_());
    ane.loadIfNeeded();
    for (const int bucket : {128, 256, 512})
        EXPECT_GT(resolved("VectorEstimatorVariants/VectorEstimator_L" + std::to_string(bucket) +
                           "_int4.mlmodelc/model.mil"),
                  0u);
    EXPECT_EQ(resolved("VectorEstimatorVariants/VectorEstimator_int8.mlmodelc/model.mil"), 0u);
    EXPECT_EQ(resolved("TextEncoder.mlmodelc/model.mil"), 0u); // already there
    EXPECT_EQ(ane.vectorEstimator(129).second, 256);
}

// A voice style is fetched as a single file on request, not with the model assets.
TEST_F(Supertonic3StoreTest, VoiceStylesAreFetchedOneAtATime) {
    namespace D = Supertonic3ResourceDownloader;
    const std::string repository = remotePath(Repo::supertonic3);
    hub.addFile(repository, "voice_styles/M1.json", ondrel::test::supertonic3VoiceStyleJson());
    hub.addFile(repository, "voice_styles/F1.json", "{}");

    // Only M1 is requested and written, even though the hub also holds F1.
    const fs::path m1 = D::downloadVoiceStyle(Supertonic3Voice::m1, models());
    EXPECT_EQ(m1, repo() / "voice_styles" / "M1.json");
    EXPECT_EQ(resolved("voice_styles/M1.json"), 1u);
    EXPECT_EQ(resolved("voice_styles/F1.json"), 0u);
    EXPECT_FALSE(fs::exists(repo() / "voice_styles" / "F1.json"));

    hub.clearLog();
    ondrel::test::LogCapture log;
    // With M1 on disk, loading reads it with no hub request and logs the cache hit once.
    const auto style = D::loadVoiceStyle(Supertonic3Voice::m1, models());
    EXPECT_EQ(style.name, "M1");
    EXPECT_EQ(hub.requests().size(), 0u);
    EXPECT_EQ(count(log, "Supertonic3ResourceDownloader", "Supertonic-3 voice M1 found in cache"), 1u);

    // The hub lists no M2: the download succeeds without producing the file.
    auto e = capture([&] { D::downloadVoiceStyle(Supertonic3Voice::m2, models()); });
    // The download call does not throw for a file the hub lacks; the missing file afterwards is
    // what raises downloadFailed.
    EXPECT_EQ(e.kind(), Kind::downloadFailed);
    EXPECT_EQ(e.text(), "voice M2 missing after download");

    // In offline mode F3 also fails as downloadFailed, with text that begins with the voice name.
    solvane::HFClient::setOfflineMode(true);
    e = capture([&] { D::downloadVoiceStyle(Supertonic3Voice::f3, models()); });
    EXPECT_EQ(e.kind(), Kind::downloadFailed);
    EXPECT_EQ(e.text().rfind("voice F3: ", 0), 0u) << e.text();
}

} // namespace
} // namespace solvane
