/*
 * Checks the PocketTTS enums and error type against tables. It covers each language's raw string,
 * transformer layer count and repository subfolder, and the order of allPocketTtsLanguages. It
 * checks that raw strings for languages and model placements parse only on an exact match. It also
 * checks the wording of each error kind's description, with its payload inserted unchanged.
 */
#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsModelPlacement.hpp"

#include <gtest/gtest.h>

using namespace solvane;

TEST(PocketTtsLanguage, RawValuesLayersAndFolders) {
    // One row per language, in the order of allPocketTtsLanguages; the 24L variants expect 24
    // layers, the others 6.
    struct Row {
        PocketTtsLanguage language;
        const char* raw;
        int layers;
    } rows[] = {
        {PocketTtsLanguage::english, "english", 6},
        {PocketTtsLanguage::french24L, "french_24l", 24},
        {PocketTtsLanguage::german, "german", 6},
        {PocketTtsLanguage::german24L, "german_24l", 24},
        {PocketTtsLanguage::italian, "italian", 6},
        {PocketTtsLanguage::italian24L, "italian_24l", 24},
        {PocketTtsLanguage::portuguese, "portuguese", 6},
        {PocketTtsLanguage::portuguese24L, "portuguese_24l", 24},
        {PocketTtsLanguage::spanish, "spanish", 6},
        {PocketTtsLanguage::spanish24L, "spanish_24l", 24},
    };
    // ASSERT rather than EXPECT: if the counts differ, the index loop below would read past the
    // shorter list.
    ASSERT_EQ(std::size(rows), allPocketTtsLanguages.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(allPocketTtsLanguages[i], row.language) << row.raw; // declaration order
        EXPECT_EQ(rawValue(row.language), row.raw);
        EXPECT_EQ(PocketTtsLanguageFromRawValue(row.raw), row.language);
        EXPECT_EQ(transformerLayers(row.language), row.layers) << row.raw;
        // The subdirectory joins the version folder and the raw value with a slash; for example,
        // german24L lives under pocketTtsRepoVersionFolder + "/german_24l".
        EXPECT_EQ(repoSubdirectory(row.language), std::string(pocketTtsRepoVersionFolder) + "/" + row.raw);
    }
    // Parsing is exact: a change of case, a name with no plain variant such as "french", a
    // trailing blank and the empty string all give nullopt.
    for (const char* raw : {"English", "french", "FRENCH_24L", "french_24L", "english ", ""})
        EXPECT_EQ(PocketTtsLanguageFromRawValue(raw), std::nullopt) << raw;
}

TEST(PocketTtsModelPlacement, RawValues) {
    EXPECT_EQ(PocketTtsModelPlacementFromRawValue("ane-state"), PocketTtsModelPlacement::aneState);
    EXPECT_EQ(PocketTtsModelPlacementFromRawValue("gpu"), PocketTtsModelPlacement::gpu);
    // The raw value uses a hyphen, so the underscore spelling and the upper-case abbreviation are
    // refused.
    EXPECT_EQ(PocketTtsModelPlacementFromRawValue("ane_state"), std::nullopt);
    EXPECT_EQ(PocketTtsModelPlacementFromRawValue("ANE"), std::nullopt);
}

TEST(PocketTTSError, DescriptionsInsertThePayloadWhole) {
    EXPECT_STREQ(PocketTTSError::downloadFailed("HTTP 404").what(), "Download failed: HTTP 404");
    EXPECT_STREQ(PocketTTSError::corruptedModel("flowlm_step").what(), "Model flowlm_step is corrupted");
    EXPECT_STREQ(PocketTTSError::modelNotFound("PocketTTS constants not loaded").what(),
                 "Model PocketTTS constants not loaded not found");
    EXPECT_STREQ(PocketTTSError::processingFailed("no voice").what(), "Processing failed: no voice");
    const auto error = PocketTTSError::modelNotFound("mimi");
    EXPECT_EQ(error.errorDescription(), "Model mimi not found");
    EXPECT_EQ(error.kind(), PocketTTSError::Kind::modelNotFound);
    EXPECT_EQ(error.payload(), "mimi");
    // These are compile-time checks of two tuning constants: changing either one breaks the build
    // rather than a test run.
    static_assert(PocketTtsConstants::shortTextWordThreshold == 5 && PocketTtsConstants::eosThreshold == -4.0f);
}
