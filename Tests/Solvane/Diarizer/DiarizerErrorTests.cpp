/*
 * Checks that each DiarizerError factory yields a fixed description through what(), that
 * processingFailed puts "Processing failed: " before its message even when the message is empty,
 * and that the error still reports its kind and the bare message on their own.
 */
#include "Solvane/Diarizer/Core/DiarizerError.hpp"

#include <gtest/gtest.h>

using solvane::DiarizerError;

TEST(DiarizerError, Descriptions) {
    const std::pair<DiarizerError, const char*> cases[] = {
        {DiarizerError::notInitialized(), "Diarization system not initialized. Call initialize() first."},
        {DiarizerError::modelDownloadFailed(), "Failed to download required models."},
        {DiarizerError::modelCompilationFailed(), "Failed to compile CoreML models."},
        {DiarizerError::embeddingExtractionFailed(), "Failed to extract speaker embedding from audio."},
        {DiarizerError::invalidAudioData(), "Invalid audio data provided."},
        {DiarizerError::memoryAllocationFailed(), "Failed to allocate ANE-aligned memory."},
        {DiarizerError::invalidArrayBounds(), "Array bounds exceeded for zero-copy view."},
        {DiarizerError::processingFailed(""), "Processing failed: "},
        {DiarizerError::processingFailed("Missing segments output"), "Processing failed: Missing segments output"},
    };
    for (const auto& [error, description] : cases) EXPECT_STREQ(error.what(), description);
    // kind() and message() give the factory's kind and the text without the prefix.
    EXPECT_EQ(DiarizerError::processingFailed("m").kind(), DiarizerError::Kind::processingFailed);
    EXPECT_EQ(DiarizerError::processingFailed("m").message(), "m");
}
