// Powerset segmentation through the runtime: the tone model's frames decode to the tones present, the model
// input is the slice padded or cut to 160,000 samples, and the decoding table on scripted scores.
#include "Solvane/Diarizer/Segmentation/SegmentationProcessor.hpp"

#include "Solvane/Diarizer/Core/DiarizerError.hpp"
#include "Solvane/Diarizer/Streaming/StreamingFixtures.hpp"

#include <gtest/gtest.h>

namespace solvane {
namespace {

using namespace ondrel::test;
using namespace ondrel::test::streaming;
using Slots = std::vector<float>;

// Each of the 3 slots is set to 1.0 where the class's kPowerset row marks it.
Slots slotsOf(int cls) {
    Slots slots(3, 0.0f);
    for (std::size_t s = 0; s < 3; ++s)
        if (SegmentationProcessor::kPowerset[static_cast<std::size_t>(cls)][s]) slots[s] = 1.0f;
    return slots;
}

TEST(SegmentationProcessor, ToneFramesDecodeToTheTonesPresent) {
    ModelFolder models;
    // 2 s each: silence, tone 1, tone 2, tone 3, tones 1 and 3 together.
    std::vector<float> audio(160000, 0.0f);
    // Five 2 s sections: silence, tone 1, tone 2, tone 3, then tones 1 and 3 together over 8–10 s.
    addTone(audio, 0, 2.0, 4.0);
    addTone(audio, 1, 4.0, 6.0);
    addTone(audio, 2, 6.0, 8.0);
    addTone(audio, 0, 8.0, 10.0);
    addTone(audio, 2, 8.0, 10.0);

    // A single 160,000-sample chunk gives one segment of 589 frames.
    const auto result = SegmentationProcessor().getSegments(audio, *models.toneSegmentation(), 160000);
    ASSERT_EQ(result.segments.size(), 1u);
    const auto& frames = result.segments[0];
    ASSERT_EQ(frames.size(), 589u);
    int decisive = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const auto gates = diarizerToneGates(audio, static_cast<std::int64_t>(f));
        // A gate right at one half may round either way in single precision.
        if (std::any_of(gates.begin(), gates.end(), [](double g) { return std::fabs(g - 0.5) < 0.02; }))
            continue;
        ++decisive;
        EXPECT_EQ(frames[f], slotsOf(diarizerToneClass(gates))) << "frame " << f;
    }
    // At least 571 of 589 frames must be decisive; only gates near one half are skipped.
    EXPECT_GT(decisive, 570);
    // Frame f's window starts at f x 270 samples; each probe lies well inside one section.
    EXPECT_EQ(frames[50], slotsOf(0));  // silence
    EXPECT_EQ(frames[170], slotsOf(1)); // tone 1 -> slot 0
    EXPECT_EQ(frames[290], slotsOf(2)); // tone 2 -> slot 1
    EXPECT_EQ(frames[410], slotsOf(3)); // tone 3 -> slot 2
    EXPECT_EQ(frames[530], slotsOf(5)); // tones 1 and 3 -> slots 0 and 2
}

TEST(SegmentationProcessor, ModelInputIsTheSlicePaddedOrCutTo160000Samples) {
    ModelFolder models;
    ScriptedSegmentation script;
    script.table = {oneHotScores(std::vector<int>(589, 0))};
    // With echoAudio the scripted model returns its input as `audio_seen`, so the exact padded
    // input can be read back.
    script.echoAudio = true;
    const auto model = models.scripted(script);

    // Sample 0 is 0 so entry 0 is used. Every other sample is at least 0.25, so zero padding
    // cannot be mistaken for copied audio.
    std::vector<float> slice(192000);
    for (std::size_t i = 0; i < slice.size(); ++i)
        slice[i] = i == 0 ? 0.0f : 0.25f + static_cast<float>(i % 97) * 0.01f;
    const SegmentationProcessor processor;
    for (const std::size_t length : {std::size_t{64000}, std::size_t{192000}}) {
        // 64,000 samples are padded with zeros to 160,000; 192,000 are cut to their first 160,000.
        const auto result = processor.getSegments(std::span(slice).first(length), *model, 160000);
        const std::vector<float> seen =
            coreml::readFloats(*coreml::multiArrayFeature(*result.featureProvider, "audio_seen"));
        ASSERT_EQ(seen.size(), 160000u);
        const std::size_t copied = std::min<std::size_t>(length, 160000);
        EXPECT_TRUE(
            std::equal(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(copied), slice.begin()));
        EXPECT_TRUE(std::all_of(seen.begin() + static_cast<std::ptrdiff_t>(copied), seen.end(), [](float v) {
            return v == 0.0f;
        })) << length;
    }
}

TEST(SegmentationProcessor, DecodesTheArgMaxThroughThePowersetTable) {
    ModelFolder models;
    // Frame 0: all equal; 1: class 5 highest; 2: classes 2 and 4 tied; 3..9: each class in turn; the rest
    // class 0.
    std::vector<float> scores(589 * 7, 0.0f);
    // All seven equal at 0.3: the expected decision is class 0, the first of the tied maxima.
    std::fill_n(scores.begin(), 7, 0.3f);
    // Class 5 decodes to slots 0 and 2.
    scores[7 + 5] = 2.0f;
    // Classes 2 and 4 tie at 1.5: the earlier, class 2, is expected to win.
    scores[14 + 2] = 1.5f;
    scores[14 + 4] = 1.5f;
    for (int c = 0; c < 7; ++c)
        scores[static_cast<std::size_t>((3 + c) * 7 + c)] = 1.0f;
    ScriptedSegmentation script;
    script.table = {scores};
    // Ten zero samples select entry 0 and are padded to the 160,000-sample input.
    const auto segments = SegmentationProcessor()
                              .getSegments(std::vector<float>(10, 0.0f), *models.scripted(script), 160000)
                              .segments;

    EXPECT_EQ(segments[0][0], slotsOf(0));
    EXPECT_EQ(segments[0][1], (Slots{1, 0, 1}));
    EXPECT_EQ(segments[0][2], slotsOf(2));
    for (int c = 0; c < 7; ++c)
        EXPECT_EQ(segments[0][static_cast<std::size_t>(3 + c)], slotsOf(c)) << "class " << c;
    // No powerset class marks more than two slots.
    for (const auto& frame : segments[0])
        EXPECT_LE(std::count(frame.begin(), frame.end(), 1.0f), 2);
}

TEST(SegmentationProcessor, RejectsOutputsOutsideTheContract) {
    ModelFolder models;
    const std::vector<float> audio(100, 0.0f);
    const auto failure = [&](const ScriptedSegmentation& script) {
        try {
            SegmentationProcessor().getSegments(audio, *models.scripted(script), 160000);
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed);
            return std::string(error.what());
        }
        return std::string("no error");
    };
    ScriptedSegmentation eight;
    // 8 classes do not fit the 7-row powerset table.
    eight.classes = 8;
    eight.table = {oneHotScores(std::vector<int>(589, 7), 8)};
    EXPECT_EQ(failure(eight),
              "Processing failed: Segmentation output has 8 classes; the powerset decoding needs 7");

    ScriptedSegmentation renamed;
    // The `segments` output is looked up by name, so a renamed output is reported as missing.
    renamed.outputName = "logits";
    renamed.table = {oneHotScores(std::vector<int>(589, 1))};
    EXPECT_EQ(failure(renamed), "Processing failed: Missing segments output from segmentation model");
}

} // namespace
} // namespace solvane
