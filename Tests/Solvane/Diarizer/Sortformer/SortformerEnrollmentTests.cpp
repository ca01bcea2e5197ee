/*
 * Checks speaker enrollment on a Sortformer diarizer that has its models loaded. Enrollment runs a
 * voice clip through the model and fills the speaker cache and FIFO. It also names a speaker slot,
 * but it does not move the timeline or the frame counter, so a later `process` call still starts
 * at frame 0. Each test captures the log and compares exact warning and info lines. It also checks
 * three failure paths: failed enrollments leave no buffered audio, a slot that already has a name
 * is renamed only when overwriting is allowed, and enrolling while segments exist resets them.
 */
#include "Solvane/Diarizer/Sortformer/SortformerDiarizerFixture.hpp"
#include "Support/LogCapture.hpp"

#include <gtest/gtest.h>

using namespace solvane;
using namespace ondrel::test;
using Level = AppLogger::Level;

namespace {

// Single-speaker tone audio built from one (speaker, seconds) pair, so tone `speaker` lands in
// timeline slot `speaker`.
std::vector<float> voice(int speaker, double seconds) {
    return sortformerToneAudio({{speaker, seconds}});
}

// Returns nullopt when the timeline has no speaker at `slot`, so a missing slot compares unequal
// to any name.
std::optional<std::string> nameAt(const SortformerDiarizer& diarizer, std::int64_t slot) {
    const auto speakers = diarizer.timeline()->speakers();
    const auto it = speakers.find(slot);
    return it == speakers.end() ? std::nullopt : it->second->name();
}

} // namespace

TEST(SortformerEnrollment, ThreeSecondsOfOneVoiceNameItsSlotAndStayInTheSpeakerCache) {
    const auto diarizer = loadedSortformerDiarizer();
    LogCapture log;
    // The last argument is the overwrite flag; with nothing enrolled yet it has no effect.
    const auto speaker = diarizer->enrollSpeaker(voice(1, 3.0), std::nullopt, "Ada", false);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->index(), 1);
    EXPECT_EQ(speaker->name(), "Ada");
    EXPECT_EQ(nameAt(*diarizer, 1), "Ada");
    // Enrollment must not leave segments or advance frame counts; otherwise the real stream below
    // would not begin at frame 0.
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    // 3 s run five chunks of six frames into the FIFO.
    EXPECT_EQ(diarizer->state().spkcacheLength + diarizer->state().fifoLength, 30);
    // 48000 samples for 3.0 s implies 16 kHz input.
    EXPECT_EQ(log.lines(Level::info).back(),
              "Enrolled speaker named 'Ada' with 48000 samples (3.0s), spkcache=0, fifo=30");

    // The stream proper starts at frame 0 and files that voice under the name.
    const auto first = diarizer->process(voice(1, 2.0), std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunkResult.startFrame, 0);
    diarizer->finalizeSession();
    // `at(1)` throws if slot 1 is missing, so this also proves the streamed voice went to the
    // enrolled slot.
    const auto segments = diarizer->timeline()->speakers().at(1)->finalizedSegments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].startFrame, 0);
}

TEST(SortformerEnrollment, FailedEnrolmentsWarnAndLeaveNoAudioBehind) {
    // `enrolledLine` says whether an "Enrolled speaker" info line is expected in addition to the
    // warnings.
    struct Case {
        const char* name;
        std::vector<float> audio;
        std::optional<std::string> named;
        std::vector<std::string> warnings;
        bool enrolledLine;
    };
    const Case cases[] = {
        {"one second",
         voice(0, 1.0),
         "Ada",
         {"Failed to enroll speaker named 'Ada': not enough audio was provided. Please provide at least 1.04 "
          "seconds of speech."},
         false},
        {"silence",
         std::vector<float>(48000, 0.0f),
         std::nullopt,
         {"Failed to enroll speaker (no name) because no speech detected"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto diarizer = loadedSortformerDiarizer();
        LogCapture log;
        EXPECT_FALSE(diarizer->enrollSpeaker(c.audio, std::nullopt, c.named, false));
        EXPECT_EQ(log.lines(Level::warning), c.warnings);
        EXPECT_EQ(log.contains(Level::info, "Enrolled speaker"), c.enrolledLine);
        EXPECT_TRUE(diarizer->timeline()->speakers().empty());
        // Nothing of the clip is buffered: the next stream needs its whole first chunk.
        const auto audio = voice(2, 1.5);
        // With 16679 samples no chunk is complete. The 16680th sample completes the first chunk,
        // which must start at frame 0. Any enrollment audio left buffered would have produced the
        // update earlier.
        EXPECT_FALSE(diarizer->process(std::span(audio).first(16679), std::nullopt));
        const auto update = diarizer->process(std::span(audio).subspan(16679, 1), std::nullopt);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->chunkResult.startFrame, 0);
    }
}

TEST(SortformerEnrollment, ASecondVoiceOnANamedSlotOverwritesOnlyWhenAllowed) {
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        const auto diarizer = loadedSortformerDiarizer();
        // Voice 2 lands in slot 2 as "Ada" and voice 0 in slot 0 as "Cy"; the second enrollment
        // shows that other slots are not touched.
        ASSERT_TRUE(diarizer->enrollSpeaker(voice(2, 3.0), std::nullopt, "Ada", false));
        ASSERT_TRUE(diarizer->enrollSpeaker(voice(0, 3.0), std::nullopt, "Cy", false));
        LogCapture log;
        // The same voice matches slot 2 again. Its name is replaced only when `overwrite` is true,
        // and a null speaker is returned otherwise.
        const auto speaker = diarizer->enrollSpeaker(voice(2, 3.0), std::nullopt, "Bob", overwrite);
        EXPECT_EQ(speaker != nullptr, overwrite);
        EXPECT_EQ(nameAt(*diarizer, 2), overwrite ? "Bob" : "Ada");
        EXPECT_EQ(nameAt(*diarizer, 0), "Cy");
        // Renaming reuses the matched slot, so the speaker count stays at two in both branches.
        EXPECT_EQ(diarizer->timeline()->speakers().size(), 2u);
        EXPECT_EQ(
            log.lines(Level::warning),
            (std::vector<std::string>{
                overwrite
                    ? "Newly-enrolled speaker named 'Bob' will overwrite the old one named Ada at index 2"
                    : "Failed to enroll speaker named 'Bob': diarizer matched existing speaker 'Ada' at "
                      "index 2 and overwritingAssignedSpeakerName=false"}));
    }
}

TEST(SortformerEnrollment, EmptyAudioNeedsNoModelsAndSegmentsAreResetWithAWarning) {
    {
        // A default-constructed diarizer has no models. Empty audio is still refused with the
        // no-speech warning, so that check comes before any model is used.
        SortformerDiarizer unloaded;
        LogCapture log;
        EXPECT_FALSE(unloaded.enrollSpeaker({}, std::nullopt, "Ada", false));
        EXPECT_EQ(
            log.lines(Level::warning),
            (std::vector<std::string>{"Failed to enroll speaker named 'Ada' because no speech detected"}));
    }
    const auto diarizer = loadedSortformerDiarizer();
    // An unnamed 3 s stream creates segments, so the enrollment below hits the reset path.
    diarizer->process(voice(3, 3.0), std::nullopt);
    ASSERT_TRUE(diarizer->timeline()->hasSegments());
    LogCapture log;
    // Enrollment with no name still succeeds. The warning announces the reset, and the enrolled
    // voice keeps its slot afterwards.
    ASSERT_TRUE(diarizer->enrollSpeaker(voice(1, 3.0), std::nullopt, std::nullopt, false));
    EXPECT_EQ(log.lines(Level::warning),
              (std::vector<std::string>{
                  "Trying to enroll a speaker while timeline has segments; timeline will be reset"}));
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    EXPECT_EQ(diarizer->timeline()->speakers().count(1), 1u);
}
