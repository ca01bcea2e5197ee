// The recognizer through the real runtime on the TDT tone bundles: text, timings and confidence for every
// version, the language hint, the encoder's input fallback, the entry limits and states, the progress
// session of long input, and files through the disk-backed path.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/LogCapture.hpp"
#include "Support/TdtToneBundle.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Shared/CancellationError.hpp"

#include <gtest/gtest.h>

#include <map>

namespace ondrel::test {
namespace {

namespace fs = std::filesystem;
using foundation::environment::ScopedOverride;
using solvane::AsrManager;
using solvane::AsrModels;
using solvane::AsrModelVersion;
using solvane::ASRError;
using solvane::Language;
using solvane::TdtDecoderState;

// Bundles written once per option set, loaded from their repository folders.
AsrModels bundle(const TdtToneBundleOptions& options) {
    // One temporary folder, kept for the whole test run, holds every bundle written here, and the
    // map below keeps each loaded bundle under its key. A second request for the same options
    // skips both writing and loading, and gets back an AsrModels returned by value.
    static foundation::ScopedTemporaryDirectory dir("asr-manager");
    static std::map<std::string, AsrModels> loaded;
    // The key joins the version's case name, "-t" for a time-major layout, and the extra encoder
    // input's name. For example, the time-major v3 options give the v3 case name followed by "-t".
    // Option sets that differ only in their extra input get separate keys and separate folders, so
    // they never overwrite each other's files.
    const std::string key = std::string(solvane::caseName(options.version)) + (options.timeMajor ? "-t" : "") +
                            options.extraEncoderInput;
    if (const auto found = loaded.find(key); found != loaded.end()) return found->second;
    // The folder is the per-key subfolder followed by the repository's folder name.
    const fs::path folder = dir.path() / key / solvane::folderName(solvane::repo(options.version));
    writeTdtToneBundle(folder, options);
    // The version is passed to the loader explicitly, so the bundle does not depend on how a
    // folder name would be read.
    return loaded[key] = AsrModels::load(folder, nullptr, options.version);
}

// The tone speech is synthesized once and shared by every test. Its samples and bursts feed both
// the input and the expected text and timings.
const ToneSpeechWav& speech() {
    static const ToneSpeechWav wav = synthesizeToneSpeechWav();
    return wav;
}

TEST(AsrManagerToneBundle, TranscribesToneSpeechWithEveryVersion) {
    // Unsetting the delay variable selects the default delay of one frame. That is why each start
    // time below sits one frame before its burst.
    const ScopedOverride delay("TDT_EMISSION_DELAY_FRAMES", std::nullopt);
    const TdtToneBundleOptions rows[] = {{.version = AsrModelVersion::v2},
                                         {.version = AsrModelVersion::v3},
                                         {.version = AsrModelVersion::v3, .timeMajor = true},
                                         {.version = AsrModelVersion::tdtCtc110m},
                                         {.version = AsrModelVersion::tdtJa}};
    for (const TdtToneBundleOptions& options : rows) {
        SCOPED_TRACE(std::string(solvane::caseName(options.version)) + (options.timeMajor ? " time-major" : ""));
        const auto manager = AsrManager::make({}, bundle(options));
        // The state is sized by the loaded model: one layer for tdtCtc110m, two for v3, as
        // AvailabilityLimitsAndStates checks.
        TdtDecoderState state(manager->decoderLayerCount());
        const auto result = manager->transcribe(speech().samples, state);
        EXPECT_EQ(result.text, tdtToneText(options.version, speech().bursts));
        // A confidence of 0.1 is the floor the result operations return for a low or undefined
        // mean, so a real decode must come out above it.
        EXPECT_GT(result.confidence, 0.1f);
        EXPECT_LE(result.confidence, 1.0f);
        // Duration is the input's own length at 16 kHz, not a frame-padded length.
        EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(speech().samples.size()) / 16000.0);
        ASSERT_TRUE(result.tokenTimings);
        ASSERT_EQ(result.tokenTimings->size(), speech().bursts.size());
        for (std::size_t i = 0; i < speech().bursts.size(); ++i) {
            const auto& burst = speech().bursts[i];
            const auto& timing = (*result.tokenTimings)[i];
            // Emitted at the burst's first frame and reported one frame earlier; its duration stays in the burst.
            EXPECT_DOUBLE_EQ(timing.startTime, static_cast<double>(burst.startFrame - 1) * 0.08);
            // The 1e-9 margin absorbs floating rounding in the frame-to-seconds product.
            EXPECT_LE(timing.endTime, static_cast<double>(burst.endFrame) * 0.08 + 1e-9);
            EXPECT_EQ(timing.tokenId, tdtToneToken(options.version, burst.tone).id);
        }
        // The decoder state carries on from this window.
        EXPECT_TRUE(state.lastToken.has_value());
    }
}

TEST(AsrManagerToneBundle, LanguageHintReachesOnlyTheV3Decoder) {
    {
        const auto manager = AsrManager::make({}, bundle({.version = AsrModelVersion::v3}));
        TdtDecoderState state(2);
        const auto result = manager->transcribe(speech().samples, state, Language::russian);
        const std::string english = tdtToneText(AsrModelVersion::v3, speech().bursts);
        EXPECT_NE(result.text, english);
        const auto& tokens = tdtToneTokens(AsrModelVersion::v3);
        // The Russian hint must bring in the piece with id 5000, which the tone tokens for v3
        // contain. Its text, less the piece's first three bytes, must show up in the result.
        const auto cyrillic = std::find_if(tokens.begin(), tokens.end(), [](const auto& t) { return t.id == 5000; });
        ASSERT_NE(cyrillic, tokens.end());
        EXPECT_NE(result.text.find(cyrillic->piece.substr(3)), std::string::npos) << result.text;
    }
    // For these versions the hint only produces a debug line, and the text is the same as without
    // a hint.
    const std::pair<AsrModelVersion, const char*> ignoring[] = {
        {AsrModelVersion::v2, "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded "
                              "model is v2."},
        {AsrModelVersion::tdtJa, "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports "
                                 "Latin/Cyrillic only; Japanese output is always kept."}};
    for (const auto& [version, line] : ignoring) {
        const auto manager = AsrManager::make({}, bundle({.version = version}));
        TdtDecoderState state(2);
        LogCapture log;
        const auto result = manager->transcribe(speech().samples, state, Language::russian);
        EXPECT_EQ(result.text, tdtToneText(version, speech().bursts));
        EXPECT_TRUE(log.contains(solvane::AppLogger::Level::debug, line));
    }
}

TEST(AsrManagerToneBundle, EncoderInputsFallBackToThePreprocessorInputs) {
    {
        // The extra encoder input "audio_length" is found among the fallback inputs, so decoding
        // succeeds.
        const auto manager =
            AsrManager::make({}, bundle({.version = AsrModelVersion::v3, .extraEncoderInput = "audio_length"}));
        TdtDecoderState state(2);
        EXPECT_EQ(manager->transcribe(speech().samples, state).text,
                  tdtToneText(AsrModelVersion::v3, speech().bursts));
    }
    const auto manager =
        AsrManager::make({}, bundle({.version = AsrModelVersion::v3, .extraEncoderInput = "speaker_id"}));
    TdtDecoderState state(2);
    try {
        manager->transcribe(speech().samples, state);
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Missing required encoder input: speaker_id. Available inputs: mel, mel_length, "
                                   "fallback inputs: audio_length, audio_signal");
    }
}

TEST(AsrManagerToneBundle, AvailabilityLimitsAndStates) {
    const AsrModels v3 = bundle({.version = AsrModelVersion::v3});
    // The fused tdtCtc110m bundle reports a single decoder layer. A manager made without models
    // still reports two.
    AsrModels fused = bundle({.version = AsrModelVersion::tdtCtc110m});
    // The copy has its encoder reset, which makes a manager built from it unavailable.
    AsrModels withoutEncoder = v3;
    withoutEncoder.encoder.reset();
    EXPECT_TRUE(AsrManager::make({}, fused)->isAvailable());
    EXPECT_FALSE(AsrManager::make({}, withoutEncoder)->isAvailable());
    EXPECT_EQ(AsrManager::make({}, fused)->decoderLayerCount(), 1);
    EXPECT_EQ(AsrManager::make({}, v3)->decoderLayerCount(), 2);
    EXPECT_EQ(AsrManager::make()->decoderLayerCount(), 2);

    const auto manager = AsrManager::make({}, v3);
    TdtDecoderState state(2);
    // 4800 samples (0.3 s at 16 kHz) is the shortest accepted input; 4799 is rejected as invalid
    // audio data.
    const std::vector<float> shortest(4800, 0.0f), tooShort(4799, 0.0f);
    const auto result = manager->transcribe(shortest, state);
    EXPECT_DOUBLE_EQ(result.duration, 0.3);
    try {
        manager->transcribe(tooShort, state);
        ADD_FAILURE() << "accepted";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::invalidAudioData);
    }

    // Without models: not initialized, and a long input's progress stream ends with that error.
    manager->cleanup();
    EXPECT_FALSE(manager->isAvailable());
    EXPECT_FALSE(manager->vocabulary().empty());
    // The stream is taken before the failing calls. Only the long input opens a progress session.
    const auto stream = manager->transcriptionProgressStream();
    // 240,001 is one sample past a single window, which sends the input down the chunked path.
    const std::vector<float> longInput(240'001, 0.0f);
    for (const auto* input : {&shortest, &longInput}) {
        try {
            manager->transcribe(*input, state);
            ADD_FAILURE() << "transcribed";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
        }
    }
    // The long input's session reports 0.0, and then next throws the not-initialized error instead
    // of ending.
    EXPECT_EQ(stream->next(), 0.0);
    EXPECT_THROW(stream->next(), ASRError);
    EXPECT_THROW(AsrManager::make()->transcribe(shortest, state), ASRError);

    // Loading a v2 bundle after cleanup makes the same manager usable again.
    manager->loadModels(bundle({.version = AsrModelVersion::v2}));
    EXPECT_EQ(manager->transcribe(speech().samples, state).text, tdtToneText(AsrModelVersion::v2, speech().bursts));
}

// 240,000 samples are one window and report nothing; one more goes to the chunks under a progress session:
// 0.0, the chunk reports and 1.0, then the stream ends. The caller's decoder state is not touched then.
TEST(AsrManagerToneBundle, LongInputReportsProgressAndLeavesTheStateAlone) {
    const auto manager = AsrManager::make({}, bundle({.version = AsrModelVersion::v3}));
    // The stream must exist before the calls so it receives their reports.
    const auto stream = manager->transcriptionProgressStream();
    TdtDecoderState state(2);
    std::vector<float> samples = speech().samples;
    // Exactly 240,000 samples make one window, which reports no progress.
    samples.resize(240'000, 0.0f);
    manager->transcribe(samples, state);
    TdtDecoderState untouched(2);
    samples.push_back(0.0f);
    const auto result = manager->transcribe(samples, untouched);
    EXPECT_EQ(result.text, tdtToneText(AsrModelVersion::v3, speech().bursts));
    EXPECT_EQ(stream->next(), 0.0);
    // The single chunk report is a fraction of the 240,001 samples. Its numerator, 238,080, is 186
    // frames of 1280 samples.
    EXPECT_EQ(stream->next(), 238'080.0 / 240'001.0);
    EXPECT_EQ(stream->next(), 1.0);
    EXPECT_EQ(stream->next(), std::nullopt);
    // The chunked path works on its own state, so the caller's state keeps its initial values: no
    // last token, no time jump, a zero hidden state.
    EXPECT_EQ(untouched.lastToken, std::nullopt);
    EXPECT_EQ(untouched.timeJump, std::nullopt);
    EXPECT_EQ(untouched.hiddenState->floatValue(0), 0.0f);
}

// A 40 s file goes through a memory-mapped temporary file, gives the text of the samples in memory, and
// leaves no temporary file, also when the transcription fails.
TEST(AsrManagerToneBundle, LongFilesGoThroughTheDiskBackedPath) {
    foundation::ScopedTemporaryDirectory dir("asr-manager-disk");
    const fs::path temporary = dir.path() / "tmp", wav = dir.path() / "long.wav";
    fs::create_directories(temporary);
    // Pointing TMPDIR at a fresh empty folder lets the test check that no temporary file is left
    // behind.
    const ScopedOverride tmpdir("TMPDIR", temporary.string());
    const ToneSpeechWav long40 = synthesizeToneSpeechWav({.seconds = 40.0});
    writeFixtureWav(wav, long40.samples);
    const auto manager = AsrManager::make({}, bundle({.version = AsrModelVersion::v3}));
    TdtDecoderState state(2);
    LogCapture log;
    const auto fromFile = manager->transcribe(wav, state);
    // The "Streaming conversion" log line marks the disk-backed path.
    EXPECT_TRUE(log.contains("Streaming conversion"));
    EXPECT_EQ(fromFile.text, manager->transcribe(long40.samples, state).text);
    EXPECT_EQ(fromFile.text, tdtToneText(AsrModelVersion::v3, long40.bursts));
    EXPECT_TRUE(fs::is_empty(temporary));

    // The estimate against the threshold: equal stays in memory, one sample more goes to disk (and to the
    // chunk processor although it is one window). Without streaming every file is read into memory.
    const fs::path shortWav = dir.path() / "short.wav";
    writeFixtureWav(shortWav, speech().samples);
    const int n = static_cast<int>(speech().samples.size());
    // In each config the fifth argument switches streaming on or off, and the sixth is the
    // threshold compared with the file's sample estimate. With n equal to the sample count, a
    // threshold of n stays in memory and n − 1 goes to disk.
    const std::pair<solvane::ASRConfig, bool> thresholds[] = {
        {solvane::ASRConfig(16000, {}, 1024, 4, true, n, true, false), false},
        {solvane::ASRConfig(16000, {}, 1024, 4, true, n - 1, true, false), true},
        {solvane::ASRConfig(16000, {}, 1024, 4, false, 0, true, false), false}};
    for (const auto& [config, diskBacked] : thresholds) {
        const auto thresholdManager = AsrManager::make(config, bundle({.version = AsrModelVersion::v3}));
        LogCapture capture;
        TdtDecoderState fresh(2);
        EXPECT_EQ(thresholdManager->transcribe(shortWav, fresh).text,
                  tdtToneText(AsrModelVersion::v3, speech().bursts));
        EXPECT_EQ(capture.contains("Streaming conversion"), diskBacked) << config.streamingThreshold;
    }
    EXPECT_TRUE(fs::is_empty(temporary));

    std::stop_source stop;
    // The stop is requested before the call, so the transcription is cancelled. The temporary
    // folder must still end up empty.
    stop.request_stop();
    EXPECT_THROW(manager->transcribe(wav, state, std::nullopt, stop.get_token()), solvane::CancellationError);
    EXPECT_TRUE(fs::is_empty(temporary));
}

} // namespace
} // namespace ondrel::test
