// The LS-EEND diarizer through the tone model: frame mapping and warm-up, the prediction loop, finalizing,
// whole recordings, enrolment with its roll back, and the streaming diarizer contract.
#include "LSEENDFixture.hpp"

#include "Solvane/Diarizer/LS-EEND/LSEENDDiarizer.hpp"
#include "Solvane/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Support/DiarizerContract.hpp"
#include "Support/FixtureFamilies.hpp"

#include <gtest/gtest.h>

namespace solvane {
namespace {

using ondrel::test::lseendToneModel;
using ondrel::test::lseendToneAudio;

// The feature queue already holds 256 zeros in front, so the first chunk needs 16000 + 352 − 256 =
// 16096 real samples. Each later chunk needs 16000 more.
constexpr std::size_t firstChunkSamples = 16000 + 352 - 256; // one chunk with its context
constexpr std::size_t chunkSamples = 16000;

// Half a second of silence, then the speaker's tone: the running mean must have heard something else before a
// tone stands out of it.
std::vector<float> tone(int speaker, double seconds) { return lseendToneAudio({{-1, 0.5}, {speaker, seconds}}); }

// A finalized segment as its speaker slot and frame range, with defaulted equality so whole lists
// can be compared.
struct Segment {
    std::int64_t slot, start, end;
    bool operator==(const Segment&) const = default;
};

// Flattens the timeline in the order speakers() yields its slots. Only finalized segments are
// collected, so tentative frames never show up here.
std::vector<Segment> segments(const DiarizerTimeline& timeline) {
    std::vector<Segment> out;
    for (const auto& [slot, speaker] : timeline.speakers())
        for (const DiarizerSegment& s : speaker->finalizedSegments())
            out.push_back({slot, s.startFrame, s.endFrame});
    return out;
}

// The config asks for 9 speakers and 0.5 s frames, but attaching the model replaces both with the
// model's 4 speakers and 0.1 s. The onset threshold of 0.6 is kept.
TEST(LSEENDDiarizer, AttachingAModelSetsTheGeometryAndTheFirstChunkDropsTheWarmup) {
    DiarizerTimelineConfig config = DiarizerTimelineConfig::defaultConfig(9, 0.5f);
    config.onsetThreshold = 0.6f;
    LSEENDDiarizer diarizer(lseendToneModel(), config);
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.targetSampleRate(), 16000);
    EXPECT_EQ(diarizer.numSpeakers(), 4);
    // The rate is 1 divided by the float 0.1f (0.100000001490116…), which gives 9.99999985098839
    // rather than exactly 10.
    EXPECT_NEAR(*diarizer.modelFrameHz(), 9.99999985098839, 1e-13);
    EXPECT_NE(*diarizer.modelFrameHz(), 10.0);
    EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 4);
    EXPECT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.1f);
    EXPECT_EQ(diarizer.timeline()->config().onsetThreshold, 0.6f);

    const std::vector<float> audio = tone(0, 4.0);
    // One sample short of the first chunk: process returns false and nothing is finalized.
    EXPECT_FALSE(diarizer.process(std::span(audio).first(firstChunkSamples - 1), std::nullopt));
    EXPECT_EQ(diarizer.timeline()->numFinalizedFrames(), 0);
    // The missing sample completes the chunk. Its 10 output frames, less 2 warm-up frames, give 8
    // finalized frames.
    const auto first = diarizer.process(std::span(audio).subspan(firstChunkSamples - 1, 1), std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(diarizer.numFramesProcessed(), 8);
    // Every frame is final: nothing is tentative on the timeline.
    EXPECT_EQ(diarizer.timeline()->numTentativeFrames(), 0);
    // addAudio only queues the samples. The argumentless process() then runs every queued chunk.
    diarizer.addAudio(std::span(audio).subspan(firstChunkSamples, chunkSamples), std::nullopt);
    diarizer.process();
    // Processed frames are 8 + 10 = 18, while frames fed count both chunks in full, warm-up
    // included: 2 × 10 = 20.
    EXPECT_EQ(diarizer.numFramesProcessed(), 18);
    EXPECT_EQ(diarizer.framesFedToModel(), 20);
}

TEST(LSEENDDiarizer, WithoutAModel) {
    LSEENDDiarizer diarizer;
    // With no model attached, an empty piece is accepted at any rate. The timeline defaults to 1
    // speaker and 0.1 s frames.
    diarizer.addAudio({}, 8000.0);
    EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 1);
    EXPECT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.1f);
    const std::vector<float> audio = tone(0, 0.1);
    try {
        // Nonempty audio without a model throws notInitialized.
        diarizer.addAudio(audio, std::nullopt);
        FAIL();
    } catch (const LSEENDError& e) {
        EXPECT_EQ(e.kind(), LSEENDError::Kind::notInitialized);
    }
    EXPECT_FALSE(diarizer.modelFrameHz());
    diarizer.initialize(lseendToneModel());
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 4);
    // cleanup detaches the model, so numSpeakers becomes empty, but the timeline keeps the
    // geometry the model gave it.
    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_FALSE(diarizer.numSpeakers());
    EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 4); // the timeline stays
}

TEST(LSEENDDiarizer, TwoTonesLandInTheirSlotsAndFinalizingTwiceChangesNothing) {
    const foundation::ScopedTemporaryDirectory dir{"lseend-wav"};
    LSEENDDiarizer diarizer(lseendToneModel());
    // The slots and frame bounds are compared within one frame.
    const auto timeline = diarizer.processComplete(ondrel::test::lseendTwoVoices(), std::nullopt, std::nullopt,
                                                   true, {});
    // Output frame j covers j x 0.1 s; the timeline starts at output frame 2.
    const std::vector<Segment> expected{{0, 3, 23}, {0, 48, 58}, {1, 23, 43}};
    const auto got = segments(*timeline);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].slot, expected[i].slot) << i;
        EXPECT_NEAR(got[i].start, expected[i].start, 1) << i;
        EXPECT_NEAR(got[i].end, expected[i].end, 1) << i;
    }
    const auto before = timeline->takeSnapshot();
    // After this processComplete, finalizeSession has nothing left to do: it returns false and the
    // snapshot stays equal.
    EXPECT_FALSE(diarizer.finalizeSession());
    EXPECT_EQ(timeline->takeSnapshot(), before);

    // The same from a file, streamed piece by piece, and finalized.
    const auto path = dir.path() / "two-voices.wav";
    ondrel::test::writeFixtureWav(path, ondrel::test::lseendTwoVoices());
    // The path overload reads the WAV and must give the same segments as the samples.
    EXPECT_EQ(segments(*diarizer.processComplete(path, std::nullopt, true, {})), got);
    diarizer.reset();
    const auto audio = ondrel::test::lseendTwoVoices();
    // 4321-sample pieces never line up with chunk boundaries. finalizeSession flushes the tail
    // once and returns true, and a second call returns false.
    for (std::size_t at = 0; at < audio.size(); at += 4321)
        diarizer.process(std::span(audio).subspan(at, std::min<std::size_t>(4321, audio.size() - at)), std::nullopt);
    ASSERT_TRUE(diarizer.finalizeSession());
    EXPECT_EQ(segments(*diarizer.timeline()), got);
    EXPECT_FALSE(diarizer.finalizeSession());
}

TEST(LSEENDDiarizer, ProcessCompleteKeepsEnrolledSpeakersOnlyOnAnEmptyTimelineAndReportsFixedTotals) {
    LSEENDDiarizer diarizer(lseendToneModel());
    // 0.5 + 1.5 + 1.5 s is 56000 samples. That fills three whole 16000-sample chunks, so progress
    // reports (16000·k, 48000, k) once per chunk, and the leftover samples are not counted in the
    // total.
    const std::vector<float> audio = lseendToneAudio({{-1, 0.5}, {2, 1.5}, {-1, 1.5}});
    diarizer.timeline()->upsertSpeaker("Ada", 3);
    std::vector<std::array<std::int64_t, 3>> progress;
    diarizer.processComplete(audio, std::nullopt, std::nullopt, false,
                             [&](std::int64_t done, std::int64_t total, std::int64_t steps) {
                                 progress.push_back({done, total, steps});
                             });
    // On an empty timeline, with the keep flag absent, the enrolled speaker in slot 3 survives.
    EXPECT_TRUE(diarizer.timeline()->speakers().contains(3));
    ASSERT_EQ(progress.size(), 3u);
    for (std::size_t i = 0; i < progress.size(); ++i)
        EXPECT_EQ(progress[i], (std::array<std::int64_t, 3>{static_cast<std::int64_t>(i + 1) * 16000, 48000,
                                                             static_cast<std::int64_t>(i + 1)}));
    ASSERT_TRUE(diarizer.timeline()->hasSegments());
    // With segments on the timeline an absent flag drops the speakers; a given flag is obeyed.
    diarizer.processComplete(audio, std::nullopt, std::nullopt, false, {});
    EXPECT_FALSE(diarizer.timeline()->speakers().contains(3));
    diarizer.timeline()->upsertSpeaker("Ada", 3);
    // Here the second argument gives the model's own rate, and the keep flag is given as true.
    diarizer.processComplete(audio, 16000.0, true, false, {});
    EXPECT_TRUE(diarizer.timeline()->speakers().contains(3));
}

TEST(LSEENDDiarizer, EnrolmentPrefersAnUntakenSlotAndTheNextProcessDropsTheWarmupAgain) {
    LSEENDDiarizer diarizer(lseendToneModel());
    diarizer.timeline()->upsertSpeaker("Ada", 0);
    // Speaker 3's tone leaves segments in slot 3, while Ada holds slot 0.
    diarizer.process(tone(3, 2.5), std::nullopt);
    ASSERT_TRUE(diarizer.timeline()->hasSegments());
    // Slot 0 (Ada's) speaks three times as long as slot 1.
    const auto clip = lseendToneAudio({{-1, 0.5}, {0, 3.0}, {-1, 0.5}, {1, 1.0}});
    // A named enrolment with overwriting off skips slot 0, which Ada holds, even though that slot
    // scores highest, and it takes slot 1.
    const auto bob = diarizer.enrollSpeaker(clip, std::nullopt, "Bob", false);
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->index(), 1);
    EXPECT_EQ(bob->name(), "Bob");
    // Enrolment clears the timeline's frames and segments and the frame count fed to the model,
    // but it keeps the speakers.
    EXPECT_FALSE(diarizer.timeline()->hasSegments());
    EXPECT_EQ(diarizer.timeline()->numFrames(), 0);
    EXPECT_EQ(diarizer.timeline()->speakers().size(), 3u); // Ada, Bob and the unnamed slot 3 kept from before
    EXPECT_EQ(diarizer.framesFedToModel(), 0);
    diarizer.process(tone(1, 1.0), std::nullopt);
    // Because the count fed starts again at zero, the next first chunk drops its 2 warm-up frames
    // again: 10 − 2 = 8.
    EXPECT_EQ(diarizer.numFramesProcessed(), 8);

    // Without a name a taken slot may be chosen: the best score wins.
    const auto unnamed = diarizer.enrollSpeaker(clip, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->index(), 0);
}

// Captures everything an enrolment could change: the timeline snapshot, every model state array
// read out as floats, copies of both queues, and the frame count fed. expectSame builds a fresh
// capture and compares it field by field.
struct Before {
    DiarizerTimeline::Snapshot timeline;
    std::vector<std::vector<float>> state;
    StreamingChunkQueue audio, mel;
    std::int64_t framesFed;

    explicit Before(const LSEENDDiarizer& d)
        : timeline(d.timeline()->takeSnapshot()), audio(d.session()->audioQueue()), mel(d.session()->melQueue()),
          framesFed(d.framesFedToModel()) {
        for (const auto& array : d.session()->state().arrays())
            state.push_back(coreml::readFloats(*array));
    }
    void expectSame(const LSEENDDiarizer& d) const {
        const Before now(d);
        EXPECT_EQ(now.timeline, timeline);
        EXPECT_EQ(now.state, state);
        EXPECT_EQ(now.audio, audio);
        EXPECT_EQ(now.mel, mel);
        EXPECT_EQ(now.framesFed, framesFed);
    }
};

TEST(LSEENDDiarizer, AFailedEnrolmentPutsEverythingBack) {
    // Every scored slot is taken by a named speaker and overwriting is off.
    LSEENDDiarizer diarizer(lseendToneModel());
    diarizer.timeline()->upsertSpeaker("Ada", 0);
    diarizer.process(tone(2, 2.3), std::nullopt); // one chunk done, more audio pending
    const Before before(diarizer);
    // The clip's speaker scores in slot 0, which named Ada holds, and overwriting is off.
    // Enrolment returns empty and every part of the state is restored.
    EXPECT_FALSE(diarizer.enrollSpeaker(tone(0, 3.0), std::nullopt, "Bob", false));
    before.expectSame(diarizer);
    // Silence scores nothing.
    EXPECT_FALSE(diarizer.enrollSpeaker(std::vector<float>(48000, 0.0f), std::nullopt, "Bob", true));
    before.expectSame(diarizer);

    // The model fails inside the enrolment's own loop: the error passes and nothing stays changed.
    LSEENDDiarizer failing(ondrel::test::lseendFailingToneModel(2));
    failing.addAudio(tone(1, 0.5), std::nullopt);
    const Before fresh(failing);
    // The model's error passes out of enrollSpeaker unchanged, and the state is still restored to
    // what it was before the call.
    EXPECT_THROW(failing.enrollSpeaker(tone(0, 3.0), std::nullopt, "Bob", true), coreml::MLModelError);
    fresh.expectSame(failing);
}

TEST(LSEENDDiarizer, TheTimelineCanBeReplacedAndReadWhileAModelIsAttached) {
    LSEENDDiarizer diarizer(lseendToneModel());
    auto replacement = std::make_shared<DiarizerTimeline>(diarizer.timelineConfig());
    // The diarizer takes the given timeline object itself, so later frames land in the
    // replacement.
    diarizer.setTimeline(replacement);
    EXPECT_EQ(diarizer.timeline(), replacement);
    diarizer.process(tone(1, 1.5), std::nullopt);
    // The first chunk's 10 frames, less 2 warm-up frames, are finalized in the replacement.
    EXPECT_EQ(replacement->numFinalizedFrames(), 8);
}

// Supplies the shared contract suite with a loaded and an unloaded diarizer, sample audio, and
// LSEENDError as the error type named NotLoadedError.
struct LSEENDFactory {
    using NotLoadedError = LSEENDError;
    static std::shared_ptr<Diarizer> loaded() { return std::make_shared<LSEENDDiarizer>(lseendToneModel()); }
    static std::shared_ptr<Diarizer> unloaded() { return std::make_shared<LSEENDDiarizer>(); }
    static std::vector<float> audio() { return lseendToneAudio({{0, 1.5}, {1, 1.5}}); }
};

} // namespace
} // namespace solvane

namespace ondrel::test {
// Runs every DiarizerContract test against the LS-EEND factory under the LSEEND prefix.
INSTANTIATE_TYPED_TEST_SUITE_P(LSEEND, DiarizerContract, solvane::LSEENDFactory);
}
