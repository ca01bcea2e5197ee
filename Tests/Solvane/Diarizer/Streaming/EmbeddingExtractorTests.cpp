// Masked speaker embeddings: the tone model through the runtime, and the exact inputs and calls through a
// recording extractor (audio and masks repeated to fill the model's input, the activity threshold, order).
#include "Solvane/Diarizer/Extraction/EmbeddingExtractor.hpp"

#include "Solvane/Diarizer/Streaming/StreamingFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace solvane {
namespace {

using namespace ondrel::test;
using namespace ondrel::test::streaming;

std::vector<float> maskOver(std::int64_t from, std::int64_t to) {
    std::vector<float> mask(589, 0.0f);
    std::fill(mask.begin() + from, mask.begin() + to, 1.0f);
    return mask;
}

TEST(EmbeddingExtractor, AMaskOverOneTonesFramesGivesThatTonesDirection) {
    ModelFolder models;
    EmbeddingExtractor extractor(models.toneEmbedding());
    // Tone 1 over the first half, tone 2 over the second.
    std::vector<float> audio(160000, 0.0f);
    addTone(audio, 0, 0.0, 5.0);
    addTone(audio, 1, 5.0, 10.0);
    const std::vector<std::vector<float>> masks = {maskOver(20, 250), maskOver(320, 580)};

    const auto embeddings = extractor.getEmbeddings(audio, masks, 10.0f);
    ASSERT_EQ(embeddings.size(), 2u);
    for (std::size_t m = 0; m < 2; ++m) {
        ASSERT_EQ(embeddings[m].size(), 256u);
        EXPECT_GT(cosine(embeddings[m], diarizerToneDirection(static_cast<int>(m))), 0.99);
        EXPECT_LT(std::fabs(cosine(embeddings[m], diarizerToneDirection(2))), 0.01);
        const std::vector<double> expected = diarizerToneEmbedding(audio, masks[m]);
        for (std::size_t d = 0; d < 256; ++d)
            ASSERT_NEAR(embeddings[m][d], expected[d], 1e-3) << "mask " << m << " value " << d;
    }
}

TEST(EmbeddingExtractor, ShortAudioAndItsMaskAreRepeatedToFillTheInput) {
    ModelFolder models;
    RecordingExtractor extractor(models.toneEmbedding());
    std::vector<float> ramp(200000);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i + 1) * 1e-6f;
    std::vector<float> mask(589);
    for (std::size_t f = 0; f < mask.size(); ++f)
        mask[f] = static_cast<float>(f % 7) / 6.0f;

    // 4 s: 64,000 samples repeated; usedFrames = (589 x 64,000 + 80,000) / 160,000 = 236.
    extractor.getEmbeddings(std::span(ramp).first(64000), {mask}, 1.0f);
    ASSERT_EQ(extractor.calls.size(), 1u);
    const auto& shortCall = extractor.calls[0];
    ASSERT_EQ(shortCall.waveform.size(), 480000u);
    for (std::size_t i = 0; i < 160000; ++i)
        ASSERT_EQ(shortCall.waveform[i], ramp[i % 64000]) << i;
    EXPECT_TRUE(std::all_of(shortCall.waveform.begin() + 160000, shortCall.waveform.end(),
                            [](float v) { return v == 0.0f; }));
    for (std::size_t f = 0; f < 589; ++f)
        ASSERT_EQ(shortCall.mask[f], mask[f % 236]) << f;

    // Exactly 160,000 samples: nothing repeated; longer audio runs on into row 1.
    for (const std::size_t length : {std::size_t{160000}, std::size_t{200000}}) {
        extractor.calls.clear();
        extractor.getEmbeddings(std::span(ramp).first(length), {mask}, 1.0f);
        ASSERT_EQ(extractor.calls.size(), 1u);
        const auto& call = extractor.calls[0];
        EXPECT_TRUE(std::equal(ramp.begin(), ramp.begin() + static_cast<std::ptrdiff_t>(length),
                               call.waveform.begin()));
        EXPECT_TRUE(std::all_of(call.waveform.begin() + static_cast<std::ptrdiff_t>(length),
                                call.waveform.end(), [](float v) { return v == 0.0f; }));
        EXPECT_EQ(call.mask, mask);
    }
}

TEST(EmbeddingExtractor, ThresholdMaskOrderAndMissingTails) {
    ModelFolder models;
    RecordingExtractor extractor(models.toneEmbedding());
    const std::vector<float> audio = toneAudio(10.0, 0);
    const std::vector<float> ten = maskOver(100, 110); // sums to exactly 10

    EXPECT_TRUE(extractor.getEmbeddings(audio, {}, 10.0f).empty());
    EXPECT_TRUE(extractor.calls.empty());

    // Activity equal to the threshold is embedded; just below it gives zeros without a model call.
    EXPECT_GT(cosine(extractor.getEmbeddings(audio, {ten}, 10.0f)[0], diarizerToneDirection(0)), 0.99);
    EXPECT_EQ(extractor.calls.size(), 1u);
    EXPECT_EQ(extractor.getEmbeddings(audio, {ten}, std::nextafter(10.0f, 11.0f))[0],
              std::vector<float>(256, 0.0f));
    EXPECT_EQ(extractor.calls.size(), 1u);

    // Three masks, three embeddings in mask order; the middle one below the threshold. The last mask is
    // shorter than the first: its missing tail counts as zeros.
    extractor.calls.clear();
    const std::vector<float> shortMask(300, 1.0f);
    const auto three = extractor.getEmbeddings(audio, {maskOver(0, 589), maskOver(0, 3), shortMask}, 10.0f);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_GT(cosine(three[0], diarizerToneDirection(0)), 0.99);
    EXPECT_EQ(three[1], std::vector<float>(256, 0.0f));
    EXPECT_GT(cosine(three[2], diarizerToneDirection(0)), 0.99);
    ASSERT_EQ(extractor.calls.size(), 2u);
    EXPECT_EQ(extractor.calls[1].mask, maskOver(0, 300));
}

} // namespace
} // namespace solvane
