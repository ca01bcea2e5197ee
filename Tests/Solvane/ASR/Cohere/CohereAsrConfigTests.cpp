// The Cohere model's languages and its audio geometry.
#include "Solvane/ASR/Cohere/CohereAsrConfig.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace solvane::CohereAsrConfig;

// Each row ties a Language to its code, English name and token id. The rows are in the order of
// allLanguages, which is compared index by index.
TEST(CohereAsrConfig, LanguagesHaveTheirCodesNamesTokensAndPrompts) {
    struct Row {
        Language language;
        const char* raw;
        const char* name;
        int token;
    };
    const Row rows[] = {
        {Language::english, "en", "English", 62},
        {Language::french, "fr", "French", 69},
        {Language::german, "de", "German", 76},
        {Language::spanish, "es", "Spanish", 169},
        {Language::italian, "it", "Italian", 97},
        {Language::portuguese, "pt", "Portuguese", 149},
        {Language::dutch, "nl", "Dutch", 60},
        {Language::polish, "pl", "Polish", 148},
        {Language::greek, "el", "Greek", 77},
        {Language::arabic, "ar", "Arabic", 28},
        {Language::japanese, "ja", "Japanese", 98},
        {Language::chinese, "zh", "Chinese", 50},
        {Language::vietnamese, "vi", "Vietnamese", 194},
        {Language::korean, "ko", "Korean", 110},
    };
    // Checked first so that no language is missing or extra before the pairwise comparison.
    ASSERT_EQ(allLanguages.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(allLanguages[i], row.language);
        EXPECT_EQ(rawValue(row.language), row.raw);
        EXPECT_EQ(languageFromRawValue(row.raw), row.language);
        EXPECT_EQ(englishName(row.language), row.name);
        EXPECT_EQ(tokenId(row.language), row.token);
        // The prompt is a fixed ten-id sequence with the language's token in the fifth and sixth
        // places, e.g. 110 twice for Korean.
        EXPECT_EQ(promptSequence(row.language),
                  (std::vector<int>{13764, 7, 4, 16, row.token, row.token, 5, 9, 11, 13}));
    }
    // Lookup is exact: uppercase, the full name, empty, a trailing space and a three-letter code
    // all fail.
    for (const char* raw : {"EN", "english", "", "en ", "kor"})
        EXPECT_FALSE(languageFromRawValue(raw)) << raw;
}

// The constants must agree with each other. A hop plus its overlap spans one full window, and the
// sample limit is window seconds times the sample rate. The mel front end and the model share the
// bin count, and heads times head width give the decoder hidden size.
TEST(CohereAsrConfig, WindowsTileTheAudio) {
    EXPECT_EQ(chunkHopSeconds + chunkOverlapSeconds, maxAudioSeconds);
    EXPECT_EQ(static_cast<float>(maxSamples), maxAudioSeconds * sampleRate);
    EXPECT_EQ(MelSpec::nMels, numMelBins);
    EXPECT_EQ(numDecoderHeads * headDim, decoderHiddenSize);
}

} // namespace
