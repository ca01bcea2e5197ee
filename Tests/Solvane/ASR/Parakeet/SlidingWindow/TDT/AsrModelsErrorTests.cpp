/*
 * Checks that each AsrModelsError factory turns its arguments into a fixed what() text, then that
 * a modelNotFound error keeps its kind, model name and path apart for callers to read.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"

#include <gtest/gtest.h>

using solvane::AsrModelsError;

TEST(AsrModelsError, DescriptionsAndPayloads) {
    const std::pair<AsrModelsError, const char*> cases[] = {
        {AsrModelsError::modelNotFound("vocab.json", "/m/parakeet/vocab.json"),
         "ASR model 'vocab.json' not found at: /m/parakeet/vocab.json"},
        {AsrModelsError::downloadFailed("offline"), "Failed to download ASR models: offline"},
        {AsrModelsError::loadingFailed("Failed to load decoder model"),
         "Failed to load ASR models: Failed to load decoder model"},
        {AsrModelsError::modelCompilationFailed("Encoder"),
         "Failed to compile ASR models: Encoder. Try deleting the models and re-downloading."},
    };
    for (const auto& [error, description] : cases)
        EXPECT_STREQ(error.what(), description);

    // The model name goes to message() and the path to location(), while the combined sentence
    // exists only in what(); description() is expected to give the same prefixed text that what()
    // gives in the table above.
    const auto missing = AsrModelsError::modelNotFound("MelSpectrogram", "/m/x/MelSpectrogram.mlmodelc");
    EXPECT_EQ(missing.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_EQ(missing.message(), "MelSpectrogram");
    EXPECT_EQ(missing.location(), "/m/x/MelSpectrogram.mlmodelc");
    EXPECT_EQ(AsrModelsError::loadingFailed("m").kind(), AsrModelsError::Kind::loadingFailed);
    EXPECT_EQ(AsrModelsError::loadingFailed("m").description(), "Failed to load ASR models: m");
}
