// The streaming pipeline: end to end on the tone conversation with the tone models, and with scripted
// segmentation where exact frames matter (chunk parameters, activity thresholds, runs, slot matching,
// failures).
#include "Solvane/Diarizer/Core/DiarizerManager.hpp"

#include "Solvane/Diarizer/Core/DiarizationDER.hpp"
#include "Solvane/Diarizer/Core/DiarizerError.hpp"
#include "Solvane/Diarizer/Streaming/StreamingFixtures.hpp"
#include "Support/ToneConversation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace solvane {
namespace {

using namespace ondrel::test;
using namespace ondrel::test::streaming;

// Seconds between frame starts, 270 samples at 16,000 Hz. Frame f of a chunk placed at offset t
// starts at t + f × kStep. For example, frame 100 at a 100 s offset starts at 101.6875 s.
constexpr double kStep = 0.016875;

// A script entry: slot activity per frame given as classes over frame ranges, class 0 elsewhere.
std::vector<float> frames(std::initializer_list<std::tuple<int, int, int>> runs) {
    // Ranges are half-open, [from, to), over the 589 frames of one chunk. Where runs overlap, a
    // later run overwrites an earlier one.
    std::vector<int> classes(589, 0);
    for (const auto& [from, to, cls] : runs)
        std::fill(classes.begin() + from, classes.begin() + to, cls);
    return oneHotScores(classes);
}

// Keeps only speaker, start and end of each result segment, which is all the DER computation
// compares.
std::vector<DERSpeakerSegment> hypothesis(const DiarizationResult& result) {
    std::vector<DERSpeakerSegment> segments;
    for (const auto& s : result.segments)
        segments.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    return segments;
}

// Progress values are kept in the order the callback reported them.
struct Outcome {
    DiarizationResult result;
    std::vector<double> progress;
};

// Runs at 16,000 Hz. `atTime` shifts every segment time by that many seconds.
Outcome diarize(DiarizerManager& manager, std::span<const float> samples, double atTime = 0.0) {
    Outcome run;
    run.result = manager.performCompleteDiarization(samples, 16000, atTime,
                                                    [&](double p) { run.progress.push_back(p); });
    return run;
}

// Returns the message only for the processingFailed kind. Other DiarizerError kinds are prefixed
// "other kind: ", and a call that does not throw gives "no error". Other exception types pass
// through.
std::string processingFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const DiarizerError& error) {
        if (error.kind() == DiarizerError::Kind::processingFailed) return error.what();
        return std::string("other kind: ") + error.what();
    }
    return "no error";
}

// 25 s of conversation is 400,000 samples, read in 10 s chunks of 160,000 samples.
TEST(DiarizerManager, ToneConversationBecomesThreeStableSpeakers) {
    ModelFolder models;
    const ToneConversation conversation = makeToneConversation(25.0, 1);
    DiarizerConfig config;
    // With debugMode set, the result is expected to carry speakerDatabase and timings. The next
    // test checks that neither is present without it.
    config.debugMode = true;
    DiarizerManager manager(config);
    manager.initialize(models.toneModels());
    // The recorder wraps the same embedding model and replaces the manager's extractor, so every
    // waveform and mask passed to the model is captured.
    auto recorder = std::make_shared<RecordingExtractor>(manager.embeddingExtractor->model());
    manager.embeddingExtractor = recorder;

    const Outcome run = diarize(manager, conversation.samples);
    // Expected: 160,000 / 400,000 = 0.4 and 320,000 / 400,000 = 0.8 after the first two chunks.
    // The third chunk is capped at 1.0 (480,000 > 400,000), and a final 1.0 follows.
    EXPECT_EQ(run.progress, (std::vector<double>{0.4, 0.8, 1.0, 1.0}));
    // Chunks at samples 0, 160,000 and 320,000; the last one zero-padded.
    std::set<std::vector<float>> chunks;
    // A set of first-160,000-sample prefixes ignores call order and repeated calls for the same
    // chunk with other masks. A recorded waveform can be longer than the chunk.
    for (const auto& call : recorder->calls)
        chunks.insert(std::vector<float>(call.waveform.begin(), call.waveform.begin() + 160000));
    std::set<std::vector<float>> expected;
    // The last chunk copies only samples 320,000 to 400,000 and leaves its second half at zero.
    for (const std::size_t start : {0u, 160000u, 320000u}) {
        std::vector<float> chunk(160000, 0.0f);
        std::copy(conversation.samples.begin() + static_cast<std::ptrdiff_t>(start),
                  conversation.samples.begin() +
                      static_cast<std::ptrdiff_t>(std::min<std::size_t>(start + 160000, 400000)),
                  chunk.begin());
        expected.insert(chunk);
    }
    EXPECT_EQ(chunks, expected);

    // `der.mapping` pairs each hypothesis id with the reference label it was matched to.
    const DERResult der = DiarizationDER::compute(conversation.segments, hypothesis(run.result), 0.01);
    EXPECT_LT(der.der, 0.05) << "miss " << der.miss << " false alarm " << der.falseAlarm << " confusion "
                             << der.confusion;
    // Each tone is one speaker, numbered in slot order: tone 1 ("A") is "1", tone 2 "2", tone 3 "3".
    EXPECT_EQ(der.mapping, (std::map<std::string, std::string>{{"1", "A"}, {"2", "B"}, {"3", "C"}}));
    ASSERT_TRUE(run.result.speakerDatabase.has_value());
    EXPECT_EQ(run.result.speakerDatabase->size(), 3u);
    // Database ids are 1-based while tone directions are 0-based, so id "1" is compared with
    // direction 0.
    for (const auto& [id, embedding] : *run.result.speakerDatabase)
        EXPECT_GT(cosine(embedding, diarizerToneDirection(std::stoi(id) - 1)), 0.99) << id;
    // Order is checked only for neighbours whose starts fall in the same 10 s window, which here
    // means the same unoverlapped chunk. Segments from different chunks are not compared.
    for (std::size_t i = 1; i < run.result.segments.size(); ++i) {
        // Chunk order, then start order within a chunk.
        const auto& a = run.result.segments[i - 1];
        const auto& b = run.result.segments[i];
        if (std::floor(a.startTimeSeconds / 10.0) == std::floor(b.startTimeSeconds / 10.0)) {
            EXPECT_LE(a.startTimeSeconds, b.startTimeSeconds);
        }
    }
    ASSERT_TRUE(run.result.timings.has_value());
    // Loading and compilation times are expected as exact values; segmentation time is only
    // required to be positive.
    EXPECT_EQ(run.result.timings->audioLoadingSeconds, 0.0);
    EXPECT_EQ(run.result.timings->modelCompilationSeconds, 0.25);
    EXPECT_GT(run.result.timings->segmentationSeconds, 0.0);
    EXPECT_FALSE(run.result.chunkEmbeddings.has_value());
}

TEST(DiarizerManager, SpeakersPersistAcrossCallsAndKnownSpeakersAreMatched) {
    ModelFolder models;
    DiarizerManager manager;
    // Diarizing before initialize is rejected with a DiarizerError.
    EXPECT_THROW(manager.performCompleteDiarization(toneAudio(3.0, 0)), DiarizerError);
    manager.initialize(models.toneModels());

    // Default configuration: no debug mode, so no speaker database or timings.
    const Outcome first = diarize(manager, toneAudio(5.0, 0));
    ASSERT_EQ(first.result.segments.size(), 1u);
    EXPECT_EQ(first.result.segments[0].speakerId, "1");
    EXPECT_FALSE(first.result.speakerDatabase.has_value());
    EXPECT_FALSE(first.result.timings.has_value());
    // Starts are shifted by atTime, so the new tone's segment starts near 5.0 s and gets the next
    // id, "2".
    const Outcome second = diarize(manager, toneAudio(5.0, 1), 5.0);
    ASSERT_EQ(second.result.segments.size(), 1u);
    EXPECT_EQ(second.result.segments[0].speakerId, "2");
    EXPECT_NEAR(second.result.segments[0].startTimeSeconds, 5.0, 0.05);
    // The first tone again is matched to the existing speaker "1" instead of becoming "3".
    EXPECT_EQ(diarize(manager, toneAudio(5.0, 0)).result.segments.at(0).speakerId, "1");

    // Empty input gives no segments and a single progress report of 1.0.
    const Outcome empty = diarize(manager, {});
    EXPECT_TRUE(empty.result.segments.empty());
    EXPECT_EQ(empty.progress, std::vector<double>{1.0});

    // Known speakers enrolled from their JSON records are matched instead of created.
    DiarizerManager known;
    known.initialize(models.toneModels());
    std::vector<Speaker> speakers;
    // Each record goes through toJson, dump, parse and fromJson before enrolment, so the JSON
    // round trip is exercised too.
    for (const auto& [id, slot] : {std::pair{"alice", 0}, std::pair{"bob", 2}}) {
        const Speaker record(id, std::string("Name ") + id, diarizerToneDirection(slot), 30.0f);
        speakers.push_back(Speaker::fromJson(foundation::Json::parse(record.toJson().dump())));
    }
    known.initializeKnownSpeakers(speakers);
    // One 10 s chunk: bob's tone (slot 2) at 0–4 s, then alice's tone (slot 0) at 5–9 s. Segments
    // are in start order, so bob comes first.
    std::vector<float> both(160000, 0.0f);
    addTone(both, 2, 0.0, 4.0);
    addTone(both, 0, 5.0, 9.0);
    const Outcome matched = diarize(known, both);
    ASSERT_EQ(matched.result.segments.size(), 2u);
    EXPECT_EQ(matched.result.segments[0].speakerId, "bob");
    EXPECT_EQ(matched.result.segments[1].speakerId, "alice");
    // Matching enrolled speakers adds none: the count stays at the two enrolled.
    EXPECT_EQ(known.speakerManager.speakerCount(), 2);

    // After cleanup the manager is unavailable, but speakers "1" and "2" from the earlier calls
    // remain.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.speakerManager.speakerCount(), 2);
}

TEST(DiarizerManager, ChunkParametersAreCheckedBeforeAnyChunkRuns) {
    ModelFolder models;
    ScriptedSegmentation script;
    script.table = {frames({{0, 589, 1}})};
    const DiarizerModels scripted = models.scriptedModels(script);
    const std::vector<float> audio = toneAudio(20.0, 0);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();

    struct Case {
        float duration, overlap;
        std::vector<double> progress; // when it runs
        std::string error;            // when it is rejected
    };
    // The expectations count durations in whole seconds. 10.4 s runs as 160,000 of 320,000 samples
    // (progress 0.5, 1.0, then the final 1.0). 10.5 s counts as 176,000 samples and is rejected. 4
    // s with 1 s overlap advances 3 s = 48,000 samples, so 0.15 per chunk, capped at 1.0. An
    // overlap larger than the duration runs no chunk and reports only the final 1.0.
    const std::vector<Case> cases = {
        {10.4f, 0.0f, {0.5, 1.0, 1.0}, ""},
        {4.0f, 1.0f, {0.15, 0.3, 0.45, 0.6, 0.75, 0.9, 1.0, 1.0}, ""},
        {10.5f,
         0.0f,
         {},
         "Processing failed: Chunk of 176000 samples is longer than the model input of 160000 samples"},
        {5.0f, 7.0f, {1.0}, ""},
        {10.0f,
         10.0f,
         {},
         "Processing failed: Chunk overlap equals the chunk duration: the chunks would not advance"},
        {nan, 0.0f, {}, "Processing failed: Chunk duration and overlap must be finite numbers of seconds"},
        {10.0f, inf, {}, "Processing failed: Chunk duration and overlap must be finite numbers of seconds"},
        {3e38f, 0.0f, {}, "Processing failed: Chunk duration or overlap is too large to count in samples"},
    };
    for (const Case& c : cases) {
        DiarizerConfig config;
        config.chunkDuration = c.duration;
        config.chunkOverlap = c.overlap;
        DiarizerManager manager(config);
        manager.initialize(scripted);
        auto recorder = std::make_shared<RecordingExtractor>(scripted.embeddingModel);
        manager.embeddingExtractor = recorder;
        // A rejected configuration must fail before any embedding call, so the recorder stays
        // empty.
        if (c.error.empty()) {
            EXPECT_EQ(diarize(manager, audio).progress, c.progress) << c.duration << " " << c.overlap;
        } else {
            EXPECT_EQ(processingFailure([&] { diarize(manager, audio); }), c.error);
            EXPECT_TRUE(recorder->calls.empty());
        }
    }
}

TEST(DiarizerManager, SlotActivityRunsAndMatchingWithScriptedFrames) {
    ModelFolder models;
    ScriptedSegmentation script;
    // The script entry is chosen by the chunk's first sample, which entryAudio sets to the entry
    // index. Class 4 marks slots 0 and 1 together.
    script.table = {
        // 0: slot 0 active in exactly minActiveFramesCount frames.
        frames({{100, 110, 1}}),
        // 1: slot 0 in 40 frames, 35 of them overlapped by slot 1.
        frames({{100, 105, 1}, {105, 140, 4}}),
        // 2: slot 0 in runs of 50 and 60 frames.
        frames({{10, 60, 1}, {100, 160, 1}}),
        // 3: slots 0 and 1 on the same voice, one after the other; slot 0 to the last frame.
        frames({{0, 100, 1}, {200, 300, 2}, {400, 589, 1}}),
    };
    const DiarizerModels scripted = models.scriptedModels(script);
    const auto entryAudio = [](int entry) {
        std::vector<float> audio = toneAudio(10.0, 0);
        audio[0] = static_cast<float>(entry);
        return audio;
    };

    // Neither entry is expected to yield a speaker. Entry 0 has exactly the threshold number of
    // active frames; entry 1 has slot 0 alone in only 5 frames.
    for (const int entry : {0, 1}) {
        DiarizerManager manager;
        manager.initialize(scripted);
        EXPECT_TRUE(diarize(manager, entryAudio(entry)).result.segments.empty()) << entry;
        EXPECT_EQ(manager.speakerManager.speakerCount(), 0) << entry;
    }

    DiarizerManager manager;
    manager.initialize(scripted);
    // Only the 60-frame run is reported. It starts at 100 + 100 × 0.016875 = 101.6875 s and ends
    // at 100 + 160 × 0.016875 = 102.7 s.
    const auto runs = diarize(manager, entryAudio(2), 100.0).result.segments;
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].speakerId, "1");
    EXPECT_FLOAT_EQ(runs[0].startTimeSeconds, static_cast<float>(100.0 + 100 * kStep));
    EXPECT_FLOAT_EQ(runs[0].endTimeSeconds, static_cast<float>(100.0 + 160 * kStep));
    const float norm = std::sqrt(std::inner_product(runs[0].embedding.begin(), runs[0].embedding.end(),
                                                    runs[0].embedding.begin(), 0.0f));
    // Expected quality: 110 active frames in total (50 + 60) over the 60-frame run, about 1.833,
    // times the embedding norm over 10, capped at 1.
    EXPECT_NEAR(runs[0].qualityScore, 110.0f / 60.0f * std::min(norm / 10.0f, 1.0f), 1e-5f);

    // Both slots become speaker "1"; the 4 s chunk is zero-padded, yet the run still active at the last
    // frame ends at offset + 589 frames.
    std::vector<float> padded = entryAudio(3);
    // 64,000 samples is 4 s, well short of the 160,000-sample chunk.
    padded.resize(64000);
    DiarizerManager same;
    same.initialize(scripted);
    // Expected starts and ends: the second run starts at 2 + 200 × 0.016875 = 5.375 s, and the
    // last ends at 2 + 589 × 0.016875 = 11.939375 s, beyond the 4 s of audio.
    const auto matched = diarize(same, padded, 2.0).result.segments;
    ASSERT_EQ(matched.size(), 3u);
    for (const auto& segment : matched)
        EXPECT_EQ(segment.speakerId, "1");
    EXPECT_FLOAT_EQ(matched[1].startTimeSeconds, static_cast<float>(2.0 + 200 * kStep));
    EXPECT_FLOAT_EQ(matched[2].endTimeSeconds, static_cast<float>(2.0 + 589 * kStep));
    // Both slots matched to one voice leave a single speaker.
    EXPECT_EQ(same.speakerManager.speakerCount(), 1);
}

TEST(DiarizerManager, AFailingChunkEndsTheCallAndKeepsEarlierSpeakers) {
    ModelFolder models;
    ScriptedSegmentation script;
    // Only entry 0 exists, so a chunk whose first sample is not 0 has no script entry.
    script.table = {frames({{0, 589, 1}})};
    DiarizerManager manager;
    manager.initialize(models.scriptedModels(script));
    std::vector<float> audio = toneAudio(20.0, 0);
    audio[160000] = 5.0f; // no such script entry: the second chunk's prediction fails
    // The model's own error type escapes, not a DiarizerError. The speaker from the first chunk is
    // still kept.
    EXPECT_THROW(diarize(manager, audio), coreml::MLModelError);
    EXPECT_EQ(manager.speakerManager.speakerIds(), std::vector<std::string>{"1"});

    // A segmentation without frames is rejected, not indexed.
    ScriptedSegmentation none;
    // Zero frames with an empty score table.
    none.frames = 0;
    none.table = {{}};
    DiarizerManager empty;
    empty.initialize(models.scriptedModels(none));
    EXPECT_EQ(processingFailure([&] { diarize(empty, toneAudio(2.0, 0)); }),
              "Processing failed: Segmentation model returned no frames");
}

TEST(DiarizerManager, ClipEmbeddingAndValidation) {
    ModelFolder models;
    DiarizerManager manager;
    // Clip embedding also requires initialize first.
    EXPECT_THROW(manager.extractSpeakerEmbedding(toneAudio(1.0, 0)), DiarizerError);
    manager.initialize(models.toneModels());
    auto recorder = std::make_shared<RecordingExtractor>(manager.embeddingExtractor->model());
    manager.embeddingExtractor = recorder;

    std::vector<float> clip = toneAudio(25.0, 1);
    clip[0] = 0.125f;
    // A 25 s clip passes only its first 160,000 samples to the model, with a mask of all 589
    // frames set to 1.
    const std::vector<float> embedding = manager.extractSpeakerEmbedding(clip);
    EXPECT_GT(cosine(embedding, diarizerToneDirection(1)), 0.99);
    EXPECT_GT(std::sqrt(std::inner_product(embedding.begin(), embedding.end(), embedding.begin(), 0.0f)),
              9.0f);
    ASSERT_EQ(recorder->calls.size(), 1u);
    EXPECT_TRUE(std::equal(clip.begin(), clip.begin() + 160000, recorder->calls[0].waveform.begin()));
    EXPECT_EQ(recorder->calls[0].mask, std::vector<float>(589, 1.0f));

    // 4 s are repeated to fill the 160,000-sample input; every 997th sample is probed.
    const std::vector<float> shortClip(clip.begin(), clip.begin() + 64000);
    manager.extractSpeakerEmbedding(shortClip);
    for (std::size_t i = 0; i < 160000; i += 997)
        ASSERT_EQ(recorder->calls[1].waveform[i], shortClip[i % 64000]) << i;

    ScriptedSegmentation renamed;
    // Under the renamed output, the frame count cannot be read from the model's output shape.
    renamed.outputName = "logits";
    renamed.table = {oneHotScores(std::vector<int>(589, 1))};
    DiarizerManager undeclared;
    undeclared.initialize(models.scriptedModels(renamed));
    EXPECT_EQ(processingFailure([&] { undeclared.extractSpeakerEmbedding(clip); }),
              "Processing failed: Cannot determine segmentation frame count from model output shape");

    // 8,000 samples is 0.5 s: too short, and all zeros so too quiet.
    const AudioValidationResult silence = manager.validateAudio(std::vector<float>(8000, 0.0f));
    EXPECT_EQ(silence,
              (AudioValidationResult{
                  false, 0.5f, {"Audio too short (minimum 1 second)", "Audio too quiet or silent"}}));
    // Empty audio is expected to collect three issues.
    EXPECT_EQ(manager.validateAudio({}).issues.size(), 3u);
    EXPECT_TRUE(manager.validateAudio(toneAudio(1.0, 0)).isValid);
    // 256 values of 0.001 have a norm of only sqrt(256 × 1e-6) = 0.016; that embedding is
    // rejected, and so is one with a NaN.
    EXPECT_FALSE(manager.validateEmbedding(std::vector<float>(256, 0.001f)));
    EXPECT_FALSE(
        manager.validateEmbedding(std::vector<float>{1.0f, std::numeric_limits<float>::quiet_NaN()}));
    EXPECT_TRUE(manager.validateEmbedding(diarizerToneDirection(0)));
}

} // namespace
} // namespace solvane
