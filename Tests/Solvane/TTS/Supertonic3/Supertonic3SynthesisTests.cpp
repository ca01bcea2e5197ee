// Supertonic3 synthesis through the runtime on the toy repository folder, for each vector-estimator variant:
// chunk joining, durations and speed, bucket padding and cropping, the starting noise, the vocoder cut, the
// manager's life cycle and the arguments it refuses.
#include "Solvane/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Solvane/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Solvane/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Manager.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/HFClient.hpp"
#include "Support/LogCapture.hpp"
#include "Support/Supertonic3ToyBundle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <set>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using Kind = Supertonic3Error::Kind;
using Units = coreml::MLComputeUnits;
using VE = Supertonic3VectorEstimator;
using Q = Supertonic3Quantization;

// Runs f and returns the Supertonic3Error it throws. If f returns normally, the test gets a
// non-fatal failure and a placeholder error, so the caller's later checks still run. Exceptions of
// other types pass through uncaught.
Supertonic3Error capture(const std::function<void()>& f) {
    try {
        f();
    } catch (const Supertonic3Error& e) {
        return e;
    }
    ADD_FAILURE() << "no Supertonic3Error";
    return Supertonic3Error::notInitialized();
}

// Builds a style with 128 duration values of 0.5, where the first value is the per-scalar scale
// the toy predictor uses (see predicted). The default 12800 values exactly fill the shape {1, 50,
// 256}, since 50 × 256 = 12800. Passing 12799 leaves the shape one value short.
Supertonic3VoiceStyle voice(float durationScale, std::size_t ttlCount = 12800) {
    std::vector<float> dp(128, 0.5f);
    dp[0] = durationScale;
    return {"T", std::vector<float>(ttlCount, 0.25f), {1, 50, 256}, dp, {1, 8, 16}};
}

// The duration the toy predictor gives a chunk, after the speed.
float predicted(const std::string& chunk, const std::string& lang, float scale, float speed) {
    // Counts the Unicode scalars of the tagged text, capped at 128. "Hello" becomes
    // "<en>Hello.</en>", which is 15 scalars, so a scale of 0.02 gives 0.3 s. Speed is floored at
    // 0.05 before dividing, and the result is floored at 0.05 s.
    const auto scalars =
        foundation::text::scalars(Supertonic3UnicodeProcessor::preprocess(chunk, lang)).size();
    const float raw = static_cast<float>(std::min<std::size_t>(scalars, 128)) * scale;
    return std::max(raw / std::max(speed, 0.05f), 0.05f);
}

// Truncates toward zero at 44,100 Hz. For example, 0.3 s gives 13,230 samples and 0.05 s gives
// 2,205.
std::size_t sampleCount(float seconds) {
    return static_cast<std::size_t>(seconds * 44100.0f);
}

// A counting uniform source: an LCG, so a test can replay its draws.
struct CountingSource {
    std::shared_ptr<std::atomic<std::size_t>> draws = std::make_shared<std::atomic<std::size_t>>(0);
    // Each draw depends only on its index, so a test can recompute draw i without the source.
    // Values lie on a grid of steps of 1/65536 in [0, 1).
    static float at(std::size_t i) {
        return static_cast<float>((i * 2654435761u + 12345u) % 65536u) / 65536.0f;
    }
    Supertonic3UniformSource source() const {
        // The lambda captures a copy of the shared counter. The manager's copy and the test's
        // `counter.draws` therefore see the same count. The post-increment makes the first draw
        // use index 0.
        return [draws = draws](std::span<float> out) {
            for (float& u : out)
                u = at((*draws)++);
        };
    }
};

class Supertonic3SynthesisTest : public ::testing::TestWithParam<VE> {
  protected:
    // All members, the manager included, are built before this body runs. The toy bundle is
    // therefore on disk by the time any test calls ready().
    Supertonic3SynthesisTest() { ondrel::test::writeSupertonic3ToyBundle(repo()); }
    fs::path models() const { return tmp.path() / "Models"; }
    fs::path repo() const { return models() / folderName(Repo::supertonic3); }
    Supertonic3Manager& ready() {
        manager.initialize();
        return manager;
    }

    // Declaration order matters here: tmp and counter must be built before manager, because its
    // initializer calls models() (which reads tmp) and counter.source().
    foundation::ScopedTemporaryDirectory tmp{"supertonic3-synthesis"};
    CountingSource counter;
    Supertonic3Manager manager{models(), Units::all, GetParam(), counter.source()};
};

// Checks that every sample in [from, to) equals value. gtest builds the streamed message only on
// failure, so `*wrong` is never read when wrong equals the end of the range.
void expectAll(const std::vector<float>& samples, std::size_t from, std::size_t to, float value) {
    const auto wrong =
        std::find_if(samples.begin() + from, samples.begin() + to, [&](float s) { return s != value; });
    EXPECT_EQ(wrong, samples.begin() + to)
        << "sample " << (wrong - samples.begin()) << " is " << *wrong << ", expected " << value;
}

TEST_P(Supertonic3SynthesisTest, OneChunkIsReturnedAsInferred) {
    // With 3 steps, the toy bundle's output is expected to be 3.0 everywhere. This lets a test
    // tell inferred samples from the 0.0 silence.
    const auto result = ready().synthesize("Hello", "en", voice(0.02f), 3, 1.0f, 0.05f);
    const float d = predicted("Hello", "en", 0.02f, 1.0f);
    EXPECT_EQ(result.duration, d);
    // 0.3 s is 13,230 samples, and 13,230 / 3,072 rounds up to 5 frames, or 15,360 samples before
    // the cut.
    ASSERT_EQ(result.samples.size(), sampleCount(d)); // the vocoder's 5 x 3,072 samples cut to the duration
    expectAll(result.samples, 0, result.samples.size(), 3.0f);
}

TEST_P(Supertonic3SynthesisTest, ChunksAreJoinedWithSilence) {
    const std::vector<std::string> chunks{"One.", "Two two.", "Three three three."};
    const auto result =
        ready().synthesize(chunks[0] + "\n\n" + chunks[1] + "\n\n" + chunks[2], "en", voice(0.01f), 2, 1.0f,
                           Supertonic3Constants::defaultSilenceDuration);
    std::vector<float> d;
    for (const auto& c : chunks)
        d.push_back(predicted(c, "en", 0.01f, 1.0f));
    // Three chunks give two gaps, so the extra 0.1 s shows that the default silence is 0.05 s, or
    // 2,205 samples per gap.
    EXPECT_FLOAT_EQ(result.duration, d[0] + d[1] + d[2] + 0.1f);
    const std::size_t n0 = sampleCount(d[0]), n1 = sampleCount(d[1]), n2 = sampleCount(d[2]);
    // Expected layout: chunk, gap, chunk, gap, chunk. The step count of 2 makes each spoken sample
    // 2.0.
    ASSERT_EQ(result.samples.size(), n0 + 2205 + n1 + 2205 + n2);
    expectAll(result.samples, 0, n0, 2.0f);
    expectAll(result.samples, n0, n0 + 2205, 0.0f);
    expectAll(result.samples, n0 + 2205, n0 + 2205 + n1, 2.0f);
    expectAll(result.samples, n0 + 2205 + n1, n0 + 4410 + n1, 0.0f);
    expectAll(result.samples, n0 + 4410 + n1, result.samples.size(), 2.0f);
}

TEST_P(Supertonic3SynthesisTest, KoreanAndJapaneseAreCutAt57Characters) {
    // Fifteen words of three syllables plus fourteen spaces gives 45 + 14 = 59 characters.
    std::string text; // 15 words of three syllables: 59 characters
    for (int i = 0; i < 15; ++i)
        text += (i ? " " : "") + std::string("\uAC00\uAC00\uAC00");
    auto& m = ready();
    // Under "en", the whole text stays one chunk. The tiny scale keeps even 59 characters far
    // below any duration limit.
    const float whole = predicted(text, "en", 0.001f, 1.0f);
    const auto en = m.synthesize(text, "en", voice(0.001f), 1, 1.0f, 0.05f);
    EXPECT_EQ(en.duration, whole);
    for (const std::string lang : {"ko", "ja"}) {
        const auto cjk = m.synthesize(text, lang, voice(0.001f), 1, 1.0f, 0.05f);
        // Fourteen words (55 characters) and one: two chunks and one silence.
        std::string first = text.substr(0, text.size() - 10);
        const float d0 = predicted(first, lang, 0.001f, 1.0f),
                    d1 = predicted("\uAC00\uAC00\uAC00", lang, 0.001f, 1.0f);
        EXPECT_FLOAT_EQ(cjk.duration, d0 + d1 + 0.05f) << lang;
        EXPECT_EQ(cjk.samples.size(), sampleCount(d0) + 2205 + sampleCount(d1)) << lang;
    }
}

TEST_P(Supertonic3SynthesisTest, SpeedDividesTheDurations) {
    auto& m = ready();
    const float raw = predicted("Hello", "en", 0.02f, 1.0f);
    // Speeds of 0 and -3 are floored to 0.05, the same as 0.05 itself, so each divides the raw 0.3
    // s into 6 s.
    for (const float speed : {0.0f, 0.05f, -3.0f}) {
        const auto slow = m.synthesize("Hello", "en", voice(0.02f), 1, speed, 0.05f);
        EXPECT_FLOAT_EQ(slow.duration, 20.0f * raw) << speed;
        EXPECT_EQ(slow.samples.size(), sampleCount(slow.duration));
    }
    // Below 0.05 s after the speed: 0.05 s, 2,205 samples, one latent frame.
    const auto fast = m.synthesize("Hello", "en", voice(0.02f), 1, 1000.0f, 0.05f);
    // 0.3 s / 1000 is 0.0003 s, which is raised to the 0.05 s floor.
    EXPECT_EQ(fast.duration, 0.05f);
    EXPECT_EQ(fast.samples.size(), 2205u);
}

TEST_P(Supertonic3SynthesisTest, LatentsArePaddedToTheirBucketAndCroppedBack) {
    auto& m = ready();
    // Only the bucketed variant loads buckets; for the dynamic variants, loadedBuckets() is
    // expected to stay empty.
    const bool bucketed = GetParam().kind == VE::Kind::aneBucketed;
    // "Hello" has 15 tagged scalars: 8.9 s gives T = 128, 9 s gives T = 130.
    for (const auto& [seconds, buckets] :
         std::vector<std::pair<float, std::vector<int>>>{{8.9f, {128}}, {9.0f, {128, 256}}}) {
        // A scale of seconds / 15 over 15 scalars makes the duration equal to seconds. Frames are
        // samples rounded up to whole 3,072s: 8.9 s is 392,490 samples, or 128 frames. 9 s is
        // 396,900 samples, or 130 frames, which needs the 256 bucket on top of the 128 already
        // loaded.
        const auto result = m.synthesize("Hello", "en", voice(seconds / 15.0f), 4, 1.0f, 0.05f);
        ASSERT_EQ(result.samples.size(), sampleCount(result.duration)) << seconds;
        // Padding that was not cropped would reach the vocoder first, as zeros.
        expectAll(result.samples, 0, result.samples.size(), 4.0f);
        EXPECT_EQ(m.store()->loadedBuckets(), bucketed ? buckets : std::vector<int>{}) << seconds;
    }
    // 40 s, a latent of 575 frames, past the largest ANE bucket: within 1 s a character for a longer text.
    const std::string sentence = "Hello there how are you doing today my good friend";
    // The sentence has 50 characters, or 60 tagged scalars. 40 s is within its 60 s cap, so only
    // the bucket limit can refuse it, and 1,764,000 samples round up to 575 frames.
    const float scale = 40.0f / predicted(sentence, "en", 1.0f, 1.0f);
    if (bucketed) {
        const auto e = capture([&] { m.synthesize(sentence, "en", voice(scale), 1, 1.0f, 0.05f); });
        EXPECT_EQ(e.kind(), Kind::inferenceFailed);
        EXPECT_EQ(e.text(), "vector_estimator");
        EXPECT_EQ(e.underlying(),
                  "latent length 575 exceeds largest ANE bucket 512; use a dynamic VectorEstimator");
    } else {
        EXPECT_EQ(m.synthesize(sentence, "en", voice(scale), 1, 1.0f, 0.05f).samples.size(),
                  sampleCount(predicted(sentence, "en", scale, 1.0f)));
    }
    // "Hello" may not: 40 s is more than its 15 characters' 15 s.
    const auto capped = capture([&] { m.synthesize("Hello", "en", voice(40.0f / 15.0f), 1, 1.0f, 0.05f); });
    EXPECT_EQ(capped.text(), "duration_predictor");
    EXPECT_TRUE(capped.underlying().starts_with("duration 40 s for 15 characters is more than 15 s"))
        << capped.underlying();
    // A style that asks for more speech than the text can hold is refused before any latent is made.
    const auto e = capture([&] { m.synthesize("Hello", "en", voice(125.0f / 15.0f), 1, 1.0f, 0.05f); });
    EXPECT_EQ(e.text(), "duration_predictor");
    EXPECT_TRUE(e.underlying().ends_with("(at most 1 s a character and 120 s a chunk)")) << e.underlying();
}

TEST_P(Supertonic3SynthesisTest, WithoutStepsTheVocoderGetsTheNoise) {
    const float d = predicted("Hello", "en", 0.02f, 1.0f);
    // For 0.3 s: n = 13,230 and T = 5.
    const std::size_t n = sampleCount(d), T = (n + 3071) / 3072;
    const auto result = ready().synthesize("Hello", "en", voice(0.02f), 0, 1.0f, 0.05f);
    ASSERT_EQ(result.samples.size(), n);
    // Every noise value takes two uniform draws, over 144 channels of T frames. For T = 5 that is
    // 1,440 draws.
    EXPECT_EQ(*counter.draws, 2 * 144 * T);
    // Each frame's mean over the 144 channels, last frame first.
    std::vector<double> mean(T, 0.0);
    // Element i of the noise belongs to frame i % T, so the channels are laid out one after
    // another, each holding T contiguous frames. Each value is the Box–Muller transform of draws
    // 2i and 2i + 1, with u1 clamped at 0.0001 to keep the log finite.
    for (std::size_t i = 0; i < 144 * T; ++i) {
        const float u1 = CountingSource::at(2 * i), u2 = CountingSource::at(2 * i + 1);
        mean[i % T] += std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f))) * std::cos(6.283185f * u2) / 144.0;
    }
    // Every 1,000th sample is compared with the mean of its frame. Sample k lies in frame k /
    // 3072, read in reverse order.
    for (std::size_t k = 0; k < n; k += 1000)
        EXPECT_NEAR(result.samples[k], mean[T - 1 - k / 3072], 1e-4) << k;
}

TEST_P(Supertonic3SynthesisTest, ManagerLifeCycle) {
    ondrel::test::LogCapture log;
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(capture([&] { manager.synthesize("Hi", "en", voice(0.02f)); }).kind(), Kind::notInitialized);
    manager.initialize();
    // A second initialize must not reload anything; the count of "Loaded TextEncoder.mlmodelc"
    // below is expected to stay at one.
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(log.contains("Supertonic-3 ready (compute units: all)"));
    const auto messages = log.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const auto& m) { return m.text == "Loaded TextEncoder.mlmodelc"; }),
              1);
    // The call omits steps, speed and silence. Matching predicted at a speed of 1.05 shows that
    // the default speed is 1.05.
    EXPECT_EQ(manager.synthesize("Hi", "en", voice(0.02f)).duration, predicted("Hi", "en", 0.02f, 1.05f));

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(capture([&] { manager.synthesize("Hi", "en", voice(0.02f)); }).kind(), Kind::notInitialized);
    // After cleanup, the same manager can be initialized again.
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
}

TEST_P(Supertonic3SynthesisTest, RefusesBadArgumentsBeforeAnyModelRuns) {
    auto& m = ready();
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        int steps;
        float speed, silence;
        std::string names;
    };
    // Each case breaks a single argument. Steps of 0 are accepted elsewhere, but -1 is not, and a
    // finite 1e30 s of silence is still refused.
    for (const auto& c : std::vector<Case>{{-1, 1.0f, 0.05f, "totalSteps"},
                                           {8, nan, 0.05f, "speed"},
                                           {8, inf, 0.05f, "speed"},
                                           {8, 1.0f, -0.01f, "silenceDuration"},
                                           {8, 1.0f, nan, "silenceDuration"},
                                           {8, 1.0f, inf, "silenceDuration"},
                                           {8, 1.0f, 1e30f, "silenceDuration"}}) {
        const auto e =
            capture([&] { m.synthesize("One.\n\nTwo.", "en", voice(0.02f), c.steps, c.speed, c.silence); });
        EXPECT_EQ(e.kind(), Kind::inferenceFailed) << c.names;
        EXPECT_EQ(e.text(), "synthesize");
        EXPECT_NE(e.underlying().find(c.names), std::string::npos) << e.underlying();
    }
    EXPECT_EQ(capture([&] { m.synthesize(" \n\t", "en", voice(0.02f)); }).kind(), Kind::emptyText);
    EXPECT_EQ(capture([&] { m.synthesize("Hi", "zh", voice(0.02f)); }).kind(), Kind::unsupportedLanguage);
    // No draws were taken, so every refusal came before any noise was sampled.
    EXPECT_EQ(*counter.draws, 0u);
}

TEST_P(Supertonic3SynthesisTest, DurationsAndStylesThatCannotBeUsed) {
    auto& m = ready();
    // 12,799 style values cannot fill the shape [1, 50, 256].
    const auto shape = capture([&] { m.synthesize("Hi", "en", voice(0.02f, 12799)); });
    EXPECT_EQ(shape.kind(), Kind::invalidTensorShape);
    EXPECT_EQ(shape.text(), "tensor");
    EXPECT_EQ(shape.expected(), "[1, 50, 256]");
    EXPECT_EQ(shape.got().rfind("len=12799 (Supertonic3 makeFloat32 tensor shape mismatch", 0), 0u)
        << shape.got();

    // "Hi" is 12 tagged scalars. An infinite or NaN scale, or 1e7 s per scalar, gives a duration
    // the predictor stage refuses.
    for (const float scale :
         {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1e7f}) {
        const auto e = capture([&] { m.synthesize("Hi", "en", voice(scale)); });
        EXPECT_EQ(e.kind(), Kind::inferenceFailed) << scale;
        EXPECT_EQ(e.text(), "duration_predictor") << scale;
    }
    EXPECT_EQ(*counter.draws, 0u);
}

INSTANTIATE_TEST_SUITE_P(Variants, Supertonic3SynthesisTest,
                         ::testing::Values(VE::aneBucketed(Q::int4), VE::dynamic(Q::int8), VE::fp16Dynamic()),
                         [](const auto& info) {
                             // Names each instance by its variant; the third name covers every
                             // kind that is neither bucketed nor dynamic.
                             return std::string(info.param.kind == VE::Kind::aneBucketed ? "AneInt4"
                                                : info.param.kind == VE::Kind::dynamic   ? "DynInt8"
                                                                                         : "Fp16");
                         });

TEST(Supertonic3Synthesis, AShortVocoderOutputIsReturnedWhole) {
    foundation::ScopedTemporaryDirectory tmp("supertonic3-short");
    ondrel::test::Supertonic3ToyBundleOptions options;
    // 100 samples per frame makes the vocoder output shorter than the duration calls for.
    options.vocoderSamplesPerFrame = 100;
    ondrel::test::writeSupertonic3ToyBundle(tmp.path() / folderName(Repo::supertonic3), options);
    Supertonic3Manager manager(tmp.path(), Units::cpuOnly, VE::dynamic(Q::int8));
    manager.initialize();
    const auto result = manager.synthesize("Hello", "en", voice(0.02f), 1, 1.0f, 0.05f);
    // Five frames of 100 samples is 500 samples, fewer than the 13,230 that 0.3 s would take. The
    // output is returned as is, not padded.
    EXPECT_EQ(result.samples.size(), 5u * 100u); // T = 5 frames, fewer samples than 0.3 s
}

TEST(Supertonic3Synthesis, InitializeFailuresLeaveTheManagerNotReady) {
    foundation::ScopedTemporaryDirectory tmp("supertonic3-init");
    const fs::path repo = tmp.path() / folderName(Repo::supertonic3);
    ondrel::test::writeSupertonic3ToyBundle(repo);
    Supertonic3Manager manager(tmp.path(), Units::all, VE::fp16Dynamic());
    // Without the hub: the damaged file is not fetched anew, and its own error is the manager's.
    HFClient::setOfflineMode(true);
    // A null shared_ptr with a deleter acts as a scope guard: the deleter still runs on
    // destruction, turning offline mode off however the test exits.
    const std::shared_ptr<void> online(nullptr, [](void*) { HFClient::setOfflineMode(false); });
    // The three contents are an array holding a non-number, an object, and text that is not JSON.
    // Each must fail initialize and leave the manager unavailable.
    for (const std::string content : {"[1, 2, \"x\"]", "{\"a\": 1}", "not json"}) {
        std::ofstream(repo / "unicode_indexer.json", std::ios::trunc) << content;
        const auto e = capture([&] { manager.initialize(); });
        EXPECT_EQ(e.kind(), Kind::unicodeIndexerLoadFailed) << content;
        EXPECT_FALSE(manager.isAvailable());
    }
    // A one-entry integer array is enough for initialize to succeed.
    std::ofstream(repo / "unicode_indexer.json", std::ios::trunc) << "[7]";
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
}

TEST(Supertonic3LatentSampler, NoiseMaskAndLengths) {
    CountingSource counter;
    // Two entries: 0.125 s (1,837 samples at 14,700 Hz, 4 frames of 512) and 0.03125 s (459 samples, 1
    // frame).
    const std::vector<float> durations{0.125f, 0.03125f};
    // Frames are 256 × 2 = 512 samples and channels are 2 × 3 = 6. The longest entry sets the
    // length: 1,837 samples round up to 4 frames.
    const auto sample =
        Supertonic3LatentSampler::sampleNoisyLatent(durations, 14700, 256, 2, 3, counter.source());
    EXPECT_EQ(sample.bsz, 2);
    EXPECT_EQ(sample.channels, 6);
    EXPECT_EQ(sample.length, 4);
    // Each row of four has ones for the frames its entry covers: 4 for the first, 1 for the
    // second.
    EXPECT_EQ(sample.latentMask, (std::vector<float>{1, 1, 1, 1, 1, 0, 0, 0}));
    ASSERT_EQ(sample.noisyLatent.size(), 48u);
    for (std::size_t i = 0; i < 48; ++i) {
        // The second entry starts at 6 × 4 = 24. Only its frame 0 is unmasked, and every other
        // element there is expected to be zero.
        const bool masked = i >= 24 && i % 4 != 0;
        const float u1 = CountingSource::at(2 * i), u2 = CountingSource::at(2 * i + 1);
        const float expected =
            masked ? 0.0f : std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f))) * std::cos(6.283185f * u2);
        EXPECT_NEAR(sample.noisyLatent[i], expected, 2e-6f * std::max(1.0f, std::abs(expected))) << i;
    }
    // 48 × 2 = 96 draws: noise is drawn for masked elements as well, then zeroed.
    EXPECT_EQ(*counter.draws, 96u);
    EXPECT_EQ(Supertonic3LatentSampler::sampleNoisyLatent({}, 44100, 512, 6, 24, counter.source()).length, 0);
    // Lengths are clamped into [0, 3]: 5 gives three ones and -1 gives none.
    EXPECT_EQ(Supertonic3LatentSampler::mask(std::vector<std::int64_t>{2, 5, -1}, 3),
              (std::vector<float>{1, 1, 0, 1, 1, 1, 0, 0, 0}));

    // The system source: floats in [0, 1) from any thread.
    const auto system = Supertonic3LatentSampler::systemUniformSource();
    std::vector<float> draws(1001);
    system(draws);
    for (const float u : draws)
        ASSERT_TRUE(u >= 0.0f && u < 1.0f) << u;
    // Requiring more than 990 distinct values out of 1,001 rules out a constant or short-cycled
    // source.
    EXPECT_GT(std::set<float>(draws.begin(), draws.end()).size(), 990u);
}

} // namespace
} // namespace solvane
