// The Kokoro model store over real (minimal) stage bundles: compute units, loading with its log lines,
// missing bundles, the voice-pack cache, clean-up, and fetching a variant from the loopback hub.
#include "Solvane/Download/HubFixture.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezModelStore.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"
#include "Support/LogCapture.hpp"
#include "Support/ZezedoVezAssets.hpp"

#include <regex>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using Units = coreml::MLComputeUnits;
using Level = AppLogger::Level;

// Each preset maps to the table of the same name. The default_ preset is checked against both
// aneTailGpu and default_, so those two tables must compare equal.
TEST(ZezedoVezComputeUnits, PresetsAndTheirTables) {
    EXPECT_EQ(ZezedoVezComputeUnits::fromPreset(TtsComputeUnitPreset::default_),
              ZezedoVezComputeUnits::aneTailGpu);
    EXPECT_EQ(ZezedoVezComputeUnits::fromPreset(TtsComputeUnitPreset::default_),
              ZezedoVezComputeUnits::default_);
    EXPECT_EQ(ZezedoVezComputeUnits::fromPreset(TtsComputeUnitPreset::aneTailGpu),
              ZezedoVezComputeUnits::aneTailGpu);
    EXPECT_EQ(ZezedoVezComputeUnits::fromPreset(TtsComputeUnitPreset::allAne), ZezedoVezComputeUnits::allAne);
    EXPECT_EQ(ZezedoVezComputeUnits::fromPreset(TtsComputeUnitPreset::cpuAndGpu),
              ZezedoVezComputeUnits::cpuAndGpu);
    EXPECT_EQ(ZezedoVezComputeUnits::fromPreset(TtsComputeUnitPreset::cpuOnly),
              ZezedoVezComputeUnits::cpuOnly);
    // Seven units, one per stage. Under aneTailGpu two of them are cpuAndGPU, and the loaded store
    // below confirms that the tail stage is one of those while albert stays on the neural engine.
    const ZezedoVezComputeUnits expected{Units::cpuAndNeuralEngine, Units::cpuAndNeuralEngine,
                                         Units::cpuAndNeuralEngine, Units::cpuAndNeuralEngine,
                                         Units::cpuAndGPU,          Units::cpuAndNeuralEngine,
                                         Units::cpuAndGPU};
    EXPECT_EQ(ZezedoVezComputeUnits::aneTailGpu, expected);
    // cpuOnly puts every stage on the CPU; the store built from the hub relies on this for its
    // noise stage.
    for (const auto stage : allZezedoVezStages)
        EXPECT_EQ(ZezedoVezComputeUnits::cpuOnly.units(stage), Units::cpuOnly);
}

class ZezedoVezModelStoreTest : public ondrel::test::HubTest {
  protected:
    fs::path models() const { return tmp.path() / "Models"; }
    // The English variant's folder inside the Models root that each store is given.
    fs::path english() const { return models() / folderName(Repo::zezedoVez); }

    // Returns the message of a modelNotLoaded error and checks its kind. "no error" is returned
    // when nothing throws, so the caller's string comparison fails and shows that text.
    static std::string errorOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const ZezedoVezError& error) {
            EXPECT_EQ(error.kind(), ZezedoVezError::Kind::modelNotLoaded);
            return error.what();
        }
        return "no error";
    }
};

// Before loading, each accessor throws and names its asset. The voice-pack message names no voice,
// because no folder has been resolved yet.
TEST_F(ZezedoVezModelStoreTest, LoadsACompleteFolder) {
    ondrel::test::writeKokoroVariantFolder(english(), ZezedoVezVariant::english);
    ZezedoVezModelStore store(models(), ZezedoVezComputeUnits::aneTailGpu, ZezedoVezVariant::english);
    EXPECT_FALSE(store.isLoaded());
    EXPECT_EQ(errorOf([&] { store.model(ZezedoVezStage::albert); }),
              "ZezedoVez model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first.");
    EXPECT_EQ(errorOf([&] { store.vocabulary(); }),
              "ZezedoVez model 'vocab.json' not loaded. Call initialize() first.");
    EXPECT_EQ(errorOf([&] { store.voicePack("af_heart"); }),
              "ZezedoVez model 'voice pack (repo not initialized)' not loaded. Call initialize() first.");

    ondrel::test::LogCapture log;
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    std::vector<std::string> mine;
    for (const auto& message : log.messages()) {
        if (message.category == "ZezedoVezModelStore" && message.level == Level::info)
            mine.push_back(message.text);
    }
    // Eleven info lines from the store: the header, one line per bundle in stage order, the total,
    // the vocabulary and the default voice. Times per bundle have one decimal in ms; the total has
    // two decimals in seconds.
    ASSERT_EQ(mine.size(), 11u);
    EXPECT_EQ(mine[0], "Loading 7 ZezedoVez CoreML models from " + english().string() + "...");
    for (std::size_t i = 0; i < 7; ++i) {
        const std::string bundle(bundleName(allZezedoVezStages[i]));
        EXPECT_TRUE(std::regex_match(mine[i + 1], std::regex("  loaded " + bundle + " in [0-9]+\\.[0-9] ms")))
            << mine[i + 1];
    }
    EXPECT_TRUE(std::regex_match(mine[8], std::regex("All 7 ZezedoVez models loaded in [0-9]+\\.[0-9]{2}s")))
        << mine[8];
    EXPECT_EQ(mine[9], "Loaded vocab (27 entries)");
    EXPECT_EQ(mine[10], "Loaded voice pack 'af_heart'");

    const auto tail = store.model(ZezedoVezStage::tail);
    EXPECT_EQ(tail->url(), english() / "KokoroTail.mlmodelc");
    // The tail runs on CPU and GPU with low-precision GPU accumulation allowed, and albert on CPU
    // and neural engine, as the aneTailGpu table says.
    EXPECT_EQ(tail->configuration().computeUnits, Units::cpuAndGPU);
    EXPECT_TRUE(tail->configuration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(store.model(ZezedoVezStage::albert)->configuration().computeUnits, Units::cpuAndNeuralEngine);
    // encode puts id 0 at both ends of the sequence: "ab" gives 0, 1, 2, 0, the same framing idsOf
    // adds in the manager tests.
    EXPECT_EQ(store.vocabulary()->encode("ab"), (std::vector<std::int32_t>{0, 1, 2, 0}));

    // The default voice was read while loading; asking again reads no file (a changed file is not seen).
    const auto pack = store.voicePack("af_heart");
    // The file is overwritten with other values; the cached pack is still returned unchanged.
    write(english() / "af_heart.bin", ondrel::test::kokoroVoiceBytes(5.0f));
    EXPECT_EQ(store.voicePack("af_heart"), pack);
    EXPECT_EQ(pack->storage(), ondrel::test::kokoroVoiceValues());

    // Clean-up empties the voice-pack cache, so the next load reads the file again and picks up
    // the new values.
    store.cleanup();
    EXPECT_FALSE(store.isLoaded());
    EXPECT_EQ(errorOf([&] { store.voicePack("af_heart"); }),
              "ZezedoVez model 'voice pack (repo not initialized)' not loaded. Call initialize() first.");
    store.loadIfNeeded();
    EXPECT_EQ(store.voicePack("af_heart")->storage(), ondrel::test::kokoroVoiceValues(5.0f));
}

// The Models root starts empty, so loadIfNeeded downloads the variant from the hub before loading
// (request count above zero), then loads every stage with cpuOnly.
TEST_F(ZezedoVezModelStoreTest, FetchesAnEmptyRootAndReportsABundleTheHubLacks) {
    ondrel::test::publishKokoroVariant(hub, ZezedoVezVariant::english);
    ZezedoVezModelStore store(models(), ZezedoVezComputeUnits::cpuOnly, ZezedoVezVariant::english);
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_GT(hub.requestCount("/"), 0u);
    EXPECT_EQ(store.model(ZezedoVezStage::noise)->configuration().computeUnits, Units::cpuOnly);
    EXPECT_EQ(store.voicePack("af_heart")->storage(), ondrel::test::kokoroVoiceValues());

    // One bundle deleted, and the hub no longer has it either: the download names it, nothing is kept.
    fs::remove_all(english() / "KokoroVocoder.mlmodelc");
    // A second hub holds every file of the variant except the vocoder bundle, and REGISTRY_URL
    // points downloads at it for the rest of this test.
    ondrel::test::LocalHub partial;
    Env registry2{"REGISTRY_URL", partial.baseURL()};
    for (const auto& [relative, content] : ondrel::test::kokoroVariantFiles(ZezedoVezVariant::english)) {
        if (relative.rfind("KokoroVocoder.mlmodelc/", 0) != 0)
            partial.addFile(remotePath(Repo::zezedoVez), "ane-en/" + relative, content);
    }
    // The new store finds the folder incomplete, downloads again and fails with a DownloadError
    // naming the missing bundle. It stays unloaded, so its accessors still report modelNotLoaded.
    ZezedoVezModelStore other(models(), ZezedoVezComputeUnits::cpuOnly, ZezedoVezVariant::english);
    try {
        other.loadIfNeeded();
        ADD_FAILURE() << "loaded";
    } catch (const DownloadError& error) {
        EXPECT_NE(std::string(error.what()).find("KokoroVocoder.mlmodelc"), std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(other.isLoaded());
    EXPECT_EQ(errorOf([&] { other.model(ZezedoVezStage::vocoder); }),
              "ZezedoVez model 'KokoroVocoder.mlmodelc' not loaded. Call initialize() first.");
}

} // namespace
} // namespace solvane
