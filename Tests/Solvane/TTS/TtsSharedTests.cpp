/*
 * Checks the shared TTS pieces. Compute-unit presets must map to and from their exact raw names
 * and their lenient command-line spellings, and to Core ML compute units. The TTSError tests check
 * message texts and stored fields. The cache tests check the folder that TtsCacheDirectory::ensure
 * derives from XDG_CACHE_HOME. In the cache test each later environment override applies to the
 * ensure() calls after it, so the order of the three overrides and calls matters.
 */
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/TTS/Shared/TTSError.hpp"
#include "Solvane/TTS/Shared/TtsCacheDirectory.hpp"
#include "Solvane/TTS/Shared/TtsComputeUnitPreset.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace solvane;
using coreml::MLComputeUnits;

// Every preset must round-trip through both string forms. uniformUnits gives no single Core ML
// unit for default_ and aneTailGpu.
TEST(TtsComputeUnitPreset, RawAndCommandLineValues) {
    struct Row {
        TtsComputeUnitPreset preset;
        const char *raw, *cli;
        std::optional<MLComputeUnits> units;
    } rows[] = {
        {TtsComputeUnitPreset::default_, "default", "default", std::nullopt},
        {TtsComputeUnitPreset::allAne, "allAne", "all-ane", MLComputeUnits::cpuAndNeuralEngine},
        {TtsComputeUnitPreset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", MLComputeUnits::cpuAndGPU},
        {TtsComputeUnitPreset::cpuOnly, "cpuOnly", "cpu-only", MLComputeUnits::cpuOnly},
        {TtsComputeUnitPreset::aneTailGpu, "aneTailGpu", "ane-tail-gpu", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(rawValue(row.preset), row.raw);
        EXPECT_EQ(TtsComputeUnitPresetFromRawValue(row.raw), row.preset);
        EXPECT_EQ(cliValue(row.preset), row.cli);
        EXPECT_EQ(TtsComputeUnitPresetFromCliValue(row.cli), row.preset);
        EXPECT_EQ(uniformUnits(row.preset), row.units) << row.raw;
    }
    // Raw parsing is exact: the command-line spelling and a different case are both rejected.
    EXPECT_EQ(TtsComputeUnitPresetFromRawValue("all-ane"), std::nullopt);
    EXPECT_EQ(TtsComputeUnitPresetFromRawValue("AllAne"), std::nullopt);
}

// Command-line parsing lower-cases its input before matching aliases. "AneTailGpu" becomes
// "anetailgpu", which is an alias; "allAne" becomes "allane", which is not. Spaces are not
// trimmed, underscores are not accepted, and an empty string matches nothing.
TEST(TtsComputeUnitPreset, CommandLineAliasesInAnyCase) {
    const std::pair<const char*, std::optional<TtsComputeUnitPreset>> cases[] = {
        {"M5", TtsComputeUnitPreset::aneTailGpu},
        {"AneTailGpu", TtsComputeUnitPreset::aneTailGpu},
        {"ANE", TtsComputeUnitPreset::allAne},
        {"Neural-Engine", TtsComputeUnitPreset::allAne},
        {"GPU", TtsComputeUnitPreset::cpuAndGpu},
        {"cpuandgpu", TtsComputeUnitPreset::cpuAndGpu},
        {"CpuOnly", TtsComputeUnitPreset::cpuOnly},
        {"cpu", TtsComputeUnitPreset::cpuOnly},
        {"DEFAULT", TtsComputeUnitPreset::default_},
        {"allAne", std::nullopt}, // lower-cases to "allane"
        {" cpu", std::nullopt},
        {"cpu ", std::nullopt},
        {"cpu_only", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [value, preset] : cases)
        EXPECT_EQ(TtsComputeUnitPresetFromCliValue(value), preset) << value;
}

TEST(TTSError, Descriptions) {
    // An empty name leaves the two spaces around it, giving "Model  not found".
    EXPECT_STREQ(TTSError::modelNotFound("").what(), "Model  not found");
    EXPECT_STREQ(TTSError::corruptedModel("kokoro").what(), "Model kokoro is corrupted");
    EXPECT_STREQ(TTSError::downloadFailed("offline").what(), "Download failed: offline");
    const auto error = TTSError::processingFailed("bad input");
    EXPECT_STREQ(error.what(), "Processing failed: bad input");
    EXPECT_EQ(error.kind(), TTSError::Kind::processingFailed);
    EXPECT_EQ(error.payload(), "bad input");
}

TEST(TtsCacheDirectory, CreatedOnceBelowTheUserCacheFolder) {
    foundation::ScopedTemporaryDirectory temp("tts-cache");
    const auto cacheHome = temp.path() / "xdg" / "cache";
    foundation::environment::ScopedOverride xdg("XDG_CACHE_HOME", cacheHome.string());

    const auto folder = TtsCacheDirectory::ensure();
    EXPECT_EQ(folder, cacheHome / "solvane");
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << "missing parents are created too";
    // A file written into the folder shows whether the second ensure() leaves the existing
    // contents alone.
    std::ofstream(folder / "kept") << "x";
    EXPECT_EQ(TtsCacheDirectory::ensure(), folder);
    EXPECT_TRUE(std::filesystem::exists(folder / "kept")) << "an existing folder is left as it is";

    // A file in the way is returned unchecked; a folder that cannot be created is an error.
    foundation::environment::ScopedOverride other("XDG_CACHE_HOME", (temp.path() / "file-cache").string());
    std::filesystem::create_directories(temp.path() / "file-cache");
    // A regular file now stands at the cache path; ensure() returns that path without checking its
    // type.
    std::ofstream(temp.path() / "file-cache" / "solvane") << "not a folder";
    EXPECT_EQ(TtsCacheDirectory::ensure(), temp.path() / "file-cache" / "solvane");
    // Making a folder below a regular file is impossible, so ensure() fails with the filesystem
    // error.
    foundation::environment::ScopedOverride blocked(
        "XDG_CACHE_HOME", (temp.path() / "file-cache" / "solvane" / "below").string());
    EXPECT_THROW(TtsCacheDirectory::ensure(), std::filesystem::filesystem_error);
}
