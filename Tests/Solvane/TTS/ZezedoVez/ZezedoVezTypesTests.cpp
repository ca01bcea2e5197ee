// The Kokoro variants, stages, constants and error texts.
#include "Solvane/Repo.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezStage.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezVariant.hpp"

#include <gtest/gtest.h>

namespace solvane {
namespace {

// Each row is checked at index i of allZezedoVezVariants, so the table also fixes the order:
// english, mandarin, japanese. Only english keeps its voices outside a subfolder.
TEST(ZezedoVezTypes, VariantsAndStages) {
    struct Row {
        ZezedoVezVariant variant;
        const char* raw;
        Repo repo;
        const char* voice;
        bool voicesSubdir;
    };
    const Row rows[] = {
        {ZezedoVezVariant::english, "english", Repo::zezedoVez, "af_heart", false},
        {ZezedoVezVariant::mandarin, "mandarin", Repo::zezedoVezZh, "zf_001", true},
        {ZezedoVezVariant::japanese, "japanese", Repo::zezedoVezJa, "jf_alpha", true},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(allZezedoVezVariants[i], row.variant);
        EXPECT_EQ(rawValue(row.variant), row.raw);
        EXPECT_EQ(ZezedoVezVariantFromRawValue(row.raw), row.variant);
        EXPECT_EQ(repo(row.variant), row.repo);
        EXPECT_EQ(defaultVoice(row.variant), row.voice);
        EXPECT_EQ(useVoicesSubdir(row.variant), row.voicesSubdir);
    }
    // The raw-value lookup is exact: a different case, a short code or an empty string gives no
    // variant.
    for (const char* other : {"English", "zh", ""})
        EXPECT_EQ(ZezedoVezVariantFromRawValue(other), std::nullopt);

    // Listed in allZezedoVezStages order, the chain's order; the noise stage's bundle name carries
    // a _v2 suffix.
    const std::pair<const char*, const char*> stages[] = {
        {"albert", "KokoroAlbert.mlmodelc"},       {"postAlbert", "KokoroPostAlbert.mlmodelc"},
        {"alignment", "KokoroAlignment.mlmodelc"}, {"prosody", "KokoroProsody.mlmodelc"},
        {"noise", "KokoroNoise_v2.mlmodelc"},      {"vocoder", "KokoroVocoder.mlmodelc"},
        {"tail", "KokoroTail.mlmodelc"},
    };
    for (std::size_t i = 0; i < std::size(stages); ++i) {
        EXPECT_EQ(rawValue(allZezedoVezStages[i]), stages[i].first);
        EXPECT_EQ(bundleName(allZezedoVezStages[i]), stages[i].second);
        EXPECT_EQ(ZezedoVezStageFromRawValue(stages[i].first), allZezedoVezStages[i]);
    }
    EXPECT_EQ(ZezedoVezStageFromRawValue("Albert"), std::nullopt);
}

TEST(ZezedoVezTypes, MandarinAssetsLieInTheMandarinRepository) {
    namespace K = ZezedoVezConstants;
    // The g2p and g2pw assets are read from the Mandarin repository, in folders below that
    // repository's sub-path.
    EXPECT_EQ(K::g2pRemoteRepo, remotePath(Repo::zezedoVezZh));
    EXPECT_EQ(K::g2pRemoteSubdir, *subPath(Repo::zezedoVezZh) + "/assets");
    EXPECT_EQ(K::g2pwRemoteSubdir, *subPath(Repo::zezedoVezZh) + "/g2pw");
    // The two extra tokens are the boundary ids that encode adds around the phonemes; the
    // vocabulary test turns 510 characters into 512 ids.
    EXPECT_EQ(K::maxInputTokens, K::maxPhonemeLength + 2);
}

TEST(ZezedoVezTypes, ErrorTexts) {
    // Each factory's what() text, including the counts, cap, stage names and shapes it formats.
    const std::pair<ZezedoVezError, std::string> cases[] = {
        {ZezedoVezError::modelNotLoaded("KokoroAlbert.mlmodelc"),
         "ZezedoVez model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first."},
        {ZezedoVezError::downloadFailed("Invalid voice name: !!!"),
         "ZezedoVez download failed: Invalid voice name: !!!"},
        {ZezedoVezError::vocabMissing("/m/vocab.json"), "ZezedoVez vocab.json not found at /m/vocab.json."},
        {ZezedoVezError::vocabParseFailed("/m/vocab.json", "expected top-level JSON object"),
         "ZezedoVez vocab.json at /m/vocab.json is malformed: expected top-level JSON object"},
        {ZezedoVezError::voicePackMissing("/m/x.bin"), "ZezedoVez voice pack not found at /m/x.bin."},
        {ZezedoVezError::invalidVoicePack("bad"), "ZezedoVez voice pack is invalid: bad"},
        {ZezedoVezError::phonemeSequenceTooLong(600),
         "ZezedoVez phoneme sequence has 600 characters (max 510)."},
        {ZezedoVezError::inputProcessingFailed("empty"), "ZezedoVez input processing failed: empty"},
        {ZezedoVezError::acousticFramesExceedCap(2345, 2000),
         "ZezedoVez PostAlbert produced T_a=2345 frames > MAX_FRAMES=2000. Chunk the input."},
        {ZezedoVezError::predictionFailed("postAlbert", "out of memory"),
         "ZezedoVez stage 'postAlbert' failed: out of memory"},
        {ZezedoVezError::unexpectedOutputShape("tail", "[1, 2]", "[1, 3]"),
         "ZezedoVez stage 'tail' returned unexpected shape (expected [1, 2], got [1, 3])."},
        {ZezedoVezError::audioConversionFailed("no header"), "ZezedoVez audio conversion failed: no header"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.what(), text);

    // Besides the text, the error keeps its parts: the stage in text(), the reason in
    // underlying(), the number in count(), and the path in url().
    const auto failed = ZezedoVezError::predictionFailed("postAlbert", "out of memory");
    EXPECT_EQ(failed.kind(), ZezedoVezError::Kind::predictionFailed);
    EXPECT_EQ(failed.text(), "postAlbert");
    EXPECT_EQ(failed.underlying(), "out of memory");
    EXPECT_EQ(ZezedoVezError::phonemeSequenceTooLong(600).count(), 600);
    EXPECT_EQ(ZezedoVezError::vocabMissing("/m/vocab.json").url(), "/m/vocab.json");
}

} // namespace
} // namespace solvane
