// Sessions on the stateful toy pack through the real runtime: the voice conditioned at the first chunk and
// restored for every chunk, the start embedding at the first step of each chunk, the noise drawn before every
// generate call, failures that surface through the stream, the streaming entry point and the capability
// check.
#include "CountingPack.hpp"
#include "ScriptedPocketTtsModel.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/FlowDecoding.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Support/LogCapture.hpp"

#include <gtest/gtest.h>

using namespace solvane;
using namespace solvane::PocketTtsSynthesizer;
using namespace ondrel::test;
using Level = AppLogger::Level;

namespace {

constexpr auto kEnglish = PocketTtsLanguage::english;

struct StatePack : CountingPack {
    explicit StatePack(float eosOffset = -1e6f) : CountingPack(options(eosOffset)) {
        prefill().recordInputs = true;
        generate().recordInputs = true;
    }
    static PocketTtsPackOptions options(float eosOffset) {
        PocketTtsPackOptions o;
        o.placement = PocketTtsModelPlacement::aneState;
        o.eosOffset = eosOffset;
        return o;
    }
    CountingModel& prefill() { return model("pocket_state.mlmodelc:prefill"); }
    CountingModel& generate() { return model("pocket_state.mlmodelc:generate"); }
};

struct Outcome {
    std::vector<AudioFrame> frames;
    std::string error;
};

Outcome speak(PocketTtsModelStore& store, const PocketTtsVoiceData& voice,
              const std::vector<std::string>& texts, std::uint64_t seed = 3) {
    auto session = withModelStore(store, [&] { return makeSession(voice, 0.7f, seed, kEnglish); });
    auto stream = session->frames();
    for (const auto& text : texts)
        session->enqueue(text);
    session->finish();
    Outcome out;
    try {
        while (auto frame = stream.next())
            out.frames.push_back(std::move(*frame));
    } catch (const std::exception& error) {
        out.error = error.what();
    }
    return out;
}

std::vector<float> values(const std::shared_ptr<coreml::MLMultiArray>& array) {
    return coreml::readFloats(*array);
}

} // namespace

TEST(PocketTtsStateSession, EveryChunkStartsFromTheVoiceSnapshotAndTheStartEmbedding) {
    StatePack pack;
    const auto constants = *pack.store->constants();
    LogCapture log;
    // Two chunks of an ordinary text: EOS at step 0 with one frame after it gives frames 0 to 2, and the
    // generate call of step 3 still draws its noise.
    std::string sentence = "hello";
    for (int i = 0; i < 29; ++i)
        sentence += " world";
    sentence += ".";
    const auto out = speak(*pack.store, pack.store->voiceData("alba"), {sentence + " " + sentence});
    EXPECT_EQ(out.error, "");
    ASSERT_EQ(out.frames.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(out.frames[i].frameIndex, static_cast<int>(i % 3));
        EXPECT_EQ(out.frames[i].chunkIndex, static_cast<int>(i / 3));
        EXPECT_EQ(out.frames[i].chunkCount, 2);
        EXPECT_EQ(out.frames[i].utteranceIndex, 0);
    }
    EXPECT_TRUE(log.contains(Level::info, "Session state voice snapshot ready at position 4"));
    EXPECT_TRUE(log.contains(Level::info, "Session chunk 1 (state) EOS at step 0"));

    // Both chunks prefill from the voice's position 4, not from where the first one ended.
    const auto& prefills = pack.prefill().inputs;
    ASSERT_EQ(prefills.size(), 2u);
    for (const auto& call : prefills)
        EXPECT_EQ(call.at("position")->floatValue(0), 4.0f);

    // Four generate calls per chunk; the first of each gets the start embedding, the others the last latent.
    const auto& generates = pack.generate().inputs;
    ASSERT_EQ(generates.size(), 8u);
    std::vector<float> bos(constants.bosEmbedding.begin(), constants.bosEmbedding.begin() + 32);
    SeededRNG rng(3);
    for (std::size_t call = 0; call < 8; ++call) {
        const auto noise = drawFlowNoise(0.7f, rng);
        EXPECT_EQ(values(generates[call].at("latent_init")), std::vector<float>(noise.begin(), noise.end()))
            << call;
        if (call % 4 == 0) {
            EXPECT_EQ(values(generates[call].at("sequence")), bos) << call;
        }
    }
    EXPECT_NE(values(generates[1].at("sequence")), bos);
}

TEST(PocketTtsStateSession, VoiceSnapshotsByKindOfVoice) {
    PocketTtsVoiceData empty;
    PocketTtsVoiceData cloned{std::vector<float>(6 * 1024, 0.25f), 6, std::nullopt};
    struct Case {
        const char* name;
        PocketTtsVoiceData voice;
        std::string log;
        int prefills; // the voice's own prefill and the chunk's
    };
    StatePack pack;
    const std::vector<Case> cases{
        {"shipped voice: its file's offset", pack.store->voiceData("alba"),
         "Session state voice snapshot ready at position 4", 1},
        {"empty voice: the zero state", empty, "Session state voice snapshot ready at position 0", 1},
        {"cloned voice: promptLength + 1 rows", cloned, "Session state voice snapshot ready at position 7",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pack.prefill().inputs.clear();
        LogCapture log;
        const auto out = speak(*pack.store, c.voice, {"hello", "world"});
        EXPECT_EQ(out.frames.size(), 10u);
        EXPECT_TRUE(log.contains(Level::info, c.log));
        // The snapshot is made once: the second utterance only prefills its text.
        EXPECT_EQ(pack.prefill().inputs.size(), static_cast<std::size_t>(c.prefills + 1));
    }
}

TEST(PocketTtsStateSession, FailuresOfTheVoiceSurfaceThroughTheStream) {
    StatePack pack;
    auto tooLong = pack.store->voiceData("alba");
    tooLong.cacheSnapshot->cacheSeqLen = 513;
    const int before = pack.prefill().calls + pack.generate().calls;
    auto session = withModelStore(*pack.store, [&] { return makeSession(tooLong, 0.7f, 1, kEnglish); });
    EXPECT_EQ(pack.prefill().calls + pack.generate().calls, before); // nothing ran in the factory
    auto stream = session->frames();
    session->enqueue("hello");
    EXPECT_EQ(processingFailure([&] { stream.next(); }), "voice snapshot seqLen 513 exceeds capacity 512");

    // A cloned voice whose rows pass the cache's 512 fails there too, with the engine's refusal.
    PocketTtsVoiceData huge{std::vector<float>(600 * 1024, 0.0f), 600, std::nullopt};
    EXPECT_EQ(
        speak(*pack.store, huge, {"hello"}).error,
        "Processing failed: stateful flow-LM cache holds 512 rows; a prefill of 89 rows at position 512 "
        "would pass them");
}

TEST(PocketTtsStateSession, TheStreamingEntryPointSpeaksOneUtterance) {
    StatePack pack;
    const auto stream = [&](const std::string& text) {
        return withModelStore(*pack.store, [&] {
            auto frames = synthesizeStreaming(text, "alba", 0.7f, 1, 50, kEnglish);
            std::vector<AudioFrame> out;
            while (auto frame = frames.next())
                out.push_back(std::move(*frame));
            return out;
        });
    };
    const auto spoken = stream("hello world.");
    ASSERT_EQ(spoken.size(), 5u);
    EXPECT_EQ(spoken[4].utteranceIndex, 0);
    EXPECT_TRUE(stream(" \n ").empty());
    EXPECT_EQ(pack.generate().calls, 6); // five frames and the step the stop rule drops

    // Without the runtime's capability, the factory and a chunk say so.
    PocketTtsModelStore::setSupportsStatefulModelsForTesting(false);
    EXPECT_EQ(processingFailure([&] { stream("hello"); }),
              "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML "
              "models).");
    PocketTtsModelStore::setSupportsStatefulModelsForTesting(std::nullopt);
    auto session = withModelStore(
        *pack.store, [&] { return makeStateSession(pack.store->voiceData("alba"), 0.7f, 1, kEnglish, 50); });
    auto frames = session->frames();
    PocketTtsModelStore::setSupportsStatefulModelsForTesting(false);
    session->enqueue("hello");
    EXPECT_EQ(processingFailure([&] { frames.next(); }),
              "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+");
    PocketTtsModelStore::setSupportsStatefulModelsForTesting(std::nullopt);
}
