// Embedding extraction over segmentation: the tone models through the runtime, the window and slot rules
// with recording models where exact call sequences matter, the stream fed from another thread, the weight
// interpolation, embedSpan and the summary lines.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Solvane/Diarizer/Offline/Extraction/WeightInterpolation.hpp"
#include "Solvane/Shared/ArrayAudioSampleSource.hpp"
#include "Solvane/Shared/CancellationError.hpp"
#include "Support/LogCapture.hpp"
#include "Support/OfflineDiarizerToneModels.hpp"
#include "Support/StderrCapture.hpp"
#include "Support/ToneSpeakers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <regex>
#include <thread>

namespace solvane {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArrayDataType;
using Level = AppLogger::Level;
using Weights = std::vector<std::vector<float>>; // [frame][slot]

// Each segmentation window is 10 s cut into 589 frames, so one frame lasts 10 / 589 ≈ 0.017 s; a
// window of 16 kHz audio is 160,000 samples.
constexpr std::int64_t kFrames = 589;
constexpr double kFrame = 10.0 / 589.0;

// Tone i sounds over [from, to) seconds of a 16 kHz recording.
std::vector<float> tones(double seconds, const std::vector<std::tuple<int, double, double>>& spans) {
    // The length truncates seconds × 16,000, so 10 s gives 160,000 samples, and samples outside
    // every span stay silent.
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000.0), 0.0f);
    for (const auto& [tone, from, to] : spans) {
        // Angular step per sample, in radians, for the tone's frequency at a 16 kHz rate.
        const double omega =
            2.0 * std::numbers::pi * ondrel::test::tonespeakers::kFrequenciesHz[tone] / 16000.0;
        // The sample range is [from × 16,000, to × 16,000), clipped to the recording; for example
        // {0, 0.0, 3.3} writes samples 0 to 52,799. Overlapping spans add their 0.3-amplitude
        // sines.
        for (auto n = static_cast<std::size_t>(from * 16000.0);
             n < static_cast<std::size_t>(to * 16000.0) && n < samples.size(); ++n)
            samples[n] += 0.3f * static_cast<float>(std::sin(omega * static_cast<double>(n)));
    }
    return samples;
}

// Slot j active (1.0) over frames [from, to).
Weights activity(std::int64_t frames, const std::vector<std::tuple<int, std::int64_t, std::int64_t>>& spans) {
    // Every frame gets three slot weights at 0; spans are clipped to the frame count, so {0, 0,
    // 190} sets slot 0 on frames 0 to 189.
    Weights w(static_cast<std::size_t>(frames), std::vector<float>(3, 0.0f));
    for (const auto& [slot, from, to] : spans)
        for (std::int64_t f = from; f < to && f < frames; ++f)
            w[static_cast<std::size_t>(f)][static_cast<std::size_t>(slot)] = 1.0f;
    return w;
}

// Flattens the windows row by row into the [chunk][frame][slot] layout of speakerWeights.
// numFrames is fixed at kFrames, so every window passed in must have exactly 589 rows. With no
// offsets given, window k starts at 2k seconds.
SegmentationOutput segmentation(const std::vector<Weights>& windows, std::vector<double> offsets = {},
                                double frameDuration = kFrame) {
    SegmentationOutput out;
    for (const auto& window : windows)
        for (const auto& row : window)
            out.speakerWeights.insert(out.speakerWeights.end(), row.begin(), row.end());
    out.numChunks = static_cast<std::int64_t>(windows.size());
    out.numFrames = kFrames;
    out.numSpeakers = 3;
    if (offsets.empty())
        for (std::size_t k = 0; k < windows.size(); ++k)
            offsets.push_back(2.0 * static_cast<double>(k));
    out.chunkOffsets = std::move(offsets);
    out.frameDuration = frameDuration;
    return out;
}

// Builds the tone models once per suite in a temporary folder and shares them through static
// members across every test of this fixture and of the scripted fixture derived from it.
class OfflineEmbeddingTone : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new foundation::ScopedTemporaryDirectory();
        const auto folder = ondrel::test::writeOfflineDiarizerToneModels(dir->path());
        const auto load = [&](const char* name) {
            return std::make_shared<CoreMLOfflineModel>(coreml::MLModel::load(folder / name));
        };
        fbank = load("FBank.mlmodelc");
        embedding = load("Embedding.mlmodelc");
        rho = load("PldaRho.mlmodelc");
        // This embedding variant takes 2 × 589 = 1,178 weights, so the extractor has to resample
        // each 589-frame mask before calling it.
        wideEmbedding = std::make_shared<CoreMLOfflineModel>(coreml::MLModel::load(
            ondrel::test::writeOfflineToneEmbeddingModel(dir->path() / "Wide.mlmodelc", 2 * kFrames)));
    }
    // The models are released before the folder they were loaded from is deleted.
    static void TearDownTestSuite() {
        fbank.reset();
        embedding.reset();
        rho.reset();
        wideEmbedding.reset();
        delete dir;
    }
    // The PLDA transform gets the rho model and an empty second argument, and the extractor gets a
    // default configuration.
    static OfflineEmbeddingExtractor extractor(bool wide = false) {
        return OfflineEmbeddingExtractor::make(fbank, wide ? wideEmbedding : embedding,
                                               PLDATransform(rho, {}), {});
    }
    // Allocated in SetUpTestSuite and deleted in TearDownTestSuite; null outside the suite.
    static inline foundation::ScopedTemporaryDirectory* dir = nullptr;
    static inline std::shared_ptr<const OfflineModel> fbank, embedding, rho, wideEmbedding;
};

// Accumulates in double precision. It reads as many entries of b as a has, and a zero norm on
// either side yields NaN, which fails any comparison.
double cosineTo(const std::vector<float>& a, const std::vector<double>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += static_cast<double>(a[i]) * a[i];
        nb += b[i] * b[i];
    }
    return dot / std::sqrt(na * nb);
}

TEST_F(OfflineEmbeddingTone, EachToneSlotEmbedsAlongItsToneWithItsRho) {
    // Tones 0, 1 and 2 each sound over one third of the 10 s recording.
    const auto audio = tones(10.0, {{0, 0.0, 3.3}, {1, 3.3, 6.6}, {2, 6.6, 10.0}});
    // Each slot's frames fall inside its own tone. Slot 0 covers 0 to 3.23 s, inside 0 to 3.3 s.
    // Slot 1 covers frames 200 to 384, or 3.40 to 6.54 s, inside 3.3 to 6.6 s. Slot 2 covers 6.71
    // to 10 s. The ten-frame gaps keep the tone changes out of every mask.
    const auto weights = activity(kFrames, {{0, 0, 190}, {1, 200, 385}, {2, 395, 589}});
    // The same checks run through the 589-weight embedding model and through the 1,178-weight one.
    for (const bool wide : {false, true}) {
        const auto result = extractor(wide).extractEmbeddings(audio, segmentation({weights}));
        ASSERT_EQ(result.size(), 3u);
        const auto gates = ondrel::test::offlineToneGates(audio);
        for (int j = 0; j < 3; ++j) {
            const auto& e = result[j];
            EXPECT_EQ(e.chunkIndex, 0);
            EXPECT_EQ(e.speakerIndex, j);
            // The embedding must point along its tone's direction with a cosine above 0.99 before
            // the exact values are compared.
            EXPECT_GT(cosineTo(e.embedding256, ondrel::test::offlineToneDirection(j)), 0.99) << j;
            // The model's weights: the mask itself, or for the wide variant its interpolation onto 1,178
            // values, averaged in pairs inside the model.
            std::vector<float> mask(kFrames);
            // Column j of the activity matrix is the slot's 589-frame mask.
            for (std::int64_t f = 0; f < kFrames; ++f)
                mask[f] = weights[f][j];
            std::vector<float> used = mask;
            if (wide) {
                // The mask is resampled from 589 to 1,178 values; frame f then corresponds to
                // values 2f and 2f + 1.
                const auto doubled =
                    WeightInterpolation::InterpolationCoefficients(kFrames, 2 * kFrames).interpolate(mask);
                for (std::int64_t f = 0; f < kFrames; ++f)
                    used[f] = 0.5f * (doubled[2 * f] + doubled[2 * f + 1]);
            }
            // The reference embedding is computed from the helper's gates for this audio and the
            // weights the model effectively saw, and must match to within 1e-4.
            const auto expected = ondrel::test::offlineToneEmbedding(gates, used);
            for (std::size_t i = 0; i < 256; ++i)
                ASSERT_NEAR(e.embedding256[i], expected[i], 1e-4) << j << " " << i;
            // The reference rho is computed from the extractor's own embedding, so this comparison
            // checks only the PLDA projection.
            const auto rho = ondrel::test::offlineToneRho(e.embedding256);
            for (std::size_t i = 0; i < 128; ++i)
                ASSERT_NEAR(e.rho128[i], rho[i], 1e-5) << j << " " << i;
            // Even for the wide model, frameWeights keeps the original 589-frame mask, not the
            // resampled one.
            EXPECT_EQ(e.frameWeights, mask);
        }
        // endFrame is the last active frame, 384, while endTime is the end of that frame, 385 ×
        // kFrame. The window offset is 0, so the times are plain frame times.
        EXPECT_EQ(result[1].startFrame, 200);
        EXPECT_EQ(result[1].endFrame, 384);
        EXPECT_DOUBLE_EQ(result[1].startTime, 200 * kFrame);
        EXPECT_DOUBLE_EQ(result[1].endTime, 385 * kFrame);
    }
}

// Filter-bank and embedding models with the tone models' descriptions that answer from scripts: the
// filter bank gives each input's count of non-zero samples, the embedding model 256 copies of its call
// number; every call is recorded.
class Recording final : public OfflineModel {
  public:
    // Takes its model description from a real tone model, so the extractor sees the inputs and
    // outputs it expects.
    Recording(std::shared_ptr<const OfflineModel> described, bool isFbank)
        : described_(std::move(described)), isFbank_(isFbank) {}
    // These members are mutable because the prediction methods are const.
    mutable std::vector<std::size_t> batches;         // filter bank: inputs per batch call
    mutable std::vector<std::int64_t> nonZeroSamples; // filter bank: per input
    mutable std::vector<std::vector<float>> weights;  // embedding: the weights of each call
    // Runs before each single or batch call records anything, so a throw from it leaves that call
    // unrecorded.
    std::function<void()> onCall;

    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& input,
                                                          const coreml::MLPredictionOptions&) const override {
        if (onCall) onCall();
        if (isFbank_) return fbankResult(input);
        // weights.size() after the push is the call number counting from 1, so the first call, the
        // warm-up, answers with 256 ones.
        weights.push_back(coreml::readFloats(*coreml::multiArrayFeature(input, "weights")));
        const std::vector<float> e(256, static_cast<float>(weights.size()));
        return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{
            {"embedding",
             MLFeatureValue::withMultiArray(coreml::makeArray({1, 256}, MLMultiArrayDataType::float32, e))}});
    }
    // Each batch call records its size and answers every input as a filter-bank call.
    std::shared_ptr<coreml::MLBatchProvider> predictions(const coreml::MLBatchProvider& batch,
                                                         const coreml::MLPredictionOptions&) const override {
        if (onCall) onCall();
        batches.push_back(batch.count());
        std::vector<std::shared_ptr<coreml::MLFeatureProvider>> out;
        for (std::size_t i = 0; i < batch.count(); ++i)
            out.push_back(fbankResult(*batch.features(i)));
        return std::make_shared<coreml::MLArrayBatchProvider>(std::move(out));
    }
    const coreml::MLModelDescription& modelDescription() const override {
        return described_->modelDescription();
    }

  private:
    std::shared_ptr<coreml::MLFeatureProvider> fbankResult(const coreml::MLFeatureProvider& input) const {
        // With audio of constant non-zero value, this count equals the number of samples actually
        // taken from the recording; any padding past its end counts as zero.
        const auto audio = coreml::readFloats(*coreml::multiArrayFeature(input, "audio"));
        nonZeroSamples.push_back(
            std::count_if(audio.begin(), audio.end(), [](float v) { return v != 0.0f; }));
        // The features are all zeros of shape 1 × 3 × 589; the scripted embedding model ignores
        // them.
        return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{
            {"fbank_features",
             MLFeatureValue::withMultiArray(coreml::makeArray({1, 3, kFrames}, MLMultiArrayDataType::float32,
                                                              std::vector<float>(3 * kFrames, 0.0f)))}});
    }
    std::shared_ptr<const OfflineModel> described_;
    bool isFbank_;
};

// Records the PLDA batches; rho is the first 128 values of each embedding.
class RecordingRho final : public OfflineModel {
  public:
    mutable std::vector<std::int64_t> batches; // rows per call, warm-ups included
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& input,
                                                          const coreml::MLPredictionOptions&) const override {
        const auto array = coreml::multiArrayFeature(input, "embeddings");
        const auto values = coreml::readFloats(*array);
        // The row count comes from the first dimension of the embeddings array, so a warm-up of
        // one row records 1.
        const std::int64_t n = array->shape()[0];
        batches.push_back(n);
        std::vector<float> rho;
        // Row i keeps the first 128 of its 256 values. Since each scripted embedding is a
        // constant, rho is 128 copies of that embedding's call number.
        for (std::int64_t i = 0; i < n; ++i)
            rho.insert(rho.end(), values.begin() + i * 256, values.begin() + i * 256 + 128);
        return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{
            {"rho", MLFeatureValue::withMultiArray(
                        coreml::makeArray({n, 128}, MLMultiArrayDataType::float32, rho))}});
    }
};

// Assigning a fresh Doubles leaves fbank and embedding null and creates a new rho recorder, so
// SetUp must run again before make().
struct Doubles {
    std::shared_ptr<Recording> fbank, embedding;
    std::shared_ptr<RecordingRho> rho = std::make_shared<RecordingRho>();
};

class OfflineEmbeddingScripted : public OfflineEmbeddingTone {
  protected:
    Doubles doubles;
    // Both recording models wrap the shared tone models and start with empty records in every
    // test.
    void SetUp() override {
        doubles.fbank = std::make_shared<Recording>(fbank, true);
        doubles.embedding = std::make_shared<Recording>(embedding, false);
    }
    OfflineEmbeddingExtractor make(OfflineDiarizerConfig config = {}) const {
        return OfflineEmbeddingExtractor::make(doubles.fbank, doubles.embedding,
                                               PLDATransform(doubles.rho, {}), config);
    }
    // The embedding calls after the warm-up's.
    std::size_t embeddingCalls() const { return doubles.embedding->weights.size() - 1; }
};

TEST_F(OfflineEmbeddingScripted, WhichWindowsAreReadAndWhichSlotsAreEmbedded) {
    // The constant 1.0 samples make the filter bank's non-zero counts measure exactly how much
    // real audio each window read.
    const std::vector<float> audio(25 * 16000, 1.0f); // 25 s
    const auto solo = activity(kFrames, {{0, 0, 200}});
    // All windows have slot 0 active over frames 0 to 199, except window 1, which has no active
    // slot.
    SegmentationOutput out = segmentation({solo, activity(kFrames, {}), solo, solo, solo});
    out.chunkOffsets = {0.0, 2.0, 25.0, 18.0, std::nan("")};
    out.frameDuration = 0.0; // replaced by window / frames
    ondrel::test::LogCapture cap;
    const auto result = make().extractEmbeddings(audio, out);
    // Window 1 is read but has no active slot; window 2 starts at the end: dropped; window 3 is read
    // partially (7 s); window 4's offset is not finite and becomes 4 x 10 s = 40 s, past the end.
    ASSERT_EQ(doubles.fbank->nonZeroSamples.size(), 1u + 3u); // the warm-up, then windows 0, 1 and 3
    // Windows 0 and 1, at 0 s and 2 s, fit whole inside 25 s and read 160,000 samples each.
    EXPECT_EQ(doubles.fbank->nonZeroSamples[1], 160000);
    EXPECT_EQ(doubles.fbank->nonZeroSamples[2], 160000);
    // Window 3 starts at 18 s, so it reads only 18 to 25 s: 7 × 16,000 = 112,000 samples.
    EXPECT_EQ(doubles.fbank->nonZeroSamples[3], 7 * 16000);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].chunkIndex, 0);
    EXPECT_EQ(result[1].chunkIndex, 3);
    // The start time is the window offset plus frame 0.
    EXPECT_DOUBLE_EQ(result[1].startTime, 18.0);
    // This end time proves the zero frame duration was replaced by 10 / 589.
    EXPECT_DOUBLE_EQ(result[1].endTime, 18.0 + 200 * (10.0 / kFrames));
    // Three windows were read with three slots each, giving nine masks. Two are valid: slot 0 of
    // windows 0 and 3, with 200 frames each, so the mean is 200.00. The other seven are empty: two
    // in window 0, three in window 1 and two in window 3.
    EXPECT_TRUE(cap.contains(
        Level::debug,
        "Embedding masks generated: 2 (meanActiveFrames=200.00, fallbackMasks=0, emptyMasks=7)"));

    // Batches of two windows 2 s apart over 13 s: the second batch's windows run past the end and read zeros
    // there, also where the first batch's audio lay before.
    doubles = {};
    // Rebuilds the recording models so the counts below start again from the warm-up.
    SetUp();
    OfflineDiarizerConfig pairs;
    pairs.embedding.batchSize = 2;
    // Offsets 0, 2, 4 and 6 s over 13 s of audio give two batches of two windows.
    make(pairs).extractEmbeddings(std::vector<float>(13 * 16000, 1.0f),
                                  segmentation({solo, solo, solo, solo}));
    // The first entry is the warm-up. The window at 4 s reads 4 to 13 s, or 144,000 samples, and
    // the one at 6 s reads 6 to 13 s, or 112,000 samples; the rest of each window counts as zero.
    EXPECT_EQ(doubles.fbank->nonZeroSamples, (std::vector<std::int64_t>{0, 160000, 160000, 144000, 112000}));

    // Slot rules on one window: 118 clean frames pass (117.8 needed); slot 1's 117 frames lose 50 more to the
    // overlap with slot 2, which is active only there and so counts as empty; with matching weight counts the
    // mask goes to the model unchanged.
    doubles = {};
    SetUp();
    // Slot 0 has 118 clean frames, at least 117.8. Slot 1 keeps 117 − 50 = 67 clean frames, below
    // 117.8. Slot 2 has no frame without overlap.
    const auto rules = activity(kFrames, {{0, 0, 118}, {1, 300, 417}, {2, 300, 350}});
    const auto ruled = make().extractEmbeddings(audio, segmentation({rules}));
    ASSERT_EQ(ruled.size(), 1u);
    EXPECT_EQ(ruled[0].speakerIndex, 0);
    // One call after the warm-up, for slot 0 only.
    ASSERT_EQ(embeddingCalls(), 1u);
    std::vector<float> mask(kFrames, 0.0f);
    std::fill(mask.begin(), mask.begin() + 118, 1.0f);
    // Index 0 holds the warm-up's weights, so index 1 is the one real call.
    EXPECT_EQ(doubles.embedding->weights[1], mask);
}

TEST_F(OfflineEmbeddingScripted, BatchesReuseAndThePldaOrder) {
    const std::vector<float> audio(100 * 16000, 0.5f);
    // Slots 0 and 2 split the window at frame 300; window offsets run from 0 to 32 s, all inside
    // the 100 s recording.
    const auto two = activity(kFrames, {{0, 0, 300}, {2, 300, 589}});
    const auto one = activity(kFrames, {{1, 0, 300}});
    // 16 windows of two slots and one of one: 33 embeddings, projected in batches of 32 and 1.
    std::vector<Weights> windows(16, two);
    windows.push_back(one);
    const auto result = make().extractEmbeddings(audio, segmentation(windows));
    ASSERT_EQ(result.size(), 33u);
    // All 17 windows go in one filter-bank batch after the one-input warm-up.
    EXPECT_EQ(doubles.fbank->batches, (std::vector<std::size_t>{1, 17})); // the warm-up, then one batch
    EXPECT_EQ(doubles.rho->batches,
              (std::vector<std::int64_t>{1, 32, 1, 1})); // each projection warms up first
    for (std::size_t i = 0; i < result.size(); ++i) {
        // Two embeddings per window come out in window order, so index 32 is window 16's single
        // slot.
        EXPECT_EQ(result[i].chunkIndex, static_cast<std::int64_t>(i / 2));
        // Inside a window, slots come out in ascending order: 0, then 2.
        EXPECT_EQ(result[i].speakerIndex, i == 32 ? 1 : (i % 2 == 0 ? 0 : 2));
        // The scripted embedding is its call number (the warm-up is call 1); rho its first 128 values.
        EXPECT_EQ(result[i].rho128, std::vector<double>(128, static_cast<double>(i + 2)));
    }

    OfflineDiarizerConfig config;
    // With a batch size of 4, five windows make filter-bank batches of 4 and 1.
    config.embedding.batchSize = 4;
    // Mask similarity 0.99: within a filter-bank batch the second window reuses; the next batch computes
    // again.
    doubles = {};
    SetUp();
    config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.99f);
    ondrel::test::LogCapture cap;
    ondrel::test::StderrCapture err;
    // Window 0 computes, windows 1 to 3 reuse it inside the first batch, and window 4 in the
    // second batch computes again. That gives 2 slots × 2 windows = 4 calls and 3 windows × 2
    // slots = 6 skipped.
    const auto reused = make(config).extractEmbeddings(audio, segmentation(std::vector<Weights>(5, two)));
    const auto written = err.finish();
    ASSERT_EQ(reused.size(), 10u);
    EXPECT_EQ(embeddingCalls(), 4u); // windows 0 and 4, two slots each
    // Index 2 is window 1, slot 0, reused from window 0, slot 0.
    EXPECT_EQ(reused[2].embedding256, reused[0].embedding256);
    // Index 8 is window 4, slot 0, computed by a later call, so its scripted value differs.
    EXPECT_NE(reused[8].embedding256, reused[0].embedding256);
    const auto debug = cap.lines(Level::debug);
    const auto timing = std::find_if(debug.begin(), debug.end(), [](const std::string& l) {
        return l.starts_with("Embedding timings: ");
    });
    ASSERT_NE(timing, debug.end());
    // Totals are printed with two decimals and per-unit times with three, all in milliseconds.
    EXPECT_TRUE(std::regex_match(
        *timing,
        std::regex(
            R"(Embedding timings: fbankTotal=\d+\.\d\dms \(perWindow=\d+\.\d{3}ms\), maskPrepTotal=\d+\.\d\dms )"
            R"(\(perEval=\d+\.\d{3}ms\), resampleTotal=\d+\.\d\dms \(perValid=\d+\.\d{3}ms\), )"
            R"(embeddingTotal=\d+\.\d\dms \(perValid=\d+\.\d{3}ms\), pldaTotal=\d+\.\d\dms )"
            R"(\(perValid=\d+\.\d{3}ms\), batches\(fbank=2, plda=3\), skipped=6/10)")))
        << *timing;
    // The timings are for the debug log only: standard error stays quiet.
    for (const auto& chunk : written)
        EXPECT_EQ(chunk.find("timings"), std::string::npos) << chunk;

    // A threshold of 0 reuses whatever is cached.
    doubles = {};
    SetUp();
    config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.0f);
    // Window 1's masks differ from window 0's, yet with a threshold of 0 both its slots reuse, so
    // only window 0's two calls happen.
    const auto other = activity(kFrames, {{0, 400, 589}, {2, 0, 200}});
    make(config).extractEmbeddings(audio, segmentation({two, other}));
    EXPECT_EQ(embeddingCalls(), 2u);
}

TEST_F(OfflineEmbeddingScripted, TheStreamFromAnotherThread) {
    const std::vector<float> audio(40 * 16000, 0.5f);
    // Slot 1 is active over every frame, so each chunk yields exactly one embedding.
    std::vector<float> window;
    for (const auto& row : activity(kFrames, {{1, 0, 589}}))
        window.insert(window.end(), row.begin(), row.end());
    const auto chunk = [&](std::int64_t k) {
        // Chunk k starts at 2k seconds and carries the flattened 589 × 3 weights with 3 speakers.
        return SegmentationChunk{k, 2.0 * static_cast<double>(k), kFrame, {}, window, 3};
    };
    {
        // Chunks arrive in order while the consumer runs.
        OfflineEmbeddingExtractor::SegmentationStream stream;
        // The producer sleeps between yields so that chunks arrive while extraction is already
        // consuming them.
        std::thread producer([&] {
            for (std::int64_t k = 0; k < 6; ++k) {
                EXPECT_EQ(stream.yield(chunk(k)),
                          OfflineEmbeddingExtractor::SegmentationStream::YieldResult::enqueued);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            stream.finish();
        });
        // Six windows up to 10 to 20 s fit inside the 40 s recording.
        const auto result = make().extractEmbeddings(ArrayAudioSampleSource(audio), stream);
        producer.join();
        // One embedding per chunk, in the order the chunks were yielded.
        ASSERT_EQ(result.size(), 6u);
        for (std::int64_t k = 0; k < 6; ++k)
            EXPECT_EQ(result[k].chunkIndex, k);
    }
    {
        // The producer's error ends the run with that error.
        OfflineEmbeddingExtractor::SegmentationStream stream;
        std::thread producer([&] {
            stream.yield(chunk(0));
            // The error passed to finish must come out of extractEmbeddings unchanged.
            stream.finish(std::make_exception_ptr(std::runtime_error("segmentation failed")));
        });
        EXPECT_THROW(
            {
                try {
                    // The message is checked and the exception rethrown, so EXPECT_THROW still
                    // sees a runtime_error.
                    make().extractEmbeddings(ArrayAudioSampleSource(audio), stream);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "segmentation failed");
                    throw;
                }
            },
            std::runtime_error);
        producer.join();
    }
    {
        // A failing consumer tells the producer it has gone.
        OfflineEmbeddingExtractor::SegmentationStream stream;
        std::atomic<int> failed{0};
        // The warm-up is the first batch call and passes; it records batches size 1, so every
        // filter-bank call after it throws.
        doubles.fbank->onCall = [&] {
            if (doubles.fbank->batches.size() >= 1) throw std::runtime_error("filter bank down");
        };
        std::thread producer([&] {
            // Yields until told the consumer has gone, however long the consumer takes to fail.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // k % 15 keeps offsets at or below 28 s, so every window ends inside the 40 s
            // recording. The 60 s deadline bounds the loop if termination is never reported.
            for (std::int64_t k = 0; std::chrono::steady_clock::now() < deadline; ++k) {
                if (stream.yield(chunk(k % 15)) ==
                    OfflineEmbeddingExtractor::SegmentationStream::YieldResult::terminated) {
                    // Set only when yield reports that the consumer has terminated.
                    failed = 1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            stream.finish();
        });
        EXPECT_THROW(make().extractEmbeddings(ArrayAudioSampleSource(audio), stream), std::runtime_error);
        producer.join();
        EXPECT_EQ(failed.load(), 1);
        // The hook is cleared so later uses of the shared recording model in this test are not
        // affected.
        doubles.fbank->onCall = nullptr;
    }
    {
        // A cancelled token stops at the next chunk.
        OfflineEmbeddingExtractor::SegmentationStream stream;
        std::stop_source stop;
        // Both chunks are queued from this thread before any consumer runs, and the stop is
        // requested in between.
        stream.yield(chunk(0));
        stop.request_stop();
        stream.yield(chunk(1));
        stream.finish();
        EXPECT_THROW(make().extractEmbeddings(ArrayAudioSampleSource(audio), stream, stop.get_token()),
                     CancellationError);
    }
}

TEST_F(OfflineEmbeddingScripted, AnEmptyStreamGivesNothingAndNoTimingLine) {
    ondrel::test::LogCapture cap;
    ondrel::test::StderrCapture err;
    // One second of silence and a default SegmentationOutput with no windows.
    const auto result = make().extractEmbeddings(std::vector<float>(16000, 0.0f), SegmentationOutput{});
    const auto written = err.finish();
    EXPECT_TRUE(result.empty());
    EXPECT_TRUE(cap.contains(Level::debug, "Embedding extractor produced no valid speaker masks"));
    for (const auto& line : cap.lines(Level::debug))
        EXPECT_FALSE(line.starts_with("Embedding timings")) << line;
    // Nothing profiling-related may reach standard error either.
    for (const auto& chunk : written)
        EXPECT_EQ(chunk.find("[Profiling]"), std::string::npos) << chunk;
}

TEST_F(OfflineEmbeddingScripted, EmbedSpanCutsToAWindowAndWeightsTheFramesWithAudio) {
    const ArrayAudioSampleSource source(std::vector<float>(30 * 16000, 1.0f));
    const auto e = make();
    // embedSpan makes no embedding warm-up call, so one record means one call.
    e.embedSpan(source, 3.0, 8.0);
    ASSERT_EQ(doubles.embedding->weights.size(), 1u);
    const auto& w = doubles.embedding->weights[0];
    // Five seconds at 10 / 589 s per frame is 294.5 frames, and the active frames sit at the start
    // of the window.
    EXPECT_EQ(std::count(w.begin(), w.end(), 1.0f), 295); // 294.5 rounded away from zero
    EXPECT_EQ(std::count(w.begin(), w.begin() + 295, 1.0f), 295);
    // Only the span's 5 s of audio is read; the rest of the window counts as zero.
    EXPECT_EQ(doubles.fbank->nonZeroSamples.back(), 5 * 16000);
    // A 27 s span is cut to the 10 s window starting at 2 s, so all 589 frames get weight and
    // 160,000 samples are read.
    e.embedSpan(source, 2.0, 29.0); // longer than a window: its first 10 s
    EXPECT_EQ(doubles.fbank->nonZeroSamples.back(), 160000);
    EXPECT_EQ(std::count(doubles.embedding->weights[1].begin(), doubles.embedding->weights[1].end(), 1.0f),
              kFrames);
    // Cases: a reversed span, a zero-length span, and a span that begins past the 30 s source.
    for (const auto& [start, end, text] : std::vector<std::tuple<double, double, std::string>>{
             {2.0, 1.0, "embedSpan: empty span [2.0s, 1.0s)"},
             {4.5, 4.5, "embedSpan: empty span [4.5s, 4.5s)"},
             {40.0, 50.0, "embedSpan: empty span [40.0s, 50.0s)"}}) {
        try {
            e.embedSpan(source, start, end);
            // Reached only when embedSpan returns instead of throwing.
            ADD_FAILURE() << text;
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.message(), text);
        }
    }
}

TEST(WeightInterpolation, CellCentreInterpolation) {
    // With cell centres, target i maps to source position i / 2 − 0.25. Position 0.25 gives
    // indices 0 and 1 with upper weight 0.25; 1.25 gives 1 and 2. The ends, −0.25 and 3.25, are
    // clamped with weight 0.
    const WeightInterpolation::InterpolationCoefficients up(4, 8);
    EXPECT_EQ(up.lowerIndices, (std::vector<std::int64_t>{0, 0, 0, 1, 1, 2, 2, 3}));
    EXPECT_EQ(up.upperIndices, (std::vector<std::int64_t>{1, 1, 1, 2, 2, 3, 3, 3}));
    EXPECT_EQ(up.upperWeights, (std::vector<float>{0, 0.25f, 0.75f, 0.25f, 0.75f, 0.25f, 0.75f, 0}));
    EXPECT_EQ(up.maxSourceIndex, 3);
    // Traced: index 1 is 0 + 0.25 × 4 = 1, index 2 is 0 + 0.75 × 4 = 3, index 3 is 4 + 0.25 × 4 =
    // 5, and index 7 is 12, clamped.
    EXPECT_EQ(up.interpolate({0, 4, 8, 12}), (std::vector<float>{0, 1, 3, 5, 7, 9, 11, 12}));
    // Equal sizes map each target onto its own source, with every upper weight 0.
    const WeightInterpolation::InterpolationCoefficients same(5, 5);
    EXPECT_EQ(same.upperWeights, std::vector<float>(5, 0.0f));
    EXPECT_EQ(same.interpolate({1, 2, 3, 4, 5}), (std::vector<float>{1, 2, 3, 4, 5}));
    // Empty input gives empty output even though these coefficients expect 5 values.
    EXPECT_TRUE(same.interpolate({}).empty());
    // Broken preconditions are errors, never reads out of bounds.
    EXPECT_THROW(WeightInterpolation::InterpolationCoefficients(0, 4), OfflineDiarizationError);
    EXPECT_THROW(WeightInterpolation::InterpolationCoefficients(4, 0), OfflineDiarizationError);
    // Three values given to coefficients built for a source of four throws.
    EXPECT_THROW(up.interpolate({1, 2, 3}), OfflineDiarizationError);
}

} // namespace
} // namespace solvane
