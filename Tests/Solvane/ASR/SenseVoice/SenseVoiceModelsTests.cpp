// The SenseVoice and Paraformer model sets: constants and precisions, the vocabulary forms, the presence
// check, the models root, and loading every precision of the tone bundles with each model's compute units.
#include "Solvane/ASR/Paraformer/ParaformerModels.hpp"
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/SenseVoice/SenseVoiceModels.hpp"
#include "Solvane/Repo.hpp"
#include "Support/LogCapture.hpp"
#include "Support/SenseVoiceToneBundle.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include "Solvane/Shared/Download/FileError.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;

// Creates any missing parent folders, then writes the text in binary mode so it lands byte for
// byte.
void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The dynamic_cast to a reference throws std::bad_cast for any model that is not a
// CoreMLUtteranceModel. The units come from the configuration the model was loaded with.
coreml::MLComputeUnits unitsOf(const std::shared_ptr<const UtteranceModel>& model) {
    return dynamic_cast<const CoreMLUtteranceModel&>(*model).model()->configuration().computeUnits;
}

TEST(UtteranceModelConfig, BucketsAndPrecisionsFromRawValues) {
    // Frame counts round up to a bucket: 129 goes to 256 and 513 to 1024. 1800 caps every count,
    // so 5000 also maps to 1800.
    for (const auto& [frames, bucket] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 128}, {128, 128}, {129, 256}, {513, 1024}, {1800, 1800}, {5000, 1800}}) {
        EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames;
        EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames;
    }
    for (const auto precision : allSenseVoiceEncoderPrecisions)
        EXPECT_EQ(SenseVoiceEncoderPrecisionFromRawValue(rawValue(precision)), precision);
    for (const auto precision : allParaformerPrecisions)
        EXPECT_EQ(ParaformerPrecisionFromRawValue(rawValue(precision)), precision);
    // Parsing is case-sensitive: "FP16" and "INT8" fail, as do the unknown "int4" and a Paraformer
    // "fp32".
    EXPECT_EQ(SenseVoiceEncoderPrecisionFromRawValue("FP16"), std::nullopt);
    EXPECT_EQ(SenseVoiceEncoderPrecisionFromRawValue("int4"), std::nullopt);
    EXPECT_EQ(ParaformerPrecisionFromRawValue("INT8"), std::nullopt);
    EXPECT_EQ(ParaformerPrecisionFromRawValue("fp32"), std::nullopt);
}

TEST(UtteranceModelFolder, VocabularyInArrayOrObjectFormAndNothingElse) {
    foundation::ScopedTemporaryDirectory dir("sensevoice-vocab");
    // Rewrites vocab.json before each parse, so every call sees only its own text.
    const auto read = [&](const std::string& json) {
        writeFile(dir.path() / "vocab.json", json);
        return SenseVoiceModels::loadVocabulary(dir.path());
    };
    // In the array form, the position is the id.
    EXPECT_EQ(read(R"(["<unk>", "\u2581a", "b"])"), (CtcVocabulary{{0, "<unk>"}, {1, "\u2581a"}, {2, "b"}}));
    // In the object form, keys are read as integers, so "+1" gives 1. A key that is no number,
    // such as "two", is skipped rather than rejected.
    EXPECT_EQ(read(R"({"0": "x", "+1": "y", "two": "z"})"), (CtcVocabulary{{0, "x"}, {1, "y"}}));
    // A bare number, an array holding a non-string, an object with a non-string value, and
    // non-JSON text all fail with a FileError naming the file.
    for (const char* bad : {"7", "[\"a\", 3]", "{\"0\": 1}", "not json"}) {
        try {
            read(bad);
            ADD_FAILURE() << bad;
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), dir.path() / "vocab.json");
            EXPECT_EQ(std::string(e.what()), (dir.path() / "vocab.json").string() +
                                                 ": not a valid vocabulary (expected an array or a dictionary of pieces)");
        }
    }
    fs::remove(dir.path() / "vocab.json");
    // With the file gone, the Paraformer loader fails with std::system_error rather than
    // FileError.
    EXPECT_THROW(ParaformerModels::loadVocabulary(dir.path()), std::system_error);
}

TEST(UtteranceModelFolder, PresenceCountsCompiledModelsOfThePrecisionAndTheVocabulary) {
    foundation::ScopedTemporaryDirectory dir("sensevoice-exist");
    const fs::path folder = dir.path() / "sensevoice";
    // The models exist only as empty folders, which is enough for the presence check once
    // vocab.json is there.
    for (const char* name : {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"})
        fs::create_directories(folder / name);
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::int8));
    // Even an empty vocabulary array counts.
    writeFile(folder / "vocab.json", "[]");
    EXPECT_TRUE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::int8));
    // The other precisions lack their encoders.
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::fp16));
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::fp32));

    const fs::path paraformer = dir.path() / "paraformer";
    // The fp16 encoder is written as a package rather than compiled, so only int8 counts as
    // present.
    ondrel::test::writeParaformerToneBundle(paraformer, {.fp16EncoderAsPackage = true});
    EXPECT_TRUE(ParaformerModels::modelsExist(paraformer, ParaformerPrecision::int8));
    EXPECT_FALSE(ParaformerModels::modelsExist(paraformer, ParaformerPrecision::fp16));
}

TEST(UtteranceModelFolder, ModelsRootIsApplicationSupportElseTheTemporaryFolder) {
    foundation::ScopedTemporaryDirectory dir("sensevoice-root");
    // With XDG_DATA_HOME overridden, the root lies in the temporary folder under Solvane/Models.
    foundation::environment::ScopedOverride data("XDG_DATA_HOME", dir.path().string());
    EXPECT_EQ(SenseVoiceModels::modelsRootDirectory(), dir.path() / "Solvane" / "Models");
    EXPECT_EQ(ParaformerModels::modelsRootDirectory(), dir.path() / "Solvane" / "Models");
    EXPECT_EQ(SenseVoiceModels::modelFolder(),
              dir.path() / "Solvane" / "Models" / folderName(Repo::senseVoiceSmall));
    // Without a base, the temporary folder is used; an explicit base gets the same Solvane/Models
    // suffix.
    EXPECT_EQ(SenseVoiceModels::modelsRootDirectory(std::nullopt),
              fs::temp_directory_path() / "Solvane" / "Models");
    EXPECT_EQ(ParaformerModels::modelsRootDirectory(dir.path() / "support"),
              dir.path() / "support" / "Solvane" / "Models");
}

TEST(SenseVoiceModels, EveryPrecisionLoadsWithItsComputeUnits) {
    foundation::ScopedTemporaryDirectory dir("sensevoice-load");
    ondrel::test::writeSenseVoiceToneBundle(dir.path());
    for (const auto precision : allSenseVoiceEncoderPrecisions) {
        ondrel::test::LogCapture log;
        const SenseVoiceModels models = SenseVoiceModels::load(dir.path(), precision);
        // The preprocessor runs on the CPU only. The encoder may use every unit for fp32, and the
        // CPU with the Neural Engine for the other precisions.
        EXPECT_EQ(unitsOf(models.preprocessor), MLComputeUnits::cpuOnly);
        EXPECT_EQ(unitsOf(models.encoder), precision == SenseVoiceEncoderPrecision::fp32
                                               ? MLComputeUnits::all
                                               : MLComputeUnits::cpuAndNeuralEngine);
        // Tone 2 maps to "▁mi", the first word in the tone test.
        EXPECT_EQ(models.vocabulary.at(ondrel::test::senseVoiceToneId(2)), "\u2581mi");
        EXPECT_TRUE(log.contains(AppLogger::Level::info,
                                 "Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) +
                                     ", vocab: " + std::to_string(models.vocabulary.size()) + ")"));
    }
    // Removing one encoder makes loading that precision fail, with the model's name in the
    // message.
    fs::remove_all(dir.path() / "SenseVoiceSmall_fp32.mlmodelc");
    try {
        SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::fp32);
        ADD_FAILURE();
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: SenseVoice model not found: SenseVoiceSmall_fp32");
    }
}

TEST(ParaformerModels, EveryPrecisionLoadsAndAPackagedEncoderIsCompiledAtLoad) {
    foundation::ScopedTemporaryDirectory dir("paraformer-load");
    ondrel::test::writeParaformerToneBundle(dir.path() / "compiled");
    ondrel::test::writeParaformerToneBundle(dir.path() / "packaged", {.fp16EncoderAsPackage = true});
    for (const auto precision : allParaformerPrecisions) {
        // Every precision loads from the compiled bundle; the vocabulary has nine pieces.
        const ParaformerModels models = ParaformerModels::load(dir.path() / "compiled", precision);
        EXPECT_EQ(unitsOf(models.preprocessor), MLComputeUnits::cpuOnly);
        for (const auto& model : {models.encoder, models.cifAlphas, models.decoder})
            EXPECT_EQ(unitsOf(model), MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(models.vocabulary.size(), 9u);
    }
    const ParaformerModels packaged =
        ParaformerModels::load(dir.path() / "packaged", ParaformerPrecision::fp16);
    // The packaged fp16 encoder is compiled during loading and still gets the CPU and the Neural
    // Engine.
    const auto& encoder = dynamic_cast<const CoreMLUtteranceModel&>(*packaged.encoder).model();
    EXPECT_EQ(encoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    // The compiled copy is gone once loaded, and nothing was added to the model folder.
    EXPECT_FALSE(fs::exists(encoder->url()));
    EXPECT_FALSE(fs::exists(dir.path() / "packaged" / "ParaformerEncoder.mlmodelc"));

    // Removing a model that every precision needs makes even int8 fail, naming that model.
    fs::remove_all(dir.path() / "packaged" / "ParaformerCifAlphas.mlmodelc");
    try {
        ParaformerModels::load(dir.path() / "packaged", ParaformerPrecision::int8);
        ADD_FAILURE();
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: Paraformer model not found: ParaformerCifAlphas");
    }
}

} // namespace
} // namespace solvane
