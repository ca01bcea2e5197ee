// PocketTTS sessions on the toy packs through the real runtime: the operations in each state of a session
// (open, draining, ended), utterance and chunk numbering, the Mimi state carried across utterances, seeds,
// cancellation, failures, dropping the last handle, and the stateful pipeline's own rules.
#include "CountingPack.hpp"
#include "ScriptedPocketTtsModel.hpp"
#include "Solvane/Download/HubFixture.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/SeededRNG.hpp"
#include "Support/LogCapture.hpp"
#include "Support/PocketTtsFixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace solvane;
using namespace solvane::PocketTtsSynthesizer;
using namespace ondrel::test;
using Placement = PocketTtsModelPlacement;
using Level = AppLogger::Level;
using SessionPtr = std::shared_ptr<PocketTtsSession>;

namespace {

constexpr auto kEnglish = PocketTtsLanguage::english;

PocketTtsPackOptions packOptions(Placement placement = Placement::gpu, float eosOffset = -1e6f) {
    PocketTtsPackOptions options;
    options.placement = placement;
    options.eosOffset = eosOffset; // -1e6: end of speech at step 0
    return options;
}

struct Drained {
    std::vector<AudioFrame> frames;
    std::string error; // the payload of the error that ended the stream
};

Drained drain(FrameStream& stream) {
    Drained out;
    try {
        while (auto frame = stream.next())
            out.frames.push_back(std::move(*frame));
    } catch (const PocketTTSError& error) {
        out.error = error.payload();
    }
    return out;
}

// "u<utterance>c<chunk>/<count>:<frames>" for each run of frames, checking that frame indices count from 0.
std::string runs(const std::vector<AudioFrame>& frames) {
    std::string text;
    std::size_t i = 0;
    while (i < frames.size()) {
        const auto& first = frames[i];
        std::size_t n = 0;
        while (i + n < frames.size() && frames[i + n].utteranceIndex == first.utteranceIndex &&
               frames[i + n].chunkIndex == first.chunkIndex) {
            EXPECT_EQ(frames[i + n].frameIndex, static_cast<int>(n));
            ++n;
        }
        text += (text.empty() ? "" : " ") + std::string("u") +
                std::to_string(first.utteranceIndex.value_or(-1)) + "c" + std::to_string(first.chunkIndex) +
                "/" + std::to_string(first.chunkCount) + ":" + std::to_string(n);
        i += n;
    }
    return text;
}

SessionPtr session(PocketTtsModelStore& store, std::optional<std::uint64_t> seed = 5,
                   float temperature = 0.7f, const std::optional<PocketTtsVoiceData>& voice = std::nullopt) {
    return withModelStore(store, [&] {
        return makeSession(voice ? *voice : store.voiceData("alba"), temperature, seed, kEnglish);
    });
}

std::vector<float> samplesOf(const std::vector<AudioFrame>& frames) {
    std::vector<float> all;
    for (const auto& frame : frames)
        all.insert(all.end(), frame.samples.begin(), frame.samples.end());
    return all;
}

} // namespace

TEST(PocketTtsSession, OperationsInEachState) {
    using Script = std::function<void(PocketTtsSession&, FrameStream&, Drained&)>;
    struct Case {
        const char* state;
        const char* operation;
        Script script;
        std::string expected;
        std::string error;
    };
    const auto read = [](FrameStream& stream, Drained& out) { out = drain(stream); };
    const std::vector<Case> cases{
        {"open", "enqueue two texts",
         [](auto& s, auto&, auto&) {
             s.enqueue("hello");
             s.enqueue("world");
             s.finish();
         },
         "u0c0/1:5 u1c0/1:5", ""},
        {"open", "enqueue white space (no utterance index)",
         [](auto& s, auto&, auto&) {
             s.enqueue("hello");
             s.enqueue(" \t\n ");
             s.enqueue("world");
             s.finish();
         },
         "u0c0/1:5 u1c0/1:5", ""},
        {"open", "finish at once", [](auto& s, auto&, auto&) { s.finish(); }, "", ""},
        {"open", "cancel before any text, twice",
         [](auto& s, auto&, auto&) {
             s.cancel();
             s.cancel();
         },
         "", ""},
        {"draining", "finish again",
         [](auto& s, auto&, auto&) {
             s.enqueue("hello");
             s.finish();
             s.finish();
         },
         "u0c0/1:5", ""},
        {"draining", "enqueue after finish",
         [](auto& s, auto&, auto&) {
             s.enqueue("hello");
             s.finish();
             s.enqueue("world");
         },
         "u0c0/1:5", ""},
        {"ended", "enqueue, finish and cancel after the end",
         [&](auto& s, auto& stream, auto& out) {
             s.enqueue("hello");
             s.finish();
             read(stream, out);
             s.enqueue("world");
             s.finish();
             s.cancel();
             s.cancel();
             EXPECT_FALSE(stream.next());
         },
         "u0c0/1:5", ""},
    };
    CountingPack pack(packOptions());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state) + ": " + c.operation);
        auto s = session(*pack.store);
        auto stream = s->frames();
        Drained out;
        c.script(*s, stream, out);
        if (out.frames.empty() && out.error.empty()) out = drain(stream);
        EXPECT_EQ(runs(out.frames), c.expected);
        EXPECT_EQ(out.error, c.error);
    }

    // A chunk failure ends the stream with its error after the frames before it; nothing is generated later.
    auto& step = pack.model("flowlm_step.mlmodelc");
    step.failAt = step.calls + 6 + 2; // six steps make five frames; then the third step of the second text
    auto s = session(*pack.store);
    auto stream = s->frames();
    s->enqueue("hello");
    s->enqueue("world");
    s->enqueue("hello");
    const auto out = drain(stream);
    EXPECT_EQ(runs(out.frames), "u0c0/1:5 u1c0/1:2");
    EXPECT_EQ(out.error, "scripted failure");
    const int after = step.calls;
    s->enqueue("world");
    s->cancel();
    EXPECT_EQ(step.calls, after);
    EXPECT_THROW(s->frames(), PocketTTSError); // taken once
}

TEST(PocketTtsSession, UtterancesAreNormalisedAloneAndContinueTheMimiState) {
    CountingPack pack(packOptions());
    LogCapture log;
    // Temperature 0: no noise, so two sessions differ only by the Mimi frame counter.
    auto both = session(*pack.store, 1, 0.0f);
    auto bothFrames = both->frames();
    both->enqueue("hello");
    both->enqueue("world");
    both->finish();
    const auto two = drain(bothFrames).frames;
    auto alone = session(*pack.store, 1, 0.0f);
    auto aloneFrames = alone->frames();
    alone->enqueue("world");
    alone->finish();
    const auto one = drain(aloneFrames).frames;
    ASSERT_EQ(runs(two), "u0c0/1:5 u1c0/1:5");
    ASSERT_EQ(one.size(), 5u);
    // The decoder's counter runs on: utterance 1 starts 5 frames later than a first utterance would.
    for (std::size_t f = 0; f < 5; ++f)
        for (const std::size_t k : {0u, 31u, 1919u})
            EXPECT_NEAR(two[5 + f].samples[k] - one[f].samples[k], 5.0f, 1e-3f) << f << " " << k;
    EXPECT_TRUE(log.contains(Level::info, "Session chunk 0: '        Hello.'"));
    EXPECT_TRUE(log.contains(Level::info, "Session chunk 0: '        World.'"));
    EXPECT_TRUE(log.contains(Level::info, "Session enqueued 'hello', 1 chunk(s)"));
}

TEST(PocketTtsSession, ALongTextIsCutIntoChunksOfAtMost50Tokens) {
    CountingPack pack(packOptions());
    // Each sentence is about 30 tokens: a limit of 50 keeps them apart, a larger one would join two.
    std::string sentence = "hello";
    for (int i = 0; i < 29; ++i)
        sentence += i % 2 ? " hello" : " world";
    sentence += ".";
    auto s = session(*pack.store);
    auto stream = s->frames();
    s->enqueue(sentence + " " + sentence + " " + sentence);
    s->finish();
    EXPECT_EQ(runs(drain(stream).frames), "u0c0/3:3 u0c1/3:3 u0c2/3:3");
}

TEST(PocketTtsSession, SeedsRepeatTheNoise) {
    CountingPack pack(packOptions());
    const auto run = [&](std::optional<std::uint64_t> seed) {
        auto s = session(*pack.store, seed);
        auto stream = s->frames();
        s->enqueue("hello");
        s->enqueue("the world");
        s->finish();
        return samplesOf(drain(stream).frames);
    };
    const auto first = run(9);
    EXPECT_EQ(first.size(), 10u * 1920u);
    EXPECT_EQ(run(9), first);
    EXPECT_NE(run(10), first);
    EXPECT_NE(run(std::nullopt), run(std::nullopt));
}

TEST(PocketTtsSession, CancelDuringAChunkDeliversAtMostTheFrameUnderWay) {
    CountingPack pack(packOptions(Placement::gpu, 1e6f)); // never ends speech: 50 frames a chunk
    auto s = session(*pack.store);
    auto stream = s->frames();
    auto& mimi = pack.model("mimi_decoder.mlmodelc");
    std::atomic<bool> cancelling{false};
    std::thread canceller;
    mimi.hookAt = mimi.calls + 3; // while frame 3 is decoded
    mimi.hook = [&] {
        canceller = std::thread([&] {
            cancelling = true;
            s->cancel();
        });
        while (!cancelling)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    s->enqueue("hello world");
    const auto out = drain(stream);
    canceller.join();
    EXPECT_EQ(runs(out.frames), "u0c0/1:4");
    EXPECT_EQ(out.error, "");
}

TEST(PocketTtsSession, DroppingTheLastHandleSpeaksWhatIsQueuedAndEnds) {
    CountingPack pack(packOptions());
    std::optional<FrameStream> stream;
    {
        auto s = session(*pack.store);
        stream = s->frames();
        s->enqueue("hello");
    }
    EXPECT_EQ(runs(drain(*stream).frames), "u0c0/1:5");
    stream.reset(); // returns once the generation thread has ended
    SUCCEED();

    // Frames nobody took go with the session, which stops it.
    auto& step = pack.model("flowlm_step.mlmodelc");
    const int before = step.calls;
    {
        auto s = session(*pack.store);
        s->enqueue("hello world the world");
    }
    EXPECT_LE(step.calls - before, 1);
}

class PocketTtsSessionHubTest : public HubTest {};

// A cloned voice needs bos_before_voice: the cached pipeline finds out in the factory, before any session
// exists; the stateful one at the first chunk, through the stream.
TEST_F(PocketTtsSessionHubTest, AClonedVoiceNeedsBosBeforeVoice) {
    PocketTtsVoiceData cloned{std::vector<float>(2 * 1024, 0.01f), 2, std::nullopt};
    for (const auto placement : {Placement::gpu, Placement::aneState}) {
        SCOPED_TRACE(std::string(rawValue(placement)));
        CountingPack pack(packOptions(placement), false);
        std::filesystem::remove(pack.root / "constants_bin" / "bos_before_voice.bin");
        PocketTtsModelStore store(kEnglish, pack.dir.path(), PocketTtsPrecision::fp16, placement);
        store.loadIfNeeded(); // the hub has no such file either: a warning
        if (placement == Placement::gpu) {
            EXPECT_EQ(processingFailure([&] { session(store, 1, 0.7f, cloned); }),
                      "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the "
                      "language pack to get constants_bin/bos_before_voice.bin.");
            continue;
        }
        auto s = session(store, 1, 0.7f, cloned);
        auto stream = s->frames();
        s->enqueue("hello");
        EXPECT_EQ(
            processingFailure([&] { stream.next(); }),
            "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language "
            "pack.");
    }
}
