// Offline windowed segmentation: the tone Segmentation model through the runtime on the tone conversation,
// batching and pooled inputs, the sliding window refill, decoding with scripted scores, the chunk handler,
// statistics and profiling lines, cancellation and the trace intervals.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Platform/Logging/Signposter.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Solvane/Shared/ArrayAudioSampleSource.hpp"
#include "Solvane/Shared/CancellationError.hpp"
#include "Support/LogCapture.hpp"
#include "Support/OfflineDiarizerToneModels.hpp"
#include "Support/StderrCapture.hpp"
#include "Support/ToneConversation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <span>
#include <stdexcept>

namespace solvane {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArrayDataType;
using Level = AppLogger::Level;
using Tables = std::vector<std::vector<std::vector<float>>>;

// A segmentation model that records every input and either forwards to a real model or answers from a script.
// `hook` runs before each answer with the call index (0 is the warm-up) and may throw.
class TestModel final : public OfflineModel {
  public:
    // A real model to forward to; when it is null the script answers instead.
    std::shared_ptr<coreml::MLModel> inner;
    // Builds the answer from the batch size, the first dimension of the audio input.
    std::function<std::map<std::string, MLFeatureValue>(std::int64_t batch)> script;
    std::function<void(std::size_t call)> hook;
    // When set, a float copy of each audio input is kept, since the recorded arrays can be pooled
    // and refilled by later calls.
    bool keepInputs = false;

    // Mutable so the const prediction can record; index 0 of each list is the warm-up call
    // whenever one is made.
    mutable std::vector<std::vector<std::int64_t>> shapes;
    // The audio arrays themselves, compared by pointer with the optimizer's pooled buffers.
    mutable std::vector<std::shared_ptr<coreml::MLMultiArray>> arrays;
    mutable std::vector<std::vector<float>> inputs; // with keepInputs

    // Records the audio input's shape, array and optionally its values, runs the hook with the
    // call index, then forwards or answers from the script; a throwing hook ends the call before
    // any answer.
    std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& input,
               const coreml::MLPredictionOptions& options) const override {
        const auto audio = coreml::multiArrayFeature(input, "audio");
        shapes.push_back(audio->shape());
        arrays.push_back(audio);
        if (keepInputs) inputs.push_back(coreml::readFloats(*audio));
        if (hook) hook(shapes.size() - 1);
        if (inner) return inner->prediction(input, options);
        return std::make_shared<coreml::MLDictionaryFeatureProvider>(script(audio->shape()[0]));
    }
};

// Wraps values as a float32 multi-array feature of the given shape.
MLFeatureValue array(std::vector<std::int64_t> shape, const std::vector<float>& values) {
    return MLFeatureValue::withMultiArray(
        coreml::makeArray(std::move(shape), MLMultiArrayDataType::float32, values));
}

// Every window gets the same frames of scores.
std::function<std::map<std::string, MLFeatureValue>(std::int64_t)>
sameFrames(const std::vector<std::vector<float>>& frames, const std::string& name = "segments") {
    // The answer has shape [batch, frames, classes], the same frames repeated for each batch row,
    // under name.
    return [frames, name](std::int64_t batch) {
        std::vector<float> values;
        for (std::int64_t b = 0; b < batch; ++b)
            for (const auto& f : frames)
                values.insert(values.end(), f.begin(), f.end());
        return std::map<std::string, MLFeatureValue>{
            {name, array({batch, static_cast<std::int64_t>(frames.size()),
                          static_cast<std::int64_t>(frames.front().size())},
                         values)}};
    };
}

// A table held frame after frame in one array, as rows of `width` values.
std::vector<std::vector<float>> rowsOf(std::span<const float> table, std::int64_t width) {
    // A trailing part shorter than width is dropped.
    const auto w = static_cast<std::size_t>(width);
    std::vector<std::vector<float>> rows;
    for (std::size_t at = 0; at + w <= table.size(); at += w)
        rows.emplace_back(table.begin() + static_cast<std::ptrdiff_t>(at),
                          table.begin() + static_cast<std::ptrdiff_t>(at + w));
    return rows;
}

// Window k's activity table in the output, as rows of slots.
std::vector<std::vector<float>> activityOf(const SegmentationOutput& output, std::int64_t k) {
    // Window k's values from the output, split into rows of numSpeakers slots.
    return rowsOf(output.window(k), output.numSpeakers);
}

// The output with every window's log-probabilities, which only the chunk handler sees.
struct Segmented {
    SegmentationOutput output;
    Tables logProbs; // [window][frame][class]
};

// Runs the processor and copies each chunk's log-probabilities as [frame][class] rows; the handler
// always proceeds.
Segmented segmentKeepingLogProbs(const AudioSampleSource& source, const OfflineModel& model,
                                 const OfflineDiarizerConfig& config) {
    Segmented result;
    result.output =
        OfflineSegmentationProcessor().process(source, model, config, [&](SegmentationChunk& chunk) {
            result.logProbs.push_back(rowsOf(chunk.logProbs, chunk.numClasses));
            return SegmentationChunkContinuation::proceed;
        });
    return result;
}

// At 1000 Hz a 0.1 s window is 100 samples; the default ratio 0.2 gives steps of 20 samples.
OfflineDiarizerConfig smallWindows(double stepRatio = 0.2) {
    OfflineDiarizerConfig config;
    config.segmentation.sampleRate = 1000;
    config.segmentation.windowDurationSeconds = 0.1; // 100 samples
    config.segmentation.stepRatio = stepRatio;
    return config;
}

// Values 1..n, all distinct and non-zero, so a sample in the wrong place or a missing zero pad
// shows.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i)
        samples[i] = static_cast<float>(i + 1);
    return samples;
}

// Builds the tone segmentation model once for the suite; the directory is held by pointer so it
// lives until TearDownTestSuite, which drops the model before deleting the directory.
class ToneSegmentation : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new foundation::ScopedTemporaryDirectory();
        model = coreml::MLModel::load(
            ondrel::test::writeOfflineToneSegmentationModel(dir->path() / "Segmentation.mlmodelc"));
    }
    static void TearDownTestSuite() {
        model.reset();
        delete dir;
    }
    static inline foundation::ScopedTemporaryDirectory* dir = nullptr;
    static inline std::shared_ptr<coreml::MLModel> model;
};

// The slots the reference gates give each frame of the window at `offset`; frames whose gates lie within
// 1e-3 of the decision point are left out (-1), as float and double may decide those differently.
std::vector<std::vector<float>> expectedActivity(const std::vector<float>& samples, std::int64_t offset,
                                                 std::int64_t window, std::int64_t* undecided) {
    // Copies the window's samples into a zero-filled buffer; n is clamped to 0..window, so a
    // window running past the end, or starting after it, is padded with zeros.
    std::vector<float> w(static_cast<std::size_t>(window), 0.0f);
    const std::int64_t n =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(samples.size()) - offset, 0, window);
    std::copy_n(samples.begin() + offset, n, w.begin());
    std::vector<std::vector<float>> rows;
    for (const auto& g : ondrel::test::offlineToneGates(w)) {
        // Gates within 1e-3 of 0.5 make the frame undecided.
        const bool close = std::any_of(g.begin(), g.end(), [](double v) { return std::abs(v - 0.5) < 1e-3; });
        // The class the reference gates pick is mapped through the processor's powerset table to
        // its three slot flags.
        const auto& slots = OfflineSegmentationProcessor::powerset[ondrel::test::offlineToneClass(g)];
        if (close) {
            ++*undecided;
            rows.push_back({-1.0f, -1.0f, -1.0f});
        } else {
            rows.push_back({slots[0] ? 1.0f : 0.0f, slots[1] ? 1.0f : 0.0f, slots[2] ? 1.0f : 0.0f});
        }
    }
    return rows;
}

// The default windows are 160000 samples stepped by 32000, so 60 s gives windows at 0, 2, … 58 s:
// 30 of them, sent in one batch after a one-window warm-up.
TEST_F(ToneSegmentation, SixtySecondsOfConversationGiveThirtyWindowsInOneBatchWithTheToneSlots) {
    const auto conversation = ondrel::test::makeToneConversation(60.0, 1);
    const ArrayAudioSampleSource source(conversation.samples);
    TestModel recording;
    recording.inner = model;
    std::vector<SegmentationChunk> chunks;
    const auto output = OfflineSegmentationProcessor().process(
        source, recording, OfflineDiarizerConfig{}, [&](const SegmentationChunk& chunk) {
            chunks.push_back(chunk);
            return SegmentationChunkContinuation::proceed;
        });
    ASSERT_EQ(recording.shapes.size(), 2u);
    EXPECT_EQ(recording.shapes[0], (std::vector<std::int64_t>{1, 1, 160000})); // warm-up
    EXPECT_EQ(recording.shapes[1], (std::vector<std::int64_t>{30, 1, 160000}));
    ASSERT_EQ(output.numChunks, 30);
    EXPECT_EQ(output.numFrames, 589);
    EXPECT_EQ(output.numSpeakers, 3);
    // Each window's 10 s spread over 589 frames.
    EXPECT_DOUBLE_EQ(output.frameDuration, 10.0 / 589.0);
    for (int k = 0; k < 30; ++k)
        EXPECT_DOUBLE_EQ(output.chunkOffsets[k], 2.0 * k);

    // The reference over a spread of windows, the zero-padded last ones included.
    std::int64_t undecided = 0, speech = 0;
    std::array<std::int64_t, 3> perSlot{};
    // Windows spread over the whole run; the last ones run past the audio and are zero-padded.
    const std::vector<int> checked{0, 1, 6, 11, 16, 21, 26, 29};
    for (const int k : checked) {
        const auto expected = expectedActivity(conversation.samples, 32000LL * k, 160000, &undecided);
        const auto table = activityOf(output, k);
        ASSERT_EQ(table.size(), 589u);
        for (std::size_t f = 0; f < 589; ++f) {
            const auto& got = table[f];
            // Undecided frames are marked -1 and not compared, but they still count toward the
            // slot and speech totals.
            if (expected[f][0] >= 0.0f) {
                EXPECT_EQ(got, expected[f]) << "window " << k << " frame " << f;
            }
            for (int s = 0; s < 3; ++s)
                perSlot[s] += got[s] > 0.0f;
            speech += got != std::vector<float>{0, 0, 0};
        }
    }
    const auto frames = static_cast<std::int64_t>(checked.size()) * 589;
    // Fewer than 1% of the checked frames may be undecided.
    EXPECT_LT(undecided, frames / 100); // transitions only
    for (const auto count : perSlot)
        EXPECT_GT(count, 100); // every tone speaks
    // More than half of the checked frames hold some speech.
    EXPECT_GT(speech, frames / 2);

    // The handler saw every window in order, with the output's activity and normalised log-probabilities
    // of every frame; the output holds the activity only, window after window.
    ASSERT_EQ(chunks.size(), 30u);
    // The output holds only the activity: 30 windows × 589 frames × 3 slots.
    EXPECT_EQ(output.speakerWeights.size(), 30u * 589u * 3u);
    for (int k = 0; k < 30; ++k) {
        EXPECT_EQ(chunks[k].chunkIndex, k);
        EXPECT_DOUBLE_EQ(chunks[k].chunkOffsetSeconds, 2.0 * k);
        EXPECT_EQ(chunks[k].numSpeakers, 3);
        // The handler's weights for chunk k equal window k of the output.
        EXPECT_EQ(chunks[k].speakerWeights,
                  std::vector<float>(output.window(k).begin(), output.window(k).end()));
        // Log-probabilities cover the 8 powerset classes; the exponentials of each checked frame
        // sum to 1 within 1e-5.
        ASSERT_EQ(chunks[k].numClasses, 8);
        const auto logProbs = rowsOf(chunks[k].logProbs, 8);
        ASSERT_EQ(logProbs.size(), 589u);
        for (const std::size_t f : {0u, 100u, 588u}) {
            double total = 0.0;
            for (const float lp : logProbs[f])
                total += std::exp(lp);
            EXPECT_NEAR(total, 1.0, 1e-5);
        }
    }
}

// With 160008-sample windows the batched windows are compared with the same windows run one at a
// time.
TEST_F(ToneSegmentation, WindowsNotAMultipleOf16LandAtTheirOwnRowsOfTheBatch) {
    foundation::ScopedTemporaryDirectory local;
    // A tone model built for 160008-sample windows instead of 160000.
    const auto odd = coreml::MLModel::load(
        ondrel::test::writeOfflineToneSegmentationModel(local.path() / "Segmentation.mlmodelc", 160008));
    OfflineDiarizerConfig config;
    // 10.0005 s at 16000 Hz is 160008 samples, not a multiple of 16.
    config.segmentation.windowDurationSeconds = 10.0005;
    ASSERT_EQ(config.samplesPerWindow(), 160008);
    // 20 s of conversation gives 10 windows at the default step.
    const auto conversation = ondrel::test::makeToneConversation(20.0, 3);
    const ArrayAudioSampleSource source(conversation.samples);
    const CoreMLOfflineModel oddModel(odd);
    const auto [batch, batchLogProbs] = segmentKeepingLogProbs(source, oddModel, config);
    ASSERT_EQ(batch.numChunks, 10);
    const std::int64_t step = config.samplesPerStep();
    // Row k of a packed (unpadded) layout would start 8 k samples early: the later rows show it most.
    for (const std::int64_t k : {1, 5, 9}) {
        // Window k alone: its samples from k × step, zero-padded to 160008; n falls below 160008
        // for the last windows.
        std::vector<float> alone(160008, 0.0f);
        const auto n =
            std::min<std::int64_t>(160008, static_cast<std::int64_t>(conversation.samples.size()) - k * step);
        std::copy_n(conversation.samples.begin() + k * step, n, alone.begin());
        OfflineDiarizerConfig one = config;
        one.segmentation.stepRatio = 1.0; // the window alone, no further windows of it
        const auto [single, singleLogProbs] =
            segmentKeepingLogProbs(ArrayAudioSampleSource(alone), oddModel, one);
        ASSERT_EQ(single.numChunks, 1);
        // Activity must match exactly and every log-probability within 1e-4.
        EXPECT_EQ(activityOf(batch, k), activityOf(single, 0)) << "window " << k;
        for (std::size_t f = 0; f < singleLogProbs[0].size(); ++f)
            for (std::size_t c = 0; c < 8; ++c)
                ASSERT_NEAR(batchLogProbs[k][f][c], singleLogProbs[0][f][c], 1e-4)
                    << k << " " << f << " " << c;
    }
}

// 32 × 32000 + 1 samples give 33 windows, the extra sample opening the last one; a batch takes at
// most 32, so the model is called three times: warm-up, 32, then 1.
TEST(OfflineSegmentation, BatchesOf32PooledBySizeAndWindowAndTheSmallestSources) {
    const auto optimizer = std::make_shared<ANEMemoryOptimizer>();
    TestModel scripted;
    // Eight zero scores for a single frame per window.
    scripted.script = sameFrames({std::vector<float>(8, 0.0f)});
    const auto output = OfflineSegmentationProcessor(optimizer).process(
        ArrayAudioSampleSource(std::vector<float>(32 * 32000 + 1, 0.1f)), scripted, OfflineDiarizerConfig{});
    EXPECT_EQ(output.numChunks, 33);
    ASSERT_EQ(scripted.shapes.size(), 3u);
    EXPECT_EQ(scripted.shapes[1], (std::vector<std::int64_t>{32, 1, 160000}));
    EXPECT_EQ(scripted.shapes[2], (std::vector<std::int64_t>{1, 1, 160000}));
    // The optimizer hands back the very arrays the model saw, keyed by batch size and window
    // length.
    EXPECT_EQ(optimizer->getPooledBuffer("offline_segmentation_audio_1_160000", {1, 1, 160000},
                                         MLMultiArrayDataType::float32),
              scripted.arrays[2]);
    EXPECT_EQ(optimizer->getPooledBuffer("offline_segmentation_audio_32_160000", {32, 1, 160000},
                                         MLMultiArrayDataType::float32),
              scripted.arrays[1]);
    // Window 32 starts at 32 × 2 s = 64 s.
    EXPECT_DOUBLE_EQ(output.chunkOffsets.back(), 64.0);

    // One sample: one window holding it and zeros, also over a pooled array that holds other values (a new
    // one is not zero-filled first).
    TestModel one;
    one.script = sameFrames({std::vector<float>(8, 0.0f)});
    one.keepInputs = true;
    const auto used = std::make_shared<ANEMemoryOptimizer>();
    // Takes the pooled one-window buffer before the run and fills it with 7s.
    const auto stale = used->getPooledBuffer("offline_segmentation_audio_1_160000", {1, 1, 160000},
                                             MLMultiArrayDataType::float32);
    std::fill_n(static_cast<float*>(stale->dataPointer()), 160000, 7.0f);
    EXPECT_EQ(OfflineSegmentationProcessor(used)
                  .process(ArrayAudioSampleSource({0.25f}), one, OfflineDiarizerConfig{})
                  .numChunks,
              1);
    // Two calls, warm-up and one batch; the batch input holds 0.25 followed by zeros, none of the
    // stale 7s.
    ASSERT_EQ(one.inputs.size(), 2u);
    std::vector<float> expected(160000, 0.0f);
    expected[0] = 0.25f;
    EXPECT_EQ(one.inputs[1], expected);

    // An empty source is refused as no speech, and the model is never called, not even for the
    // warm-up.
    TestModel none;
    none.script = sameFrames({std::vector<float>(8, 0.0f)});
    try {
        OfflineSegmentationProcessor().process(ArrayAudioSampleSource({}), none, OfflineDiarizerConfig{});
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    }
    EXPECT_TRUE(none.shapes.empty());
}

TEST(OfflineSegmentation, SlidingRefillEqualsAFreshReadOfEveryWindow) {
    // A fixed seed keeps the 40 trials the same on every run.
    std::mt19937 random(20261213);
    for (int trial = 0; trial < 40; ++trial) {
        // Every eighth trial uses ratio 1.0, windows end to end; the others draw a ratio between
        // 0.01 and 1.0.
        const double ratio = trial % 8 == 0 ? 1.0 : std::uniform_real_distribution<double>(0.01, 1.0)(random);
        // Lengths from 1 to 900 samples against 100-sample windows.
        const auto length = std::uniform_int_distribution<std::size_t>(1, 900)(random);
        const auto samples = ramp(length);
        const auto config = smallWindows(ratio);
        TestModel model;
        model.script = sameFrames({std::vector<float>(8, 0.0f)});
        model.keepInputs = true;
        OfflineSegmentationProcessor().process(ArrayAudioSampleSource(samples), model, config);
        const std::int64_t step = config.samplesPerStep();
        std::int64_t window = 0;
        // Call 0 is the warm-up; later calls hold the windows in order, 100 samples per batch row.
        for (std::size_t call = 1; call < model.inputs.size(); ++call) {
            const std::int64_t rows = model.shapes[call][0];
            for (std::int64_t r = 0; r < rows; ++r, ++window) {
                // What a fresh read would give: samples from window × step on, zeros past the end.
                std::vector<float> fresh(100, 0.0f);
                for (std::int64_t i = 0; i < 100; ++i) {
                    const std::int64_t at = window * step + i;
                    if (at < static_cast<std::int64_t>(length)) fresh[i] = samples[at];
                }
                const std::vector<float> seen(model.inputs[call].begin() + r * 100,
                                              model.inputs[call].begin() + (r + 1) * 100);
                ASSERT_EQ(seen, fresh) << "length " << length << " ratio " << ratio << " window " << window;
            }
        }
        // One window per started step: ceil(length / step).
        EXPECT_EQ(window, (static_cast<std::int64_t>(length) + step - 1) / step) << length << " " << ratio;
    }
}

TEST(OfflineSegmentation, DecodingOfScriptedScores) {
    const std::vector<float> silent(8, 0.0f);
    // Runs 100 samples by default through the small windows and keeps the log-probabilities.
    const auto run = [](TestModel& model, std::int64_t samples = 100) {
        return segmentKeepingLogProbs(ArrayAudioSampleSource(std::vector<float>(samples, 0.5f)), model,
                                      smallWindows());
    };
    {
        // A tie between classes 2 and 5 goes to class 2 (slot 1); class 7 is every slot; equal scores are
        // class 0.
        TestModel model;
        // Per frame: classes 2 and 5 tie at 3; class 7 alone at 9; all equal; class 5 alone at 4.
        model.script = sameFrames(
            {{0, 0, 3, 0, 0, 3, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 9}, silent, {0, 0, 0, 0, 0, 4, 0, 0}});
        const auto [out, logProbs] = run(model);
        // Class 2 is slot 1, class 7 all three slots, class 0 none, class 5 slots 0 and 2.
        EXPECT_EQ(activityOf(out, 0),
                  (std::vector<std::vector<float>>{{0, 1, 0}, {1, 1, 1}, {0, 0, 0}, {1, 0, 1}}));
        // Eight equal scores give each class probability 1/8, so a log-probability of -log 8.
        EXPECT_NEAR(logProbs[0][2][0], -std::log(8.0f), 1e-6);
        // Four frames per window: 0.1 s / 4.
        EXPECT_DOUBLE_EQ(out.frameDuration, 0.1 / 4);
    }
    {
        // Log-probabilities and raw scores shifted by a constant per frame give the same tables.
        const std::vector<std::vector<float>> raw{{1, 2, 3, 0, -1, 0.5f, 0, 0}, {5, 5, 0, 0, 0, 0, 0, 7}};
        // logs are the raw scores minus each frame's log-sum-exp, taken after subtracting the
        // frame maximum to keep the exponentials small.
        std::vector<std::vector<float>> logs = raw;
        for (auto& frame : logs) {
            float m = *std::max_element(frame.begin(), frame.end());
            double sum = 0.0;
            for (const float v : frame)
                sum += std::exp(v - m);
            const float lse = m + static_cast<float>(std::log(sum));
            for (float& v : frame)
                v -= lse;
        }
        // Frame f is raised by 10(f + 1): 10 for frame 0 and 20 for frame 1.
        std::vector<std::vector<float>> shifted = raw;
        for (std::size_t f = 0; f < shifted.size(); ++f)
            for (float& v : shifted[f])
                v += 10.0f * static_cast<float>(f + 1);
        TestModel a, b;
        a.script = sameFrames(logs, "log_probs");
        b.script = sameFrames(shifted, "scores"); // neither preferred name: the first multi-array is taken
        const auto outA = run(a), outB = run(b);
        // The same decisions and log-probabilities from normalised and shifted scores show each
        // frame is normalised by the processor, so a constant per frame changes nothing.
        EXPECT_EQ(outA.output.speakerWeights, outB.output.speakerWeights);
        for (std::size_t f = 0; f < 2; ++f)
            for (std::size_t c = 0; c < 8; ++c)
                EXPECT_NEAR(outA.logProbs[0][f][c], outB.logProbs[0][f][c], 1e-5);
    }
    {
        // A rank-2 output [F, C] is one window: the first of the batch.
        TestModel model;
        // Frame 0 scores class 1 and frame 1 class 3.
        model.script = [](std::int64_t) {
            return std::map<std::string, MLFeatureValue>{
                {"segments", array({2, 8}, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0})}};
        };
        // 50 samples give windows at 0, 20 and 40, sent as one batch of 3.
        const auto out = run(model, 50).output; // windows at 0, 20 and 40 in one batch
        EXPECT_EQ(model.shapes[1][0], 3);
        ASSERT_EQ(out.numChunks, 1);
        EXPECT_EQ(out.chunkOffsets, std::vector<double>{0.0});
        // Class 1 is slot 0 and class 3 is slot 2.
        EXPECT_EQ(out.speakerWeights, (std::vector<float>{1, 0, 0, 0, 0, 1}));
    }
    {
        // Nine classes: one error line per batch, class 8 decoded as 7.
        TestModel model;
        // Class 8 scores highest in every frame.
        model.script = sameFrames({{0, 0, 0, 0, 0, 0, 0, 0, 5}});
        ondrel::test::LogCapture cap;
        // 33 × 20 samples give 33 windows in batches of 32 and 1, hence two error lines.
        const auto [out, logProbs] = segmentKeepingLogProbs(
            ArrayAudioSampleSource(std::vector<float>(33 * 20, 0.1f)), model, smallWindows());
        EXPECT_EQ(out.numChunks, 33);
        // Class 8 has no powerset entry and decodes as class 7, all slots, here in the last
        // window.
        EXPECT_EQ(activityOf(out, 32)[0], (std::vector<float>{1, 1, 1}));
        // The log-probabilities keep all 9 classes.
        EXPECT_EQ(logProbs[0][0].size(), 9u);
        EXPECT_EQ(cap.lines(Level::error),
                  std::vector<std::string>(
                      2, "Segmentation model returned 9 classes but only 8 powerset entries available"));
    }
    {
        // Outputs that cannot be decoded.
        const auto message = [&](std::map<std::string, MLFeatureValue> answer) {
            TestModel model;
            model.script = [answer](std::int64_t) { return answer; };
            try {
                run(model);
            } catch (const OfflineDiarizationError& e) {
                return e.message();
            }
            return std::string("no error");
        };
        // No multi-array output at all: the message lists the names present, sorted.
        EXPECT_EQ(message({{"b", MLFeatureValue::withString("x")}, {"a", MLFeatureValue::withDouble(1.0)}}),
                  "Segmentation model missing expected multiarray output. Available: [\"a\", \"b\"]");
        // Rank 4 and a zero frame count are both refused, with the shape in the message.
        EXPECT_EQ(message({{"segments", array({1, 1, 2, 8}, std::vector<float>(16, 0.0f))}}),
                  "Unexpected segmentation output shape [1, 1, 2, 8]");
        EXPECT_EQ(message({{"segments", array({1, 0, 8}, {})}}),
                  "Unexpected segmentation output shape [1, 0, 8]");

        // Windows lie end to end in the output: a model whose frames per window change between batches (32
        // windows, then one) is refused.
        TestModel changing;
        // Two frames per window for the batch of 32, three for the last window.
        changing.script = [](std::int64_t batch) {
            const std::int64_t frames = batch == 32 ? 2 : 3;
            return std::map<std::string, MLFeatureValue>{
                {"segments", array({batch, frames, 8},
                                   std::vector<float>(static_cast<std::size_t>(batch * frames * 8)))}};
        };
        try {
            OfflineSegmentationProcessor().process(ArrayAudioSampleSource(std::vector<float>(33 * 20, 0.1f)),
                                                   changing, smallWindows());
            ADD_FAILURE() << "no error";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.message(), "Segmentation model returned 3 frames per window after 2");
        }
    }
}

// 250 samples give 13 windows: a reference run, then the same run with a failing warm-up and a
// handler that stops at once.
TEST(OfflineSegmentation, HandlerStopWarmUpFailureAndTheStatisticsAndTimingLines) {
    const auto frames = std::vector<std::vector<float>>{{0, 4, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}};
    const ArrayAudioSampleSource source(std::vector<float>(250, 0.5f)); // windows at 0, 20, ... 240
    TestModel plain;
    plain.script = sameFrames(frames);
    // All 13 windows fit in one batch.
    const auto reference = OfflineSegmentationProcessor().process(source, plain, smallWindows());
    ASSERT_EQ(reference.numChunks, 13);

    TestModel failingWarmUp;
    failingWarmUp.script = sameFrames(frames);
    // The warm-up throws; the run must go on and log the reason.
    failingWarmUp.hook = [](std::size_t call) {
        if (call == 0) throw std::runtime_error("cold");
    };
    int handled = 0;
    ondrel::test::LogCapture cap;
    ondrel::test::StderrCapture err;
    const auto output = OfflineSegmentationProcessor().process(source, failingWarmUp, smallWindows(),
                                                               [&](const SegmentationChunk& chunk) {
                                                                   EXPECT_EQ(chunk.chunkIndex, 0);
                                                                   ++handled;
                                                                   return SegmentationChunkContinuation::stop;
                                                               });
    const auto written = err.finish();
    // Stopping after chunk 0 ends the handler calls, yet the output still matches the reference
    // with all 13 windows of the one batch.
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(output, reference);

    const auto debug = cap.lines(Level::debug);
    const auto has = [&](const std::string& line) {
        return std::find(debug.begin(), debug.end(), line) != debug.end();
    };
    // The configuration line reports the window and step in samples.
    EXPECT_TRUE(has("Offline segmentation: chunkSize=100, stepSize=20, totalSamples=250"));
    EXPECT_TRUE(has("Segmentation warmup skipped due to error: cold"));
    // Window 0 has one frame with slot 0 active.
    EXPECT_TRUE(has("Chunk 0 speaker frame counts: [1, 0, 0]"));
    // Frame 0 of each window decodes as speech and frame 1 as non-speech: 13 of 26. The empty
    // class has probability 1/(e^4 + 7) ≈ 0.016 in frame 0 and 1/8 in frame 1, averaging 0.071.
    EXPECT_TRUE(has(
        "Segmentation histogram: speechFrames=13 totalFrames=26 speechRatio=0.500 avgNonSpeechProb=0.071"));
    // Class 1 wins at e^4 / (e^4 + 7) = 0.886 in one frame of each window; the other frame's flat scores
    // still give a speech probability of 7/8.
    EXPECT_TRUE(has("Segmentation mask speech frames = 26 / 26 (ratio=1.000, speechSeconds\u22481.3s)"));
    // Two frames per 0.1 s are 0.05 s each, so 26 mask frames give ≈1.3 s; only the 13 class-1
    // frames count toward the winning speaker statistics.
    EXPECT_TRUE(has("Winning speaker probability stats: count=13, avg=0.886, min=0.886, max=0.886"));
    EXPECT_TRUE(
        has("Winning probability distribution \u22650.500:13, \u22650.700:13, \u22650.800:13, \u22650.900:0, "
            "\u22650.950:0, \u22650.980:0, \u22650.990:0, \u22650.995:0, \u22650.999:0"));
    // On the 13 speech frames the empty class holds 1/(e^4 + 7) ≈ 0.016.
    EXPECT_TRUE(has("Empty-class probability on speech frames: avg=0.016"));
    // Only the start of the timing line is fixed; the rest holds measured times.
    const auto timing = std::find_if(debug.begin(), debug.end(), [](const std::string& l) {
        return l.starts_with("Segmentation timings: windows=13 ");
    });
    ASSERT_NE(timing, debug.end());
    // The timings are for the debug log only: standard error stays quiet.
    for (const auto& chunk : written)
        EXPECT_EQ(chunk.find("timings"), std::string::npos) << chunk;
}

// Each way of ending a run early must leave the trace intervals paired, every begun interval also
// ended.
TEST(OfflineSegmentation, CancellationAtEachPointAndModelErrorsEndTheRunWithPairedIntervals) {
    const ArrayAudioSampleSource source(std::vector<float>(250, 0.5f));
    const auto frames = std::vector<std::vector<float>>{{0, 4, 0, 0, 0, 0, 0, 0}};
    const auto counts = [] { return logging::signpostCounts(); };

    // A source that runs onRead before each copy, so a stop can be requested while a batch is
    // being filled.
    struct CountingSource final : AudioSampleSource {
        std::vector<float> samples = std::vector<float>(250, 0.5f);
        std::function<void()> onRead;
        // 250 samples like source, so both give the same 13 windows.
        std::int64_t sampleCount() const override { return 250; }
        void copySamples(float* to, std::int64_t offset, std::int64_t count) const override {
            if (onRead) onRead();
            detail::copySampleRange(samples.data(), 250, to, offset, count);
        }
    };

    // Counts before the four runs; the differences after them are what is checked.
    const auto before = counts();
    {
        // Before the first batch: only the warm-up ran.
        std::stop_source stop;
        // Stopped before the run starts: the warm-up still runs, and the stop is seen before the
        // first batch.
        stop.request_stop();
        TestModel model;
        model.script = sameFrames(frames);
        EXPECT_THROW(
            OfflineSegmentationProcessor().process(source, model, smallWindows(), {}, stop.get_token()),
            CancellationError);
        EXPECT_EQ(model.shapes.size(), 1u);
    }
    {
        // Right before the prediction: stopped while the batch was being prepared.
        std::stop_source stop;
        CountingSource reading;
        // The stop comes while the batch is being read, so the batch prediction is never made.
        reading.onRead = [&] { stop.request_stop(); };
        TestModel model;
        model.script = sameFrames(frames);
        EXPECT_THROW(
            OfflineSegmentationProcessor().process(reading, model, smallWindows(), {}, stop.get_token()),
            CancellationError);
        EXPECT_EQ(model.shapes.size(), 1u);
    }
    {
        // After the batch's decoding: the handler saw the whole batch, nothing more.
        std::stop_source stop;
        TestModel model;
        model.script = sameFrames(frames);
        // The handler asks to stop at every chunk but proceeds; all 13 chunks of the batch are
        // still handled, then the run throws.
        int handled = 0;
        EXPECT_THROW(OfflineSegmentationProcessor().process(
                         source, model, smallWindows(),
                         [&](const SegmentationChunk&) {
                             ++handled;
                             stop.request_stop();
                             return SegmentationChunkContinuation::proceed;
                         },
                         stop.get_token()),
                     CancellationError);
        // Warm-up plus the one batch.
        EXPECT_EQ(model.shapes.size(), 2u);
        EXPECT_EQ(handled, 13);
    }
    {
        // A failing prediction reaches the caller unchanged.
        TestModel model;
        model.script = sameFrames(frames);
        // The first batch call fails; the runtime_error reaches the caller with its own message.
        model.hook = [](std::size_t call) {
            if (call == 1) throw std::runtime_error("prediction failed");
        };
        EXPECT_THROW(
            {
                try {
                    OfflineSegmentationProcessor().process(source, model, smallWindows());
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "prediction failed");
                    throw;
                }
            },
            std::runtime_error);
    }
    const auto after = counts();
    EXPECT_EQ(after.begins - before.begins, 3u); // one per prediction reached: none before the first batch
    // Ends match begins, including the runs that were cancelled or failed.
    EXPECT_EQ(after.ends - before.ends, after.begins - before.begins);
}

} // namespace
} // namespace solvane
