// The sliding-window session: one load of the shared models for every stream, one stream and one engine per
// source, removal, clean-up (a failing engine reset included) and concurrent creation; through the real
// runtime, a microphone and a system stream on the TDT tone bundle and a Nemotron engine on the English tone
// bundle, both from their default folders.
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.hpp"

#include "Support/LogCapture.hpp"
#include "Support/ScriptedWindowRecognizer.hpp"
#include "Support/TdtToneBundle.hpp"
#include "Support/ToneBundle.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace ondrel::test {
namespace {

using solvane::AppLogger;
using solvane::AudioSource;
using solvane::SlidingWindowAsrSession;
using solvane::StreamingModelVariant;
using namespace std::chrono_literals;

// An engine that only records what the session asks of it (the session never feeds audio to engines).
class RecordingEngine final : public solvane::StreamingAsrManager {
  public:
    // Each engine decides at construction whether its reset throws; the ScriptedSession factory
    // always passes true, so every engine the session makes there fails on reset.
    explicit RecordingEngine(StreamingModelVariant variant, bool resetFails)
        : variant(variant), resetFails(resetFails) {}
    std::string displayName() const override { return "recording"; }
    // Counts load calls, so the test can check that a second createEngine for the same source
    // returns the first engine without loading it again.
    void loadModels() override { ++loads; }
    void appendAudio(const avf::AVAudioPCMBuffer&) override {}
    void processBufferedAudio() override {}
    std::string finish() override { return ""; }
    // The count goes up before the throw, so a failing reset still shows as one attempted reset.
    void reset() override {
        ++resets;
        if (resetFails) throw std::runtime_error("reset failed");
    }
    void cleanup() noexcept override {}
    void setPartialTranscriptCallback(PartialTranscriptCallback) override {}
    std::string getPartialTranscript() override { return ""; }

    // Keeps the variant of the request that built the engine: a later request with another variant
    // must still find nemotron560ms here.
    const StreamingModelVariant variant;
    const bool resetFails;
    int loads = 0, resets = 0;
};

// Wires a session to scripted window models and recording engines; the script is shared with the
// recognizer factory so tests can count the recognizers made.
struct ScriptedSession {
    std::shared_ptr<ScriptedWindowScript> script = std::make_shared<ScriptedWindowScript>();
    // Atomic because the concurrent test runs the loader from two threads; loadTime widens the
    // span in which a second caller can arrive.
    std::atomic<int> modelLoads{0};
    std::chrono::milliseconds loadTime{0};
    // Declared after the fields its loader reads, so they are constructed before it and are still
    // alive while it is destroyed.
    SlidingWindowAsrSession session{
        [this] {
            ++modelLoads;
            std::this_thread::sleep_for(loadTime);
            return scriptedWindowModels();
        },
        [](StreamingModelVariant variant) { return std::make_shared<RecordingEngine>(variant, true); },
        scriptedWindowFactory(script)};
};

// The first createStream loads the models lazily; a second source, and an explicit loadModels
// afterwards, reuse that single load.
TEST(SlidingWindowAsrSession, OneLoadOneStreamAndOneEnginePerSource) {
    ScriptedSession s;
    LogCapture logs;
    const auto microphone = s.session.createStream(AudioSource::microphone);
    EXPECT_TRUE(logs.contains(AppLogger::Level::info, "Loading ASR models for session..."));
    EXPECT_EQ(microphone->source(), AudioSource::microphone);

    // The same source again: the same stream, a warning, nothing loaded or started.
    EXPECT_EQ(s.session.createStream(AudioSource::microphone, solvane::SlidingWindowAsrConfig::streaming()),
              microphone);
    EXPECT_TRUE(logs.contains(AppLogger::Level::warning,
                              "Stream already exists for source: microphone. Returning existing stream."));
    const auto system = s.session.createStream(AudioSource::system);
    EXPECT_NE(system, microphone);
    EXPECT_EQ(s.modelLoads, 1);
    // Two recognizers for two streams: one per source, none for the repeated microphone request.
    EXPECT_EQ(s.script->recognizersMade(), 2);
    s.session.loadModels();
    EXPECT_TRUE(logs.contains(AppLogger::Level::info, "Models already loaded, skipping initialization"));
    EXPECT_EQ(s.modelLoads, 1);

    // A stream and an engine for one source; a second engine request returns the first, whatever the variant.
    const auto engine = s.session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone);
    EXPECT_TRUE(logs.contains(AppLogger::Level::info,
                              "Creating Nemotron 0.6B (560ms) engine for source: microphone"));
    EXPECT_EQ(s.session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone),
              engine);
    // A reference dynamic_cast throws std::bad_cast, failing the test, if the session returned
    // something other than a RecordingEngine.
    EXPECT_EQ(dynamic_cast<RecordingEngine&>(*engine).variant, StreamingModelVariant::nemotron560ms);
    EXPECT_EQ(dynamic_cast<RecordingEngine&>(*engine).loads, 1);
    EXPECT_EQ(s.session.getStream(AudioSource::microphone), microphone);
    // Still two streams: creating an engine for the microphone added no stream of its own.
    EXPECT_EQ(s.session.activeStreams().size(), 2u);

    // Removing what is not there says nothing.
    s.session.removeEngine(AudioSource::system);
    s.session.removeStream(AudioSource::system);
    s.session.removeStream(AudioSource::system);
    const auto removed = logs.lines(AppLogger::Level::info);
    // Exactly one line proves that the second removal logged nothing.
    EXPECT_EQ(std::count(removed.begin(), removed.end(), "Removed stream for source: system"), 1);
    EXPECT_FALSE(logs.contains("Removed engine"));
}

TEST(SlidingWindowAsrSession, CleanupStopsStreamsResetsEnginesAndStartsOver) {
    ScriptedSession s;
    const auto stream = s.session.createStream(AudioSource::system);
    // Taken before cleanup, so the test can see that cancelling the stream finishes its update
    // sequence.
    auto updates = stream->transcriptionUpdates();
    const auto engine = s.session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system);
    // Capture starts after setup, so the first model load is not counted; the single loading line
    // at 129 comes from the reload after cleanup.
    LogCapture logs;
    // The reset throws, yet cleanup still logs the reset and completes, so the exception must not
    // escape it.
    s.session.cleanup(); // the engine's reset throws
    EXPECT_TRUE(logs.contains(AppLogger::Level::info, "Cancelled stream for source: system"));
    EXPECT_TRUE(logs.contains(AppLogger::Level::info, "Reset engine for source: system"));
    EXPECT_TRUE(logs.contains(AppLogger::Level::info, "SlidingWindowAsrSession cleanup complete"));
    EXPECT_EQ(dynamic_cast<RecordingEngine&>(*engine).resets, 1);
    EXPECT_TRUE(updates.isFinished());
    EXPECT_TRUE(s.session.activeStreams().empty());
    EXPECT_FALSE(s.session.getEngine(AudioSource::system));
    EXPECT_FALSE(s.session.getEngine(AudioSource::microphone));

    // After cleanup the models are gone: a new stream loads them again, bringing the loader count
    // from 1 to 2.
    s.session.createStream(AudioSource::system);
    const auto loading = logs.lines(AppLogger::Level::info);
    EXPECT_EQ(std::count(loading.begin(), loading.end(), "Loading ASR models for session..."), 1);
    EXPECT_EQ(s.modelLoads, 2);
}

TEST(SlidingWindowAsrSession, ConcurrentCreationForOneSourceGivesOneStream) {
    ScriptedSession s;
    // The 50 ms load keeps the first caller inside the loader while the second arrives, so the two
    // calls really overlap.
    s.loadTime = 50ms; // both calls arrive while the models load
    std::shared_ptr<solvane::SlidingWindowAsrManager> made[2];
    {
        std::jthread a([&] { made[0] = s.session.createStream(AudioSource::microphone); });
        std::jthread b([&] { made[1] = s.session.createStream(AudioSource::microphone); });
    }
    EXPECT_EQ(made[0], made[1]);
    EXPECT_EQ(s.modelLoads, 1);
    // One recognizer means the second caller received the first caller's stream instead of
    // building another.
    EXPECT_EQ(s.script->recognizersMade(), 1);
}

TEST(SlidingWindowAsrSession, RealModelsFromTheirDefaultFolders) {
    const foundation::ScopedTemporaryDirectory dir("sliding-session");
    // Default cache directories resolve under XDG_DATA_HOME, so the bundles written below are
    // where the default session looks.
    const foundation::environment::ScopedOverride dataHome("XDG_DATA_HOME", dir.path().string());
    writeTdtToneBundle(solvane::AsrModels::defaultCacheDirectory(solvane::AsrModelVersion::v3));
    writeToneBundle(dir.path() / "Solvane" / "Models" /
                    solvane::folderName(solvane::Repo::nemotronStreaming560));
    // Offline mode keeps the hub from downloading; the Online guard turns it back off on every
    // exit from the test body.
    solvane::ModelHub::setOfflineMode(true);
    struct Online {
        ~Online() { solvane::ModelHub::setOfflineMode(false); }
    } online;

    // Default-constructed, so it uses the real model loader and engine factory.
    SlidingWindowAsrSession session;
    LogCapture logs;
    const ToneSpeechWav speech = synthesizeToneSpeechWav();
    for (const AudioSource source : {AudioSource::microphone, AudioSource::system}) {
        const auto stream = session.createStream(source);
        streamSamples(*stream, speech.samples);
        EXPECT_EQ(stream->finish(), tdtToneText(solvane::AsrModelVersion::v3, speech.bursts));
    }
    const auto loading = logs.lines(AppLogger::Level::info);
    EXPECT_EQ(std::count(loading.begin(), loading.end(), "Loading ASR models for session..."), 1);

    const auto engine = session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone);
    const auto words = synthesizeToneSpeech("do re mi");
    // The buffer holds 16 kHz mono audio with capacity for the whole utterance; the frame length
    // is set after the copy so the samples count as filled.
    avf::AVAudioPCMBuffer buffer(avf::AVAudioFormat(16000.0, 1),
                                 static_cast<avf::AVAudioFrameCount>(words.samples.size()));
    std::copy(words.samples.begin(), words.samples.end(), buffer.floatChannelData()[0]);
    buffer.setFrameLength(static_cast<avf::AVAudioFrameCount>(words.samples.size()));
    // The whole utterance goes in as one buffer, and finish returns the engine's full text.
    engine->appendAudio(buffer);
    EXPECT_EQ(engine->finish(), "do re mi");
    // Stops the streams and resets the engine before the session goes out of scope.
    session.cleanup();
}

} // namespace
} // namespace ondrel::test
