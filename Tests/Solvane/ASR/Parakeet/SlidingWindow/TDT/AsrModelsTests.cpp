// Loading TDT bundles through the catalogue, from tone bundles served by the loopback hub: which files each
// version and precision loads with which compute units, the folder rule, the vocabulary shapes, the errors
// of an incomplete answer, the optional CTC head and the configuration helpers.
#include "Solvane/Download/HubFixture.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrVocabulary.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/FileError.hpp"
#include "Support/LogCapture.hpp"
#include "Support/TdtToneBundle.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using ondrel::test::TdtToneBundleOptions;
using Level = AppLogger::Level;

// Fixture over the loopback hub: models() is the cache root inside the test's temporary folder,
// and folderOf is the folder a version's repository is cached into, which is where the loader is
// expected to put or find that version's files.
class AsrModelsTest : public ondrel::test::HubTest {
  protected:
    fs::path models() const { return tmp.path() / "Models"; }
    fs::path folderOf(AsrModelVersion version) const { return models() / folderName(repo(version)); }

    // Puts a tone bundle's files on the hub under `repository`.
    void publish(const TdtToneBundleOptions& options, Repo repository) {
        // The bundle is first written under a separate "published" tree, so the cache stays empty
        // until a load downloads; each regular file is registered with its path relative to the
        // bundle in forward-slash form, so files inside an .mlmodelc folder keep their nesting on
        // the hub.
        const fs::path bundle = tmp.path() / "published" / folderName(repository);
        ondrel::test::writeTdtToneBundle(bundle, options);
        for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
            if (entry.is_regular_file()) {
                hub.addFile(remotePath(repository), fs::relative(entry.path(), bundle).generic_string(),
                            read(entry.path()));
            }
        }
    }
    // Publishes the version's default tone bundle under that version's own repository.
    void publish(AsrModelVersion version) { publish({.version = version}, repo(version)); }

    // Writes the bundle straight into the cache.
    fs::path cache(const TdtToneBundleOptions& options) {
        // Writes straight into the cache, bypassing the hub, so offline tests can load without a
        // single request.
        ondrel::test::writeTdtToneBundle(folderOf(options.version), options);
        return folderOf(options.version);
    }

    // Each call builds a new object, so a row that passes one can later check that the bundle kept
    // that very pointer.
    static std::shared_ptr<coreml::MLModelConfiguration> configurationWith(MLComputeUnits units) {
        auto configuration = std::make_shared<coreml::MLModelConfiguration>();
        configuration->computeUnits = units;
        return configuration;
    }
};

TEST_F(AsrModelsTest, EachVersionLoadsItsFilesWithTheirComputeUnits) {
    publish(AsrModelVersion::v2);
    publish(AsrModelVersion::v3);
    // The int4 bundle goes into the same v3 repository as the plain one, so both encoder files sit
    // side by side there; the checks after the loop rely on this.
    publish({.version = AsrModelVersion::v3, .int4 = true}, Repo::parakeetV3);
    publish(AsrModelVersion::tdtCtc110m);
    publish(AsrModelVersion::tdtJa);
    // 7 matches none of the compute-unit names the rows expect, so the log is expected to print it
    // as unknown(7).
    const auto unknown = static_cast<MLComputeUnits>(7);

    struct Row {
        AsrModelVersion version;
        ParakeetEncoderPrecision precision;
        std::shared_ptr<coreml::MLModelConfiguration> configuration;
        std::optional<MLComputeUnits> encoderUnits;
        const char* encoderFile; // nullptr: no encoder
        const char* encoderUnitsName;
        MLComputeUnits decoderUnits;
    };
    // With no configuration the decoder and joint get cpuAndNeuralEngine, while a given
    // configuration's units reach them (all, cpuAndGPU); encoderUnits only changes the encoder, so
    // the tdtCtc110m row, which expects no encoder, passes an override that has no model to act
    // on.
    const Row rows[] = {
        {AsrModelVersion::v2, ParakeetEncoderPrecision::int4, nullptr, std::nullopt, "Encoder.mlmodelc",
         "cpuAndNeuralEngine", MLComputeUnits::cpuAndNeuralEngine},
        {AsrModelVersion::v3, ParakeetEncoderPrecision::int8, configurationWith(MLComputeUnits::all),
         std::nullopt, "Encoder.mlmodelc", "all", MLComputeUnits::all},
        {AsrModelVersion::v3, ParakeetEncoderPrecision::int4, nullptr, MLComputeUnits::cpuAndGPU,
         "EncoderInt4.mlmodelc", "cpuAndGPU", MLComputeUnits::cpuAndNeuralEngine},
        {AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int4,
         configurationWith(MLComputeUnits::cpuAndGPU), MLComputeUnits::all, nullptr, nullptr,
         MLComputeUnits::cpuAndGPU},
        {AsrModelVersion::tdtJa, ParakeetEncoderPrecision::int4, nullptr, unknown, "Encoder.mlmodelc",
         "unknown(7)", MLComputeUnits::cpuAndNeuralEngine},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(caseName(row.version)) + " " + std::string(rawValue(row.precision)));
        ondrel::test::LogCapture log;
        // The first load of each version downloads from the hub into folderOf; the v3 int8 and
        // int4 rows share that folder.
        const AsrModels bundle = AsrModels::load(folderOf(row.version), row.configuration, row.version,
                                                 row.precision, row.encoderUnits);
        EXPECT_EQ(bundle.version, row.version);
        // A split frontend is expected exactly when the row names an encoder file.
        EXPECT_EQ(bundle.usesSplitFrontend(), row.encoderFile != nullptr);
        ASSERT_TRUE(bundle.preprocessor && bundle.decoder && bundle.joint);
        EXPECT_EQ(bundle.decoder->url().filename(), decoderFile(row.version));
        EXPECT_EQ(bundle.joint->url().filename(), jointFile(row.version));
        EXPECT_EQ(bundle.decoder->configuration().computeUnits, row.decoderUnits);
        EXPECT_EQ(bundle.joint->configuration().computeUnits, row.decoderUnits);
        EXPECT_FALSE(bundle.ctcHead);
        // The tone bundle has one piece for each id below the blank, so the size equals blankId;
        // the first tone token checks that ids map to the right pieces.
        EXPECT_EQ(bundle.vocabulary.size(), static_cast<std::size_t>(blankId(row.version)));
        EXPECT_EQ(bundle.vocabulary.at(ondrel::test::tdtToneToken(row.version, 0).id),
                  ondrel::test::tdtToneToken(row.version, 0).piece);
        // A given configuration is kept as the same shared pointer; without one the bundle holds a
        // separate object that only compares equal to a new default.
        if (row.configuration)
            EXPECT_EQ(bundle.configuration, row.configuration);
        else
            EXPECT_EQ(*bundle.configuration, *AsrModels::defaultConfiguration());

        if (row.encoderFile) {
            ASSERT_TRUE(bundle.encoder);
            EXPECT_EQ(bundle.encoder->url().filename(), row.encoderFile);
            // When an encoder is present the preprocessor is expected on cpuOnly, whatever units
            // the row's configuration or override names.
            EXPECT_EQ(bundle.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
            EXPECT_TRUE(log.contains("Loaded Preprocessor.mlmodelc with compute units: cpuOnly"));
            EXPECT_TRUE(log.contains("Loaded " + std::string(row.encoderFile) +
                                     " with compute units: " + row.encoderUnitsName));
        } else {
            EXPECT_FALSE(bundle.encoder);
            // Without an encoder the preprocessor is expected on cpuAndGPU.
            EXPECT_EQ(bundle.preprocessor->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
            EXPECT_TRUE(log.contains("Loaded Preprocessor.mlmodelc with compute units: cpuAndGPU"));
        }
        EXPECT_TRUE(log.contains("Loading ASR models from: " + folderOf(row.version).string()));
        EXPECT_TRUE(log.contains("Loaded " + jointFile(row.version)));
        EXPECT_TRUE(log.contains("Successfully loaded all ASR models with optimized compute units"));
    }
    // The two v3 precisions came into one folder.
    EXPECT_TRUE(fs::exists(folderOf(AsrModelVersion::v3) / "Encoder.mlmodelc"));
    EXPECT_TRUE(fs::exists(folderOf(AsrModelVersion::v3) / "EncoderInt4.mlmodelc"));
    // tdtCtc110m loads no separate encoder, so none is downloaded into its folder.
    EXPECT_FALSE(fs::exists(folderOf(AsrModelVersion::tdtCtc110m) / "Encoder.mlmodelc"));
}

// A folder that is not a repository folder is read as a sibling of it, and once the files are
// cached, later loads must not touch the hub.
TEST_F(AsrModelsTest, AFolderStandsForItsRepositoryFolderAndAWarmCacheMakesNoRequest) {
    publish(AsrModelVersion::v3);
    // Another name: the files come into the sibling repository folder; the given folder is not made.
    const fs::path documents = models() / "Documents";
    // Loading with only a folder is expected to fetch v3, as the checks on the v3 folder below
    // show.
    const AsrModels first = AsrModels::load(documents);
    EXPECT_FALSE(fs::exists(documents));
    EXPECT_TRUE(fs::exists(folderOf(AsrModelVersion::v3) / "parakeet_vocab.json"));
    EXPECT_EQ(first.encoder->url().parent_path(), folderOf(AsrModelVersion::v3));
    // requestCount("/") counts every request the hub saw since its log was last cleared, so this
    // is the whole first download.
    const std::size_t downloadRequests = hub.requestCount("/");
    EXPECT_GT(downloadRequests, 0u);

    // The repository folder itself, with a trailing separator, and another name again: all from the cache.
    hub.clearLog();
    // Appending an empty path adds a trailing separator, which must still resolve to the same
    // repository folder and not to a folder inside it.
    AsrModels::load(folderOf(AsrModelVersion::v3) / "");
    AsrModels::load(documents);
    EXPECT_EQ(hub.requestCount("/"), 0u);

    // repositoryFolder swaps the last component for the repository's folder name and ignores a
    // trailing separator: "/a/Models/Documents" with parakeetV3 becomes
    // "/a/Models/parakeet-tdt-0.6b-v3".
    EXPECT_EQ(repositoryFolder("/a/Models/Documents", Repo::parakeetV3), "/a/Models/parakeet-tdt-0.6b-v3");
    EXPECT_EQ(repositoryFolder("/a/Models/parakeet-ja/", Repo::parakeetJa), "/a/Models/parakeet-ja");
}

// Both shapes of the file, read without a document: which members count and which texts are refused.
TEST(AsrVocabulary, ShapesTable) {
    // An array maps each position to its piece; an object keeps the keys that read as whole
    // numbers, so "+1" gives 1, "01" overrides "1", "-2" stays negative, "x" is dropped, and of
    // two "2" keys the later wins. A top-level number or a piece that is not a string gives
    // nullopt.
    const struct {
        const char* json;
        std::optional<AsrVocabulary> vocabulary;
    } rows[] = {
        {R"(["a", "b", "c"])", AsrVocabulary{{0, "a"}, {1, "b"}, {2, "c"}}},
        {R"({"0": "a", "+1": "b", "x": "c"})", AsrVocabulary{{0, "a"}, {1, "b"}}},
        {"[]", AsrVocabulary{}},
        {R"({"1": "b", "01": "a", "-2": "c", "2": "x", "2": "d"})", AsrVocabulary{{1, "a"}, {-2, "c"}, {2, "d"}}},
        {"42", std::nullopt},
        {R"(["a", 1])", std::nullopt},
        {R"({"0": ["a"]})", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(parseVocabulary(row.json, "v.json"), row.vocabulary);
    }
    // Text that does not parse as JSON at all throws the parser's error, not nullopt.
    EXPECT_THROW(parseVocabulary(R"(["a", 1)", "v.json"), foundation::json::ParseError);
}

// The loader refuses a file it cannot read and one that does not cover the joint's token ids (v2: 1024 and
// the blank), naming the file: such a vocabulary would turn speech into an empty transcript.
TEST_F(AsrModelsTest, VocabularyFilesThatDoNotFitTheModelAreRefused) {
    // Offline, so every load below uses only the files that cache wrote.
    HFClient::setOfflineMode(true);
    const fs::path folder = cache({.version = AsrModelVersion::v2});
    const fs::path file = folder / "parakeet_vocab.json";
    // Builds a JSON object from ids from..to-1, each mapped to "p<id>": pieces(0, 3) gives
    // {"0":"p0","1":"p1","2":"p2"}.
    const auto pieces = [](std::int64_t from, std::int64_t to) {
        std::string json = "{";
        for (std::int64_t id = from; id < to; ++id)
            json += (id > from ? ",\"" : "\"") + std::to_string(id) + "\":\"p" + std::to_string(id) + "\"";
        return json + "}";
    };
    struct Row {
        std::string json;
        std::size_t size;  // when it loads
        std::string error; // empty: loads
    };
    const std::string named = "Failed to load ASR models: " + file.string() + ": ";
    // The accepted rows show the rule: at least half of the 1024 ids must have a piece (512
    // passes, 511 fails), and every id must lie among the 1025 outputs, 0 to 1024 with the blank.
    // An array counts by position, so three entries give 3.
    const Row rows[] = {
        {pieces(0, 1024), 1024, ""},
        {pieces(0, 1025), 1025, ""},            // a piece for the blank too
        {pieces(512, 1024), 512, ""},           // half the ids
        {"{}", 0, named + "0 of the model's 1024 token ids have a piece"},
        {"[]", 0, named + "0 of the model's 1024 token ids have a piece"},
        {R"(["a", "b", "c"])", 0, named + "3 of the model's 1024 token ids have a piece"},
        {pieces(513, 1024), 0, named + "511 of the model's 1024 token ids have a piece"},
        {pieces(0, 1026), 0, named + "token id 1025 is outside the model's 1025 outputs"},
        {R"({"-1": "a"})", 0, named + "token id -1 is outside the model's 1025 outputs"},
        {"42", 0, file.string() + ": not a valid vocabulary: unexpected format"},
        {R"({"0": "a")", 0, file.string() + ": not a valid vocabulary: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json.substr(0, 40));
        // Only the vocabulary file is rewritten for each row; the cached models stay in place.
        write(file, row.json);
        ondrel::test::LogCapture log;
        if (row.error.empty()) {
            EXPECT_EQ(AsrModels::load(folder, nullptr, AsrModelVersion::v2).vocabulary.size(), row.size);
            EXPECT_TRUE(log.contains("Loaded vocabulary with " + std::to_string(row.size) + " tokens from " +
                                     file.string()));
            continue;
        }
        // Coverage failures are expected as loadingFailed errors with the exact text; files that
        // are not vocabularies may instead come as a FileError, which is checked only by prefix
        // because the parser's own message follows.
        try {
            AsrModels::load(folder, nullptr, AsrModelVersion::v2);
            ADD_FAILURE() << "loaded";
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.kind(), AsrModelsError::Kind::loadingFailed);
            EXPECT_EQ(error.what(), row.error);
        } catch (const FileError& error) {
            // Not a vocabulary at all: damage, named with the file.
            EXPECT_EQ(error.path(), file);
            EXPECT_EQ(std::string(error.what()).rfind(row.error, 0), 0u) << error.what();
        }
        // Only the malformed rows log the read-or-parse failure; coverage failures are raised
        // without that line.
        const bool malformed = row.error.find("not a valid vocabulary") != std::string::npos;
        EXPECT_EQ(log.contains("Failed to load or parse vocabulary file at " + file.string() + ": "),
                  malformed);
    }
}

// Removes each version's vocabulary after caching its bundle, and expects modelNotFound naming
// that file and its full path.
TEST_F(AsrModelsTest, AMissingVocabularyIsNamedAfterTheModelsLoaded) {
    HFClient::setOfflineMode(true);
    for (const AsrModelVersion version : {AsrModelVersion::v3, AsrModelVersion::tdtJa}) {
        const fs::path folder = cache({.version = version});
        const fs::path file = folder / vocabularyFile(version);
        fs::remove(file);
        ondrel::test::LogCapture log;
        try {
            AsrModels::load(folder, nullptr, version);
            ADD_FAILURE() << "loaded";
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
            EXPECT_EQ(error.description(),
                      "ASR model '" + vocabularyFile(version) + "' not found at: " + file.string());
        }
        // The joint is already in the log, so the missing vocabulary is noticed only after every
        // model has loaded.
        EXPECT_TRUE(log.contains("Loaded " + jointFile(version)));
        EXPECT_TRUE(log.contains("Vocabulary file not found at " + file.string() +
                                 ". Please ensure the vocab file is downloaded with the models."));
    }
    EXPECT_EQ(vocabularyFile(AsrModelVersion::tdtJa), "vocab.json");
    EXPECT_EQ(vocabularyFile(AsrModelVersion::v3), "parakeet_vocab.json");
}

TEST_F(AsrModelsTest, AnAnswerWithoutAModelFailsWithThatModelsMessage) {
    HFClient::setOfflineMode(true);
    cache({.version = AsrModelVersion::v2});
    cache({.version = AsrModelVersion::v3});
    struct Row {
        AsrModelVersion version;
        std::string dropped;
        std::string message;
    };
    // Each row drops one model from the loader's answer; the v3 joint message also names the model
    // and advises deleting the models folder, while the v2 one does not.
    const Row rows[] = {
        {AsrModelVersion::v3, "Preprocessor.mlmodelc", "Failed to load preprocessor model"},
        {AsrModelVersion::v3, "Encoder.mlmodelc",
         "Failed to load encoder model (required for split frontend)"},
        {AsrModelVersion::v2, "Decoder.mlmodelc", "Failed to load decoder model"},
        {AsrModelVersion::v3, "JointDecisionv3.mlmodelc",
         "Failed to load joint model JointDecisionv3.mlmodelc (required for v3; delete the models "
         "directory to force a fresh download)"},
        {AsrModelVersion::v2, "JointDecision.mlmodelc", "Failed to load joint model JointDecision.mlmodelc"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dropped);
        // The hook runs the real catalogue load and erases one name from its result, so the files
        // on disk stay complete while the answer is not.
        AsrModelsTesting::setCatalogueLoader(
            [&](Repo r, const std::vector<std::string>& names, const fs::path& base, MLComputeUnits units,
                const std::optional<std::string>& variant, const ProgressHandler& progress) {
                auto loaded = ModelHub::loadModels(r, names, base, units, variant, progress);
                loaded.erase(row.dropped);
                return loaded;
            });
        try {
            AsrModels::load(folderOf(row.version), nullptr, row.version);
            ADD_FAILURE() << "loaded";
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.kind(), AsrModelsError::Kind::loadingFailed);
            EXPECT_EQ(error.description(), "Failed to load ASR models: " + row.message);
        }
    }
    // Clears the hook so later tests go through the real catalogue loader.
    AsrModelsTesting::setCatalogueLoader({});
}

TEST_F(AsrModelsTest, TheCtcHeadIsOptional) {
    // The head is written into the version's cache folder beside the other models.
    const fs::path folder = cache({.version = AsrModelVersion::tdtCtc110m, .ctcHead = true});
    const fs::path head = folder / "CtcHead.mlmodelc";
    const auto load = [&] { return AsrModels::load(folder, nullptr, AsrModelVersion::tdtCtc110m); };
    {
        ondrel::test::LogCapture log;
        const AsrModels bundle = load();
        ASSERT_TRUE(bundle.ctcHead);
        EXPECT_EQ(bundle.ctcHead->url(), head);
        EXPECT_EQ(bundle.ctcHead->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(log.contains("[Beta] Loaded CTC head model from local directory"));
        // A head found locally is loaded without any hub request.
        EXPECT_EQ(hub.requestCount("/"), 0u);
    }
    // Damaged locally: the warning, then the CTC repository of the catalogue.
    write(head / "model.mil", "not a program");
    // These options publish the head into the CTC repository, which is the fallback the loader
    // turns to.
    const TdtToneBundleOptions ctc{.version = AsrModelVersion::tdtCtc110m, .ctcHead = true};
    publish(ctc, Repo::parakeetCtc110m);
    // The CTC repository also gets MelSpectrogram and AudioEncoder, each filled with the head's
    // own model.mil and coremldata.bin.
    for (const char* name : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}) {
        for (const char* part : {"model.mil", "coremldata.bin"}) {
            hub.addFile(remotePath(Repo::parakeetCtc110m), std::string(name) + "/" + part,
                        read(tmp.path() / "published" / folderName(Repo::parakeetCtc110m) /
                             "CtcHead.mlmodelc" / part));
        }
    }
    {
        ondrel::test::LogCapture log;
        const AsrModels bundle = load();
        ASSERT_TRUE(bundle.ctcHead);
        // The fallback head is loaded from the CTC repository's cache folder, not from the damaged
        // local copy.
        EXPECT_EQ(bundle.ctcHead->url(), models() / folderName(Repo::parakeetCtc110m) / "CtcHead.mlmodelc");
        EXPECT_TRUE(log.contains("CTC head model found but failed to load: " + head.string()));
        EXPECT_TRUE(log.contains("[Beta] Loaded CTC head model from HF repo"));
    }
    // No local head and the catalogue offline: loaded without a head.
    fs::remove_all(head);
    // With both copies gone and the hub offline, no head can be had; the load is still expected to
    // succeed, only without it.
    fs::remove_all(models() / folderName(Repo::parakeetCtc110m));
    HFClient::setOfflineMode(true);
    {
        ondrel::test::LogCapture log;
        const AsrModels bundle = load();
        EXPECT_FALSE(bundle.ctcHead);
        EXPECT_TRUE(log.contains("CTC head model not available: "));
        EXPECT_TRUE(log.contains("Successfully loaded all ASR models with optimized compute units"));
    }
}

// defaultConfiguration returns a new object on every call.
TEST(AsrModelsConfiguration, Helpers) {
    const auto defaults = AsrModels::defaultConfiguration();
    EXPECT_EQ(defaults->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(defaults->allowLowPrecisionAccumulationOnGPU);
    EXPECT_NE(defaults, AsrModels::defaultConfiguration()); // a new object each time
    {
        // CI set, even to an empty value, makes optimizedConfiguration choose cpuOnly and turn
        // low-precision accumulation off.
        foundation::environment::ScopedOverride ci("CI", "");
        const auto ciConfiguration = AsrModels::optimizedConfiguration(false);
        EXPECT_EQ(ciConfiguration->computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_FALSE(ciConfiguration->allowLowPrecisionAccumulationOnGPU);
    }
    // With CI unset, the result matches the defaults: cpuAndNeuralEngine with low-precision
    // accumulation allowed.
    foundation::environment::ScopedOverride noCi("CI", std::nullopt);
    const auto local = AsrModels::optimizedConfiguration(true);
    EXPECT_EQ(local->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(local->allowLowPrecisionAccumulationOnGPU);
    EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
    // The required set names the unsuffixed JointDecision.mlmodelc, not the v3 joint file.
    EXPECT_EQ(AsrModels::requiredModelNames(),
              ModelNames::NameSet({"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                   "JointDecision.mlmodelc"}));
}

} // namespace
} // namespace solvane
