// The synthesis chain through the model runtime on the toy repository: the audio shows the alignment, the
// one-frame shift, the seeded noise and the style blend.
#include "Solvane/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Support/StyleTts2ToyBundle.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Repo.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using ondrel::test::StyleTts2ToyVariant;

struct ToyChain {
    foundation::ScopedTemporaryDirectory tmp{"styletts2-chain"};
    std::shared_ptr<StyleTTS2ModelStore> store;
    StyleTTS2Synthesizer synthesizer;

    explicit ToyChain(StyleTts2ToyVariant variant = StyleTts2ToyVariant::standard)
        : store(std::make_shared<StyleTTS2ModelStore>(tmp.path(), coreml::MLComputeUnits::cpuOnly)),
          synthesizer(store) {
        ondrel::test::writeStyleTts2ToyRepository(tmp.path() / folderName(Repo::styletts2), variant);
        store->loadIfNeeded();
    }
};

// A mel of `frames` frames whose mean is `mean`.
std::vector<float> melOf(int frames, float mean) {
    return std::vector<float>(80 * frames, mean);
}

std::vector<std::int32_t> tokens(int count) {
    std::vector<std::int32_t> ids(count);
    for (int i = 0; i < count; ++i)
        ids[i] = (i * 7 + 3) % 177;
    return ids;
}

// What the toy audio holds: frame f carries the token aligned to frame f - 1 (frame 0 its own) plus `offset`.
std::vector<float> expectedAudio(const std::vector<std::int32_t>& ids, float offset) {
    std::vector<float> perFrame;
    for (std::int32_t id : ids)
        perFrame.insert(perFrame.end(), ondrel::test::styleTts2ToyFrames(id), float(id));
    std::vector<float> audio;
    for (std::size_t f = 0; f < perFrame.size(); ++f)
        audio.insert(audio.end(), 300, perFrame[f == 0 ? 0 : f - 1] + offset);
    audio.resize(audio.size() - 50);
    return audio;
}

// ref128[0] + s128[0] with the toy sampler (noise + reference style) and a reference style of `mean`.
float styleOffset(std::uint64_t seed, float mean, float alpha, float beta) {
    StyleTTS2NoiseSource noise(seed);
    const auto draws = noise.nextGaussianArray(256);
    const float sPred0 = draws[0] + mean, sPred128 = draws[128] + mean;
    return (alpha * sPred0 + (1 - alpha) * mean) + (beta * sPred128 + (1 - beta) * mean);
}

void expectAudio(const std::vector<float>& audio, const std::vector<float>& expected,
                 const std::string& label) {
    ASSERT_EQ(audio.size(), expected.size()) << label;
    for (std::size_t i = 0; i < audio.size(); ++i)
        ASSERT_NEAR(audio[i], expected[i], 1e-3) << label << " sample " << i;
}

TEST(StyleTts2Synthesizer, AlignsShiftsAndBlendsAcrossTheBuckets) {
    ToyChain chain;
    const auto mel = melOf(7, 0.25f);
    // 40 and 57 run the 57-token BERT and sampler (fixed 57-long inputs); 58 and 256 the buckets.
    for (int n : {1, 40, 57, 58, 256}) {
        const auto ids = tokens(n);
        const auto audio = chain.synthesizer.synthesize(ids, mel, 7, 0.3f, 0.7f, 42);
        expectAudio(audio, expectedAudio(ids, styleOffset(42, 0.25f, 0.3f, 0.7f)), "N=" + std::to_string(n));
    }
    // alpha = beta = 0 takes the reference style alone, 1 the predicted one alone.
    const auto ids = tokens(5);
    for (float weight : {0.0f, 1.0f}) {
        expectAudio(chain.synthesizer.synthesize(ids, mel, 7, weight, weight, 9),
                    expectedAudio(ids, styleOffset(9, 0.25f, weight, weight)),
                    "weight " + std::to_string(weight));
    }
    EXPECT_EQ(chain.synthesizer.synthesize(ids, mel, 7, 0.3f, 0.7f, 0),
              chain.synthesizer.synthesize(ids, mel, 7, 0.3f, 0.7f, 0xDEADBEEFCAFEBABEull));
    EXPECT_NE(chain.synthesizer.synthesize(ids, mel, 7, 0.3f, 0.7f, 0),
              chain.synthesizer.synthesize(ids, mel, 7, 0.3f, 0.7f, 1));
}

TEST(StyleTts2Synthesizer, RefusesWhatTheChainCannotRun) {
    // An unloaded store: any model request would fail with notInitialized, so these fail before one runs.
    const foundation::ScopedTemporaryDirectory tmp{"styletts2-unloaded"};
    const StyleTTS2Synthesizer bare(
        std::make_shared<StyleTTS2ModelStore>(tmp.path(), coreml::MLComputeUnits::cpuOnly));
    const auto mel = melOf(2, 0.0f);
    try {
        bare.synthesize(tokens(257), mel, 2, 0.3f, 0.7f, 1);
        FAIL() << "257 tokens ran";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::noBucketAvailable);
        EXPECT_STREQ(error.what(), "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
    }
    try {
        bare.synthesize({}, mel, 2, 0.3f, 0.7f, 1);
        FAIL() << "no tokens ran";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::inferenceFailed);
        EXPECT_EQ(error.text(), "text_encoder");
    }
    try {
        bare.synthesize(tokens(3), std::vector<float>(79, 0.0f), 1, 0.3f, 0.7f, 1);
        FAIL() << "a short mel ran";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::invalidTensorShape);
        EXPECT_EQ(error.text(), "ref_encoder");
    }
}

TEST(StyleTts2Synthesizer, WrongModelOutputs) {
    struct Row {
        StyleTts2ToyVariant variant;
        int tokenCount;
        const char* message;
    };
    const Row rows[] = {
        {StyleTts2ToyVariant::bertOneOutput, 10,
         "StyleTTS2 bert inference failed: expected 2 outputs, got 1"},
        {StyleTts2ToyVariant::bucketBertWrongStates, 58,
         "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 64], got [1, 512, 57]"},
        {StyleTts2ToyVariant::f0TwoOutputs, 10,
         "StyleTTS2 fused_f0n_har_source inference failed: expected 3 outputs, got 2"},
    };
    for (const Row& row : rows) {
        ToyChain chain(row.variant);
        try {
            chain.synthesizer.synthesize(tokens(row.tokenCount), melOf(3, 0.0f), 3, 0.3f, 0.7f, 1);
            ADD_FAILURE() << row.message;
        } catch (const StyleTTS2Error& error) {
            EXPECT_STREQ(error.what(), row.message);
        }
    }
    // A decoder that gives no more than the trimmed tail gives no audio.
    ToyChain shortAudio(StyleTts2ToyVariant::shortAudio);
    EXPECT_TRUE(shortAudio.synthesizer.synthesize(tokens(4), melOf(3, 0.0f), 3, 0.3f, 0.7f, 1).empty());
}

} // namespace
} // namespace solvane
