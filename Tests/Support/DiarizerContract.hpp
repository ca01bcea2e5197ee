// The contract every streaming diarizer meets, as a typed test suite. A conformer's tests instantiate it
// with a factory type:
//   struct Factory {
//       using NotLoadedError = ...;                             // the error thrown without models
//       static std::shared_ptr<solvane::Diarizer> loaded();     // models loaded, a fresh session
//       static std::shared_ptr<solvane::Diarizer> unloaded();   // no models
//       static std::vector<float> audio();                      // at the target rate, several model steps
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, DiarizerContract, Factory);
#pragma once

#include "Solvane/Diarizer/Diarizer.hpp"

#include <gtest/gtest.h>

namespace ondrel::test {

// The fixture holds no state: every test gets its diarizers from the factory's static functions,
// so each loaded() call starts a separate session.
template <class Factory> class DiarizerContract : public ::testing::Test {};

TYPED_TEST_SUITE_P(DiarizerContract);

TYPED_TEST_P(DiarizerContract, IsAvailableOnceLoadedAndNotAfterCleanup) {
    // Availability follows the models alone: an unloaded diarizer starts unavailable, and cleanup
    // must bring a loaded one back to that answer.
    EXPECT_FALSE(TypeParam::unloaded()->isAvailable());
    const auto diarizer = TypeParam::loaded();
    EXPECT_TRUE(diarizer->isAvailable());
    diarizer->cleanup();
    EXPECT_FALSE(diarizer->isAvailable());
}

TYPED_TEST_P(DiarizerContract, ProcessWithNothingReadyReturnsNoneAndLeavesTheTimeline) {
    const auto diarizer = TypeParam::loaded();
    // Processing the audio first uses up every step it makes ready, so the later call without
    // audio has nothing buffered and must leave the snapshot unchanged.
    diarizer->process(TypeParam::audio(), std::nullopt);
    const auto before = diarizer->timeline()->takeSnapshot();
    EXPECT_FALSE(diarizer->process().has_value());
    EXPECT_EQ(diarizer->timeline()->takeSnapshot(), before);
}

TYPED_TEST_P(DiarizerContract, ResetClearsAudioFramesAndSpeakersButKeepsTheModels) {
    const auto diarizer = TypeParam::loaded();
    const auto audio = TypeParam::audio();
    // An ASSERT, because the checks below mean nothing unless the audio produced a step; the
    // speaker and the extra buffered audio give reset three kinds of state to clear.
    ASSERT_TRUE(diarizer->process(audio, std::nullopt).has_value());
    diarizer->timeline()->upsertSpeaker("Ada");
    diarizer->addAudio(audio, std::nullopt);
    diarizer->reset();
    EXPECT_TRUE(diarizer->isAvailable());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
    EXPECT_TRUE(diarizer->timeline()->speakers().empty());
    EXPECT_FALSE(diarizer->process().has_value()); // the buffered audio is gone
    // The same audio still yields a step after reset, which shows that the models were kept.
    EXPECT_TRUE(diarizer->process(audio, std::nullopt).has_value());
}

TYPED_TEST_P(DiarizerContract, ASecondFinalizeSessionReturnsNone) {
    const auto diarizer = TypeParam::loaded();
    diarizer->process(TypeParam::audio(), std::nullopt);
    // Only the second call is checked; the first call's result is ignored.
    diarizer->finalizeSession();
    EXPECT_FALSE(diarizer->finalizeSession().has_value());
}

TYPED_TEST_P(DiarizerContract, ModelRunningRequirementsThrowTheNotLoadedError) {
    using Error = typename TypeParam::NotLoadedError;
    const auto diarizer = TypeParam::unloaded();
    const auto audio = TypeParam::audio();
    EXPECT_THROW(diarizer->process(), Error);
    EXPECT_THROW(diarizer->process(audio, std::nullopt), Error);
    EXPECT_THROW(diarizer->processComplete(audio, std::nullopt, std::nullopt, true, {}), Error);
    EXPECT_THROW(diarizer->enrollSpeaker(audio, std::nullopt, "Ada", false), Error);
    EXPECT_THROW(diarizer->finalizeSession(), Error);
}

TYPED_TEST_P(DiarizerContract, FramesProcessedCountsTheFinalizedFramesSinceTheLastReset) {
    const auto diarizer = TypeParam::loaded();
    const auto audio = TypeParam::audio();
    diarizer->process(audio, std::nullopt);
    EXPECT_GT(diarizer->numFramesProcessed(), 0);
    EXPECT_EQ(diarizer->numFramesProcessed(), diarizer->timeline()->numFinalizedFrames());
    diarizer->reset();
    // Feeding half the audio after reset checks that the count restarted from 0 and still matches
    // the timeline's finalized frames.
    diarizer->process(std::span(audio).first(audio.size() / 2), std::nullopt);
    EXPECT_EQ(diarizer->numFramesProcessed(), diarizer->timeline()->numFinalizedFrames());
}

// Each TYPED_TEST_P above must be named here to run for the instantiated factories.
REGISTER_TYPED_TEST_SUITE_P(DiarizerContract, IsAvailableOnceLoadedAndNotAfterCleanup,
                            ProcessWithNothingReadyReturnsNoneAndLeavesTheTimeline,
                            ResetClearsAudioFramesAndSpeakersButKeepsTheModels,
                            ASecondFinalizeSessionReturnsNone, ModelRunningRequirementsThrowTheNotLoadedError,
                            FramesProcessedCountsTheFinalizedFramesSinceTheLastReset);

} // namespace ondrel::test
