// The generic Parakeet language-model bundle over test traits types served by the loopback hub (the
// Japanese TDT tone bundle plus a full-precision encoder file): the joint and encoder choices, what a
// download asks for, the presence check, the vocabulary name in its error and where each file comes from.
#include "Solvane/Download/HubFixture.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ParakeetLanguageModels.hpp"
#include "Support/LogCapture.hpp"
#include "Support/TdtToneBundle.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;
using ondrel::test::LocalHub;

// Traits for the Japanese tone bundle. The blank id equals the vocabulary size the tests expect,
// 3072, and the fp32 encoder names the copy the fixture makes.
struct ToneJa {
    static constexpr int blankId = 3072;
    static constexpr Repo repo = Repo::parakeetJa;
    static constexpr std::string_view displayName = "Tone JA";
    static constexpr std::string_view logCategory = "ToneJa";
    static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
    static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
    static constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    static constexpr std::optional<std::string_view> jointFile = "Jointerv2.mlmodelc";
    static constexpr bool hasEncoderVariants = true;
    static constexpr std::optional<std::string_view> fp32EncoderFile = "EncoderFp32.mlmodelc";
};
// Without a joint and without encoder variants, loading logs a "default" encoder, and the presence
// check needs Encoder.mlmodelc itself.
struct ToneJaWithoutJoint : ToneJa {
    static constexpr std::optional<std::string_view> jointFile = std::nullopt;
    static constexpr bool hasEncoderVariants = false;
};
// Keeps the variants but has no full-precision file, so an fp32 request falls back to the int8
// file.
struct ToneJaWithoutFp32File : ToneJa {
    static constexpr std::optional<std::string_view> fp32EncoderFile = std::nullopt;
};
// Only the vocabulary file name differs, to show the error still names vocab.json.
struct ToneJaTokens : ToneJa {
    static constexpr std::string_view vocabularyFile = "tokens.json";
};
static_assert(ParakeetLanguageModelConfig<ToneJa>);
static_assert(!ParakeetLanguageModelConfig<int>);

class ParakeetLanguageModelsTest : public ondrel::test::HubTest {
  protected:
    // Writes the tone bundle into a local folder and copies the encoder as the fp32 variant. Every
    // regular file is then registered with the hub under its relative path, so the hub serves the
    // whole repository.
    ParakeetLanguageModelsTest() {
        const fs::path bundle = tmp.path() / "published";
        ondrel::test::writeTdtToneBundle(bundle, {.version = AsrModelVersion::tdtJa});
        fs::copy(bundle / "Encoder.mlmodelc", bundle / "EncoderFp32.mlmodelc", fs::copy_options::recursive);
        for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
            if (entry.is_regular_file())
                hub.addFile(remote, fs::relative(entry.path(), bundle).generic_string(), read(entry.path()));
        }
    }
    fs::path models() const { return tmp.path() / "Models"; }
    fs::path repositoryFolder() const { return models() / "parakeet-ja"; }
    std::size_t requestsFor(const std::string& file) const {
        // The .mlmodelc entries are directories, so requests are counted for the file's path with
        // a trailing slash.
        return hub.requestCount(LocalHub::resolvePath(remote, file + "/"));
    }
    const std::string remote = remotePath(Repo::parakeetJa);

    // The info lines of the family's own logger.
    static std::vector<std::string> familyLines(const ondrel::test::LogCapture& log) {
        std::vector<std::string> lines;
        for (const auto& message : log.messages()) {
            if (message.category == "ToneJa" && message.level == AppLogger::Level::info)
                lines.push_back(message.text);
        }
        return lines;
    }
};

TEST_F(ParakeetLanguageModelsTest, LoadsTheSetWithTheChosenEncoderAndJoint) {
    {
        ondrel::test::LogCapture log;
        // Passing true loads the int8 encoder; the default configuration uses CPU and Neural
        // Engine for every model.
        const auto bundle = ParakeetLanguageModels<ToneJa>::load(repositoryFolder(), true);
        EXPECT_EQ(bundle.encoder->url().filename(), "Encoder.mlmodelc");
        ASSERT_TRUE(bundle.joint);
        EXPECT_EQ(bundle.blankId, 3072);
        EXPECT_EQ(bundle.vocabulary.size(), 3072u);
        EXPECT_EQ(bundle.configuration->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(bundle.decoder->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(familyLines(log),
                  (std::vector<std::string>{"Loading Tone JA models from: " + repositoryFolder().string(),
                                            "Loaded preprocessor, encoder (int8), decoder, and joint",
                                            "Loaded Tone JA vocabulary with 3072 tokens from " +
                                                (repositoryFolder() / "vocab.json").string(),
                                            "Successfully loaded Tone JA models with 3072 tokens"}));
    }
    {
        ondrel::test::LogCapture log;
        const auto fp32 = ParakeetLanguageModels<ToneJa>::load(repositoryFolder(), false);
        EXPECT_EQ(fp32.encoder->url().filename(), "EncoderFp32.mlmodelc");
        EXPECT_TRUE(log.contains("Loaded preprocessor, encoder (fp32), decoder, and joint"));
    }
    {
        // Variants without a full-precision file: the int8 file under the "fp32" label.
        ondrel::test::LogCapture log;
        // Falls back to the int8 file, yet the log still reads "fp32".
        const auto bundle = ParakeetLanguageModels<ToneJaWithoutFp32File>::load(repositoryFolder(), false);
        EXPECT_EQ(bundle.encoder->url().filename(), "Encoder.mlmodelc");
        EXPECT_TRUE(log.contains("Loaded preprocessor, encoder (fp32), decoder, and joint"));
    }
    {
        ondrel::test::LogCapture log;
        // A caller's configuration is kept as the same object and applied to the decoder.
        auto configuration = std::make_shared<coreml::MLModelConfiguration>();
        configuration->computeUnits = coreml::MLComputeUnits::cpuOnly;
        const auto bundle =
            ParakeetLanguageModels<ToneJaWithoutJoint>::load(repositoryFolder(), false, configuration);
        EXPECT_FALSE(bundle.joint);
        EXPECT_EQ(bundle.configuration, configuration);
        EXPECT_EQ(bundle.decoder->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
        // The second info line names the encoder "default" and lists no joint.
        EXPECT_EQ(familyLines(log).at(1), "Loaded preprocessor, encoder (default), decoder");
    }
}

TEST_F(ParakeetLanguageModelsTest, DownloadAsksForTheSecondEncoderOnlyWhenThereIsOne) {
    // Without a full-precision file in the traits, no request for it is made at all.
    ParakeetLanguageModels<ToneJaWithoutFp32File>::download(repositoryFolder(), true, true);
    EXPECT_EQ(requestsFor("EncoderFp32.mlmodelc"), 0u);
    EXPECT_GT(requestsFor("Encoder.mlmodelc"), 0u);

    // Complete for the family: left alone without force.
    hub.clearLog();
    ondrel::test::LogCapture log;
    // Same call, no force, files already present: it logs and returns without asking the hub.
    ParakeetLanguageModels<ToneJaWithoutFp32File>::download(repositoryFolder(), true, true);
    EXPECT_EQ(hub.requestCount("/"), 0u);
    EXPECT_TRUE(log.contains("Tone JA models already present at: " + repositoryFolder().string()));

    // Both encoders, forced: everything again, the full-precision file too.
    ParakeetLanguageModels<ToneJa>::download(repositoryFolder(), true, true, true);
    EXPECT_GT(requestsFor("EncoderFp32.mlmodelc"), 0u);
    EXPECT_GT(requestsFor("Encoder.mlmodelc"), 0u);
    EXPECT_TRUE(log.contains("Successfully downloaded Tone JA models"));
}

TEST_F(ParakeetLanguageModelsTest, ForceNeverDeletesACallersFolderOfAnotherName) {
    // The caller's folder differs from the repository name. Force clears and refills only the
    // repository folder, and the given folder is returned untouched.
    const fs::path documents = models() / "Documents";
    write(documents / "notes.txt", "mine");
    write(repositoryFolder() / "stale.txt", "left over");
    EXPECT_EQ(ParakeetLanguageModels<ToneJa>::download(documents, true, false, true), documents);
    EXPECT_EQ(read(documents / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(repositoryFolder() / "stale.txt"));
    EXPECT_TRUE(fs::exists(repositoryFolder() / "Jointerv2.mlmodelc"));
}

TEST_F(ParakeetLanguageModelsTest, PresenceCheckAndVocabularyLookInTheGivenFolder) {
    // Fetches the bundle, including the fp32 copy, before the presence checks.
    ParakeetLanguageModels<ToneJa>::download(repositoryFolder(), false, true);
    const fs::path folder = repositoryFolder();
    EXPECT_TRUE(ParakeetLanguageModels<ToneJa>::modelsExist(folder));
    fs::remove_all(folder / "Encoder.mlmodelc");
    EXPECT_TRUE(ParakeetLanguageModels<ToneJa>::modelsExist(folder)); // the full-precision encoder will do
    // Without encoder variants only Encoder.mlmodelc counts, and it was just removed.
    EXPECT_FALSE(ParakeetLanguageModels<ToneJaWithoutJoint>::modelsExist(folder)); // needs Encoder.mlmodelc
    fs::remove_all(folder / "EncoderFp32.mlmodelc");
    EXPECT_FALSE(ParakeetLanguageModels<ToneJa>::modelsExist(folder));

    // The vocabulary is always called vocab.json in the error.
    try {
        // The traits point at tokens.json, which does not exist, so loading fails with
        // modelNotFound.
        ParakeetLanguageModels<ToneJaTokens>::load(folder);
        ADD_FAILURE() << "loaded";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(error.description(),
                  "ASR model 'vocab.json' not found at: " + (folder / "tokens.json").string());
    }

    // Another folder name: the models from the repository folder, the vocabulary from the folder itself.
    const fs::path documents = models() / "Documents";
    // Builds a dictionary of 3073 entries: a non-numeric key "x" plus ids 0 to 3071 mapped to
    // "p<id>". The loaded size of 3072 shows the extra key is not counted.
    std::string pieces = R"({"x": "c")";
    for (int id = 0; id < 3072; ++id)
        pieces += ",\"" + std::to_string(id) + "\":\"p" + std::to_string(id) + "\"";
    write(documents / "vocab.json", pieces + "}");
    hub.clearLog();
    // Models come from the repository folder, but the vocabulary is read from the given folder.
    const auto bundle = ParakeetLanguageModels<ToneJa>::load(documents);
    EXPECT_EQ(bundle.encoder->url().parent_path(), folder);
    EXPECT_EQ(bundle.vocabulary.size(), 3072u);
    EXPECT_EQ(bundle.vocabulary.at(7), "p7");
    // A vocabulary short of the joint's ids is refused, naming the file.
    for (const char* shortOfIds : {"{}", R"({"0": "a", "7": "b"})"}) {
        write(documents / "vocab.json", shortOfIds);
        try {
            ParakeetLanguageModels<ToneJa>::load(documents);
            ADD_FAILURE() << shortOfIds;
        } catch (const AsrModelsError& error) {
            EXPECT_NE(std::string(error.what()).find((documents / "vocab.json").string() + ": "),
                      std::string::npos)
                << error.what();
            EXPECT_NE(std::string(error.what()).find("of the model's 3072 token ids have a piece"),
                      std::string::npos)
                << error.what();
        }
    }
    // Unparsable JSON, an array of numbers and a bare string all yield the same parse failure
    // message.
    for (const char* bad : {"{", "[1, 2]", "\"text\""}) {
        write(documents / "vocab.json", bad);
        try {
            ParakeetLanguageModels<ToneJa>::load(documents);
            ADD_FAILURE() << bad;
        } catch (const AsrModelsError& error) {
            EXPECT_STREQ(error.what(), "Failed to load ASR models: "
                                       "Failed to parse vocab.json - expected array or dictionary format");
        }
    }
}

} // namespace
} // namespace solvane
