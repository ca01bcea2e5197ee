// PocketTTS synthesis through the real runtime on the toy pack: the stop rule in frame counts, seeds, the
// frame stream (order, indices, cancellation, errors), the store binding, token clamping and the filters.
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "ScriptedPocketTtsModel.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/TextChunking.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Solvane/TTS/Shared/AudioPostProcessor.hpp"
#include "Support/LogCapture.hpp"
#include "Support/PocketTtsFixtures.hpp"
#include "Support/PocketTtsPack.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace solvane;
using namespace solvane::PocketTtsSynthesizer;
using namespace ondrel::test;
namespace fs = std::filesystem;
using Placement = PocketTtsModelPlacement;

namespace {

// A real model that counts its predictions and may fail at one of them.
class CountingModel final : public PocketTtsModel {
  public:
    explicit CountingModel(std::shared_ptr<PocketTtsModel> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& inputs) const override {
        const int call = calls.fetch_add(1);
        if (call == failAt) throw PocketTTSError::processingFailed("scripted failure");
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        return inner_->prediction(inputs);
    }
    const coreml::MLModelDescription& modelDescription() const override { return inner_->modelDescription(); }

    mutable std::atomic<int> calls{0};
    int failAt = -1;
    std::chrono::microseconds pause{0}; // each call takes at least this long

  private:
    std::shared_ptr<PocketTtsModel> inner_;
};

struct Pack {
    foundation::ScopedTemporaryDirectory dir;
    std::map<std::string, std::shared_ptr<CountingModel>> models;
    std::unique_ptr<PocketTtsModelStore> store;

    explicit Pack(PocketTtsPackOptions options) {
        writePocketTtsPack(dir.path(), options);
        store = std::make_unique<PocketTtsModelStore>(
            options.language, dir.path(), options.precision, options.placement,
            [this](const fs::path& folder, const coreml::MLModelConfiguration& configuration) {
                auto model =
                    std::make_shared<CountingModel>(CoreMLPocketTtsModel::load(folder, configuration));
                models[folder.filename().string()] = model;
                return model;
            });
        store->loadIfNeeded();
    }
    CountingModel& step() {
        return *models.at(store->placement() == Placement::ane ? "flowlm_step_ane.mlmodelc"
                                                               : "flowlm_step.mlmodelc");
    }
};

std::vector<AudioFrame> frames(PocketTtsModelStore& store, const std::string& text, int maxTokens = 50,
                               std::optional<std::uint64_t> seed = 7, float temperature = 0.7f) {
    return withModelStore(store, [&] {
        auto stream =
            synthesizeStreaming(text, "alba", temperature, seed, maxTokens, PocketTtsLanguage::english);
        std::vector<AudioFrame> out;
        while (auto frame = stream.next())
            out.push_back(std::move(*frame));
        return out;
    });
}

// The flow-LM position after the prefill of a chunk: the voice's rows plus the chunk's tokens.
float prefilledPosition(PocketTtsModelStore& store, const std::string& chunk, bool midSentence = false) {
    const auto normalized = normalizeText(chunk, midSentence, PocketTtsLanguage::english);
    return 4.0f + static_cast<float>(store.constants()->tokenizer.encode(normalized.text).size());
}

} // namespace

TEST(PocketTtsSynthesizer, EntryPointsNeedABoundStore) {
    const auto fail = [](const std::function<void()>& call) { return processingFailure(call); };
    EXPECT_EQ(fail([] { synthesize("hi", "alba", 0.7f, 1, false, 50, PocketTtsLanguage::english); }),
              "PocketTtsSynthesizer requires a model store context.");
    EXPECT_EQ(fail([] {
                  synthesizeStreaming("hi", PocketTtsVoiceData{}, 0.7f, 1, 50, PocketTtsLanguage::english);
              }),
              "PocketTtsSynthesizer requires a model store context.");
    EXPECT_EQ(boundModelStore(), nullptr);
}

TEST(PocketTtsSynthesizer, FramesFollowTheStopRuleOnBothPlacements) {
    for (const auto placement : {Placement::gpu, Placement::ane}) {
        SCOPED_TRACE(std::string(rawValue(placement)));
        PocketTtsPackOptions atStepZero;
        atStepZero.placement = placement;
        atStepZero.eosOffset = -1e6f;
        Pack pack(atStepZero);
        // A short chunk that starts a sentence stops 5 frames after EOS, an ordinary one 3.
        EXPECT_EQ(frames(*pack.store, "hello world.").size(), 5u);
        EXPECT_EQ(frames(*pack.store, "the hello world is the world of hello.").size(), 3u);

        // Two chunks: indices restart, every frame knows the chunk count, none has an utterance index.
        const auto two = frames(*pack.store, "hello world. the world is hello.", 8);
        ASSERT_EQ(two.size(), 10u);
        for (std::size_t i = 0; i < two.size(); ++i) {
            EXPECT_EQ(two[i].frameIndex, static_cast<int>(i % 5));
            EXPECT_EQ(two[i].chunkIndex, static_cast<int>(i / 5));
            EXPECT_EQ(two[i].chunkCount, 2);
            EXPECT_FALSE(two[i].utteranceIndex);
            EXPECT_EQ(two[i].samples.size(), 1920u);
        }
    }
}

// With no noise the toy models give every sample by rule: the latent of step t is the start embedding plus
// (t + 1) C + t (t + 1) / 2, where C is the sum of the chunk's conditioning values (the cache corner after
// the prefill, which every step raises by 1), and the Mimi decoder adds its frame counter, 100 at the first
// frame and one more for every frame after it, across chunk borders.
TEST(PocketTtsSynthesizer, SamplesFollowTheToyRulesAcrossChunks) {
    for (const auto placement : {Placement::gpu, Placement::ane}) {
        SCOPED_TRACE(std::string(rawValue(placement)));
        PocketTtsPackOptions options;
        options.placement = placement;
        options.eosOffset = -1e6f;
        Pack pack(options);
        const auto constants = *pack.store->constants();
        const std::string text = "hello world. the world is hello.";
        const auto chunks = chunkTextWithMetadata(text, constants.tokenizer, 8, PocketTtsLanguage::english);
        const auto got = frames(*pack.store, text, 8, 1, 0.0f);
        ASSERT_EQ(got.size(), 10u);
        for (std::size_t g = 0; g < got.size(); ++g) {
            const auto& chunk = chunks.at(static_cast<std::size_t>(got[g].chunkIndex));
            const auto normalized =
                normalizeText(chunk.text, chunk.isMidSentence, PocketTtsLanguage::english);
            double sum = 0;
            for (const int id : constants.tokenizer.encode(normalized.text))
                sum += id / 64.0;
            const double t = got[g].frameIndex;
            const double rise = (t + 1) * sum + t * (t + 1) / 2 + 100 + static_cast<double>(g);
            for (const std::size_t j : {0u, 1u, 31u, 32u, 1919u})
                EXPECT_NEAR(got[g].samples[j], constants.bosEmbedding[j % 32] + rise, 1e-3 * (1 + rise))
                    << "frame " << g << " sample " << j;
        }
    }
}

TEST(PocketTtsSynthesizer, EosExactlyAtTheThresholdDoesNotStopAndNoEosSpendsTheBudget) {
    PocketTtsPackOptions never;
    Pack endless(never);
    const std::string text = "hello world.";
    EXPECT_EQ(frames(*endless.store, text, 50, 1, 0.0f).size(),
              static_cast<std::size_t>(estimateMaxFrames(text))); // 50 frames

    // EOS = position - offset: exactly -4.0 at step 0, -3.0 at step 1, so EOS falls at step 1.
    PocketTtsPackOptions edge;
    Pack probe(edge);
    edge.eosOffset = prefilledPosition(*probe.store, text) + 4.0f;
    Pack pack(edge);
    LogCapture log;
    EXPECT_EQ(frames(*pack.store, text).size(), 6u); // steps 0 .. 5: EOS at 1, stop offset 5
    EXPECT_TRUE(log.contains(AppLogger::Level::info, "Stream chunk 1 EOS at step 1"));
}

TEST(PocketTtsSynthesizer, SeedsRepeatAndRunsWithoutOneDiffer) {
    PocketTtsPackOptions options;
    options.eosOffset = -1e6f;
    Pack pack(options);
    const auto samples = [&](std::optional<std::uint64_t> seed) {
        std::vector<float> all;
        for (const auto& frame : frames(*pack.store, "hello world.", 50, seed))
            all.insert(all.end(), frame.samples.begin(), frame.samples.end());
        return all;
    };
    EXPECT_EQ(samples(11), samples(11));
    EXPECT_NE(samples(11), samples(12));
    EXPECT_NE(samples(std::nullopt), samples(std::nullopt));

    const auto result = withModelStore(*pack.store, [] {
        return synthesize("hello world.", "alba", 0.7f, 11, true, 50, PocketTtsLanguage::english);
    });
    EXPECT_EQ(result.frameCount, 5);
    EXPECT_EQ(result.samples.size(), 5u * 1920u);
    EXPECT_FALSE(result.eosStep);
    EXPECT_EQ(result.audio.size(), 44u + 2u * result.samples.size());
}

TEST(PocketTtsSynthesizer, StreamsDeliverEverythingStopWhenDroppedAndEndWithTheRunsError) {
    PocketTtsPackOptions options;
    Pack pack(options); // never ends speech: 50 frames a chunk
    withModelStore(*pack.store, [&] {
        // A slow reader still gets every frame.
        auto stream = synthesizeStreaming("hello world.", "alba", 0.7f, 3, 50, PocketTtsLanguage::english);
        int count = 0;
        while (auto frame = stream.next()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(frame->frameIndex, count++);
        }
        EXPECT_EQ(count, 50);

        // Dropping the stream after the first frame stops the run: with steps of 20 ms the run would take a
        // second to its end, far from it when the drop returns even on a loaded machine, and no step follows.
        const int before = pack.step().calls;
        pack.step().pause = std::chrono::milliseconds(20);
        {
            auto dropped =
                synthesizeStreaming("hello world.", "alba", 0.7f, 3, 50, PocketTtsLanguage::english);
            ASSERT_TRUE(dropped.next());
        }
        const int after = pack.step().calls;
        pack.step().pause = {};
        EXPECT_LT(after - before, 25);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(pack.step().calls, after);

        // A step failing at frame 3 of the second chunk: every earlier frame, then the error.
        pack.step().failAt = pack.step().calls + 50 + 3;
        auto failing = synthesizeStreaming("hello world. the world is hello.", "alba", 0.7f, 3, 8,
                                           PocketTtsLanguage::english);
        int delivered = 0;
        try {
            while (failing.next())
                ++delivered;
            ADD_FAILURE() << "no error";
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.payload(), "scripted failure");
        }
        EXPECT_EQ(delivered, 53);
    });
}

TEST(PocketTtsSynthesizer, AChunkThatFillsTheCacheBeforeItsFirstFrameFailsNamingIt) {
    PocketTtsPackOptions options;
    options.voiceSeqLen = 510; // the prefill reaches row 512
    Pack pack(options);
    EXPECT_EQ(processingFailure([&] { frames(*pack.store, "hello world."); }),
              "cannot speak \"hello world.\": with the voice it fills the 512-row model cache before any audio");
}

TEST(PocketTtsSynthesizer, APrefillPastRow511FailsWithTheRuntimesError) {
    PocketTtsPackOptions options;
    options.voiceSeqLen = 510; // the chunk's tokens pass row 511
    options.boundRows = true;
    Pack pack(options);
    EXPECT_THROW(frames(*pack.store, "hello world."), coreml::MLModelError);
    // Within the rows, the same pack speaks.
    options.voiceSeqLen = 4;
    Pack fits(options);
    EXPECT_EQ(frames(*fits.store, "hello world.", 50, 1).size(), 50u);
}

TEST(PocketTtsSynthesizer, TokenEmbeddingsClampOutOfRangeIds) {
    auto constants = PocketTtsConstantsBundle{{},
                                              std::vector<float>(2 * 1024),
                                              SentencePieceTokenizer(tokenizerModelBytes({{"a", -1}})),
                                              std::nullopt};
    constants.textEmbedTable[1024] = 5.0f;
    LogCapture log;
    const auto rows = embedTokens({-3, 1, 9}, constants);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], 0.0f);
    EXPECT_EQ(rows[1][0], 5.0f);
    EXPECT_EQ(rows[2][0], 5.0f);
    EXPECT_EQ(log.lines(AppLogger::Level::warning),
              (std::vector<std::string>{"Token ID -3 out of range [0, 2), clamping",
                                        "Token ID 9 out of range [0, 2), clamping"}));
    EXPECT_TRUE(embedTokens({}, constants).empty());
    constants.textEmbedTable.clear();
    EXPECT_EQ(processingFailure([&] { embedTokens({0}, constants); }), "text embedding table has no rows");
}

TEST(PocketTtsSynthesizer, DeEssingIsTheRumbleFilterThenTheHighShelf) {
    std::vector<float> impulse(8, 0.0f);
    impulse[0] = 1.0f;
    auto expected = impulse;
    AudioPostProcessor::removeRumble(expected, 24000.0f, 80.0f);
    const double b0 = 0.84139514, b1 = 0.085031606, b2 = 0.14581876, a1 = -0.10106043, a2 = 0.17330593;
    double z1 = 0, z2 = 0;
    for (auto& x : expected) {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        x = static_cast<float>(y);
    }
    deEssSynthesized(impulse);
    for (std::size_t i = 0; i < impulse.size(); ++i)
        EXPECT_NEAR(impulse[i], expected[i], 1e-6) << i;

    std::vector<float> two{1.0f, 0.5f}, rumbleOnly{1.0f, 0.5f};
    AudioPostProcessor::removeRumble(rumbleOnly, 24000.0f, 80.0f);
    deEssSynthesized(two);
    EXPECT_EQ(two, rumbleOnly);
}
