// Streaming events over chunk sequences, with a model that echoes each chunk's first sample as its speech
// probability, so a chunk filled with p scores exactly p.
#include "Solvane/VAD/VadManager.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/VadToneModel.hpp"

#include <gtest/gtest.h>

namespace solvane {
namespace {

using Kind = VadStreamEvent::Kind;
using ondrel::test::VadToneVariant;

// Member order matters here: tmp is declared before vad, so the temporary directory already exists
// when vad's initializer calls model(), which writes into it.
class VadStreamingTest : public ::testing::Test {
  protected:
    // The folder is named after the variant's number, so several variants loaded in one test get
    // separate folders.
    std::shared_ptr<coreml::MLModel> model(VadToneVariant variant) {
        return coreml::MLModel::load(ondrel::test::writeVadToneModelAt(
            tmp.path() / ("v" + std::to_string(static_cast<int>(variant)) + ".mlmodelc"), variant));
    }
    // With the echo model, a chunk filled with p scores exactly p. The default length is one full
    // 4,096-sample chunk.
    static std::vector<float> chunk(float p, std::size_t length = 4096) {
        return std::vector<float>(length, p);
    }

    foundation::ScopedTemporaryDirectory tmp;
    VadManager vad{{}, model(VadToneVariant::echo)};
};

struct Expected {
    Kind kind;
    std::int64_t sample;
};

TEST_F(VadStreamingTest, EventsOfChunkSequences) {
    // Sets the exit at 0.5 and the entry at 0.5 + 0.15 = 0.65.
    const VadSegmentationConfig negative(0.15, 0.75, 14, 0.1, 0.3f, 0.5f);
    struct Case {
        const char* what;
        std::vector<float> probabilities;
        std::vector<std::optional<Expected>> events;
        VadSegmentationConfig config = VadSegmentationConfig::defaultConfig();
    };
    const std::nullopt_t none = std::nullopt;
    // Under defaults, speech starts at 0.85, silence is below 0.70, padding is 1,600 samples and
    // minSilence is 12,000 samples. A start at chunk 2 is reported at 8,192 − 1,600 = 6,592. An
    // end is decided on the chunk by which 12,288 silent samples have passed, and is reported
    // 1,600 samples after the last speech chunk, so speech ending at 8,192 gives 9,792. The 0.85
    // in the third case reaches the entry, but since speech is already under way it gives no
    // event.
    const Case cases[] = {
        {"the very first chunk starts at 0", {0.9f}, {Expected{Kind::speechStart, 0}}},
        {"a start at chunk k is padded back",
         {0.1f, 0.1f, 0.9f},
         {none, none, Expected{Kind::speechStart, 6592}}},
        {"never two starts in a row", {0.9f, 0.9f, 0.85f}, {Expected{Kind::speechStart, 0}, none, none}},
        {"the end comes on the third chunk after the first silent one",
         {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f},
         {Expected{Kind::speechStart, 0}, none, none, none, none,
          Expected{Kind::speechEnd, 2 * 4096 + 1600}}},
        {"between the thresholds neither ends nor resets a silence",
         {0.9f, 0.1f, 0.8f, 0.1f, 0.1f},
         {Expected{Kind::speechStart, 0}, none, none, none, Expected{Kind::speechEnd, 4096 + 1600}}},
        {"a loud chunk resets it",
         {0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f},
         {Expected{Kind::speechStart, 0}, none, none, none, none, none,
          Expected{Kind::speechEnd, 3 * 4096 + 1600}}},
        {"silence while idle does nothing", {0.1f, 0.8f, 0.1f}, {none, none, none}},
        {"default entry 0.85 ignores 0.66", {0.66f}, {none}},
        {"a negative threshold of 0.5 puts the entry at 0.65",
         {0.66f, 0.6f, 0.49f, 0.4f, 0.4f, 0.4f},
         {Expected{Kind::speechStart, 0}, none, none, none, none, Expected{Kind::speechEnd, 2 * 4096 + 1600}},
         negative},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh state, so no case inherits another's speech or sample
        // count.
        VadStreamState state = vad.makeStreamState();
        for (std::size_t i = 0; i < c.probabilities.size(); ++i) {
            const VadStreamResult result =
                vad.processStreamingChunk(chunk(c.probabilities[i]), state, c.config);
            EXPECT_EQ(result.probability, c.probabilities[i]);
            ASSERT_EQ(result.event.has_value(), c.events[i].has_value()) << "chunk " << i;
            if (result.event) {
                EXPECT_EQ(result.event->kind, c.events[i]->kind) << "chunk " << i;
                EXPECT_EQ(result.event->sampleIndex, c.events[i]->sample) << "chunk " << i;
                // Times are absent unless asked for, as the next test does.
                EXPECT_FALSE(result.event->time);
            }
            // The sample count grows by each chunk's length, and the echo model's hidden state
            // counts the calls.
            EXPECT_EQ(result.state.processedSamples, static_cast<std::int64_t>(i + 1) * 4096);
            EXPECT_EQ(result.state.modelState.hiddenState.front(), static_cast<float>(i + 1));
            state = result.state;
        }
    }
}

TEST_F(VadStreamingTest, TimesAreRoundedToTheAskedDigits) {
    const VadStreamState afterOne = vad.processStreamingChunk(chunk(0.1f), vad.makeStreamState()).state;
    const auto& config = VadSegmentationConfig::defaultConfig();
    // Both calls start from afterOne, so each sees chunk 1 as the first loud chunk. Chaining the
    // calls would leave the second already in speech, with no event. 4,096 − 1,600 = 2,496 samples
    // is 0.156 s, which two digits show as 0.16.
    const auto two = vad.processStreamingChunk(chunk(0.9f), afterOne, config, true, 2).event;
    const auto three = vad.processStreamingChunk(chunk(0.9f), afterOne, config, true, 3).event;
    ASSERT_TRUE(two && three);
    EXPECT_EQ(two->sampleIndex, 2496);
    EXPECT_EQ(two->time, 0.16);
    EXPECT_EQ(three->time, 0.156);
}

TEST_F(VadStreamingTest, ShortChunksAdvanceByTheirOwnLength) {
    // A 1,000-sample chunk advances the count by 1,000, not 4,096. Speech on the very first chunk
    // starts at sample 0, since padding cannot reach before the audio.
    VadStreamResult r = vad.processStreamingChunk(chunk(0.9f, 1000), vad.makeStreamState());
    EXPECT_EQ(r.state.processedSamples, 1000);
    EXPECT_EQ(r.event, (VadStreamEvent{Kind::speechStart, 0, std::nullopt}));
    // Padded to 4,096 with its last sample: the next context is the chunk's own value.
    EXPECT_EQ(r.state.modelState.context, std::vector<float>(64, 0.9f));
    r = vad.processStreamingChunk(chunk(0.1f, 500), r.state);
    EXPECT_EQ(r.state.processedSamples, 1500);
    // tempEndSample records the count after the first silent chunk, here 1,000 + 500.
    EXPECT_EQ(r.state.tempEndSample, 1500);
}

TEST_F(VadStreamingTest, AFailingChunkLeavesTheCallersStateUsable) {
    // This second manager's model lacks the probability output, so every chunk it processes
    // throws.
    VadManager broken({}, model(VadToneVariant::missingProbability));
    const VadStreamState inSpeech = vad.processStreamingChunk(chunk(0.9f), vad.makeStreamState()).state;
    VadStreamState silent = vad.processStreamingChunk(chunk(0.1f), inSpeech).state;
    EXPECT_THROW(broken.processStreamingChunk(chunk(0.1f), silent), VadError);
    // The same state goes on where it was: two more silent chunks end the region.
    for (int i = 0; i < 2; ++i)
        silent = vad.processStreamingChunk(chunk(0.1f), silent).state;
    // The end comes on the third call after the first silent chunk, the same as with no failing
    // call in between. This shows the failing call left silent unchanged.
    const auto last = vad.processStreamingChunk(chunk(0.1f), silent);
    EXPECT_EQ(last.event, (VadStreamEvent{Kind::speechEnd, 4096 + 1600, std::nullopt}));
}

} // namespace
} // namespace solvane
