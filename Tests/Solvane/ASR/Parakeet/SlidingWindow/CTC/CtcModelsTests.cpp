/*
 * Checks the CTC model catalogue without a hub: variant names and repositories, the default cache
 * folder, strict reading of vocab.json and the order in which loadDirect looks for its files.
 * Models are tiny MIL programs written into a temporary folder. Errors are caught as
 * AsrModelsError through asrError so that their kind and text can be compared. Log lines are
 * checked through LogCapture, so the message texts are part of what is tested.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"

#include "Support/LogCapture.hpp"
#include "Support/MILModelBuilder.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace solvane;
using Level = AppLogger::Level;

namespace {

// One relu on a 1x4 float input, just enough for a folder to load as a model.
void writeModel(const std::filesystem::path& folder) {
    ondrel::test::MILModelBuilder b;
    auto x = b.input("x", "fp32", {1, 4});
    b.output(b.op("relu", "y", {{"x", x}}, "fp32", {1, 4}));
    b.write(folder);
}

void writeVocabulary(const std::filesystem::path& folder, const std::string& json) {
    std::ofstream(folder / "vocab.json") << json;
}

// Returns the AsrModelsError that call throws, and lets other exception types propagate. If
// nothing is thrown, the failure is recorded and a loadingFailed error named "none" is returned,
// so the caller's checks still run.
template <typename Call> AsrModelsError asrError(Call call) {
    try {
        call();
    } catch (const AsrModelsError& error) {
        return error;
    }
    ADD_FAILURE() << "no AsrModelsError";
    return AsrModelsError::loadingFailed("none");
}

} // namespace

TEST(CtcModelVariant, NamesAndRepositories) {
    EXPECT_EQ(allCtcModelVariants, (std::array{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b}));
    EXPECT_EQ(ctcModelVariantFromRawValue("ctc06b"), CtcModelVariant::ctc06b);
    // Raw values match exactly, so the upper-case spelling is no variant.
    EXPECT_EQ(ctcModelVariantFromRawValue("CTC110M"), std::nullopt);
    EXPECT_EQ(displayName(CtcModelVariant::ctc110m), "Parakeet CTC 110M (hybrid)");
    EXPECT_EQ(repo(CtcModelVariant::ctc06b), Repo::parakeetCtc06b);

    foundation::ScopedTemporaryDirectory dir;
    // Redirects the data home, so the default cache folder becomes
    // <dir>/Solvane/Models/<repository folder>.
    foundation::environment::ScopedOverride dataHome("XDG_DATA_HOME", dir.path().string());
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b),
              dir.path() / "Solvane" / "Models" / folderName(Repo::parakeetCtc06b));
    EXPECT_EQ(CtcModels::defaultConfiguration()->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
}

TEST(CtcModels, VocabularyKeysAreReadStrictly) {
    foundation::ScopedTemporaryDirectory dir;
    ondrel::test::LogCapture log;
    // Keys must be whole integers with an optional sign. "+5" and "-1" load, while "5a", "-" and
    // "" are dropped without failing, which leaves three tokens.
    writeVocabulary(dir.path(), R"({"+5": "a", "-1": "b", "5a": "c", "-": "d", "": "e", "7": "\u2581x"})");
    EXPECT_EQ(CtcModels::loadVocabulary(dir.path()), (CtcVocabulary{{5, "a"}, {-1, "b"}, {7, "\u2581x"}}));
    EXPECT_TRUE(log.contains(Level::info, "Loaded CTC vocabulary with 3 tokens from " +
                                              (dir.path() / "vocab.json").string()));

    // A document of any other shape has no entry, which fails instead of loading a useless vocabulary.
    for (const char* json : {R"(["a", "b"])", R"({"1": "a", "2": 3})", "{}"}) {
        writeVocabulary(dir.path(), json);
        EXPECT_EQ(asrError([&] { CtcModels::loadVocabulary(dir.path()); }).kind(),
                  AsrModelsError::Kind::loadingFailed)
            << json;
    }
}

TEST(CtcModels, LoadDirectChecksEachFileInOrder) {
    foundation::ScopedTemporaryDirectory dir;
    const auto folder = dir.path();
    // An empty folder fails on the first file checked, the mel spectrogram model, and the message
    // holds its full path.
    auto error = asrError([&] { CtcModels::loadDirect(folder, CtcModelVariant::ctc110m); });
    EXPECT_EQ(std::string(error.what()),
              "ASR model 'MelSpectrogram' not found at: " + (folder / "MelSpectrogram.mlmodelc").string());

    writeModel(folder / "MelSpectrogram.mlmodelc");
    writeModel(folder / "AudioEncoder.mlmodelc");
    // Both models without vocab.json do not count as present, and loading then reports the missing
    // vocabulary by its file name.
    EXPECT_FALSE(CtcModels::modelsExist(folder));
    error = asrError([&] { CtcModels::loadDirect(folder, CtcModelVariant::ctc110m); });
    EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_EQ(error.message(), "vocab.json");

    writeVocabulary(folder, R"({"0": "\u2581a", "1": "b"})");
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    ondrel::test::LogCapture log;
    // The variant comes from the argument, not from the folder: the same files load as ctc06b
    // here.
    const CtcModels models = CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
    EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
    EXPECT_EQ(models.vocabulary.size(), 2u);
    ASSERT_TRUE(models.melSpectrogram && models.encoder);
    EXPECT_TRUE(log.contains(Level::info, "CTC models loaded with computeUnits: cpuAndNeuralEngine"));
    EXPECT_TRUE(log.contains(Level::info, "Successfully loaded CTC models directly (2 vocab tokens)"));

    // A damaged front end is compiled as a last resort; when that fails too, the load's error is what the caller
    // sees: it names the damaged file, where the compiler would only say the folder is no package.
    std::ofstream(folder / "MelSpectrogram.mlmodelc" / "model.mil") << "not a program";
    // Capture starts only here, so the fallback message is known to come from the damaged load.
    ondrel::test::LogCapture damaged;
    try {
        CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
        ADD_FAILURE() << "a damaged model loaded";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find((folder / "MelSpectrogram.mlmodelc" / "model.mil").string()),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(damaged.contains(Level::info, "Direct load failed, attempting compilation..."));
}
