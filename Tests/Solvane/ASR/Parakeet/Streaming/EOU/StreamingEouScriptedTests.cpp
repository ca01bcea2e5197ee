// The end-of-utterance recognizer's windowing and window step on the scripted encoder and transducer (real
// compiled folders): the encoder's frame codes count windows through the cache it is given back, so a
// recognizer that lost a cache update, repeated a window or skipped one would decode other frames.
#include "EouScriptedModels.hpp"

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Support/LogCapture.hpp"

#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using ondrel::test::ScriptedTransducerOptions;

// Token ids the scripted joint may emit. Only kHi and kThere have vocabulary pieces, so kUnknown
// shows as "<id:17>" in the raw strings and adds nothing to the text.
constexpr int kHi = 5, kThere = 6, kUnknown = 17;
const std::map<int, std::string> kPieces{{kHi, "\u2581hi"}, {kThere, "\u2581there"}};

// A zeroed 16 kHz mono buffer of count samples, with its frame length set so all of them count as
// audio.
avf::AVAudioPCMBuffer silence(std::size_t count) {
    avf::AVAudioPCMBuffer buffer(avf::AVAudioFormat(16000.0, 1), static_cast<avf::AVAudioFrameCount>(count));
    std::fill(buffer.floatChannelData()[0], buffer.floatChannelData()[0] + count, 0.0f);
    buffer.setFrameLength(static_cast<avf::AVAudioFrameCount>(count));
    return buffer;
}

// Each recognizer() call writes a new folder numbered by ++folders, so recognizers in one test
// never share files. folders then names the folder just written, which tests use to reload its
// models by hand.
class StreamingEouScripted : public ::testing::Test {
  protected:
    // A recognizer on the scripted models of `options`.
    std::unique_ptr<StreamingEouAsrManager> recognizer(StreamingChunkSize size,
                                                       const ScriptedTransducerOptions& options,
                                                       bool withPreCache = true, int debounceMs = 1280) {
        const fs::path folder = tmp.path() / std::to_string(++folders);
        test::writeScriptedFolder(folder, size, options, kPieces, withPreCache);
        auto made = std::make_unique<StreamingEouAsrManager>(nullptr, size, debounceMs);
        made->loadModels(folder);
        return made;
    }
    // Runs `windows` more windows of the recognizer's hop.
    static void runWindows(StreamingEouAsrManager& r, int windows) {
        const auto hop = static_cast<std::size_t>(shiftSamples(r.chunkSize()));
        const auto overlap = static_cast<std::size_t>(chunkSamples(r.chunkSize())) - hop;
        if (r.bufferedSampleCount() == 0 && overlap > 0) r.appendAudio(silence(overlap));
        for (int i = 0; i < windows; ++i) {
            r.appendAudio(silence(hop));
            r.processBufferedAudio();
        }
    }

    foundation::ScopedTemporaryDirectory tmp;
    int folders = 0;
};

// process() decodes each full window as it fills and keeps the rest buffered, while appendAudio()
// alone decodes nothing. finish() decodes all that remains and empties the buffer. For example,
// 16,000 samples at the 1,280-sample ms160 hop give 11 windows and leave 16,000 − 11 × 1,280 =
// 1,920 samples, which finish() turns into a 12th window.
TEST_F(StreamingEouScripted, CutsTheBufferIntoWindowsAndFinishesTheRest) {
    const ScriptedTransducerOptions blanks = test::scriptedOptions();
    struct Case {
        const char* name;
        StreamingChunkSize size;
        std::size_t appended;
        bool process;      // process() the audio, else only appendAudio()
        int windowsBefore; // decoded before finish()
        std::size_t leftBefore;
        int windowsAfter;
    };
    const Case cases[] = {
        {"ms160, one second", StreamingChunkSize::ms160, 16'000, true, 11, 1'920, 12},
        {"ms1280, one sample short", StreamingChunkSize::ms1280, 20'479, true, 0, 20'479, 1},
        {"ms1280, three windows appended", StreamingChunkSize::ms1280, 3 * 20'480, false, 0, 3 * 20'480, 3},
        {"ms320, appended", StreamingChunkSize::ms320, 20'000, false, 0, 20'000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = recognizer(c.size, blanks);
        if (c.process) {
            // Empty because the script yields only blanks.
            EXPECT_EQ(r->process(silence(c.appended)), "");
        } else {
            r->appendAudio(silence(c.appended));
        }
        EXPECT_EQ(r->processedChunks(), c.windowsBefore);
        EXPECT_EQ(r->bufferedSampleCount(), c.leftBefore);
        EXPECT_EQ(r->finish(), "");
        EXPECT_EQ(r->processedChunks(), c.windowsAfter);
        EXPECT_EQ(r->bufferedSampleCount(), 0u);
        // A second finish() on an empty buffer decodes no further window.
        EXPECT_EQ(r->finish(), "");
        EXPECT_EQ(r->processedChunks(), c.windowsAfter);
    }
}

TEST_F(StreamingEouScripted, InjectsOnlyUsableSilence) {
    auto r = recognizer(StreamingChunkSize::ms160, test::scriptedOptions());
    // 0.5 s at 16,000 Hz is 8,000 samples; injecting buffers them without decoding a window.
    r->injectSilence(0.5);
    EXPECT_EQ(r->bufferedSampleCount(), 8'000u);
    EXPECT_EQ(r->processedChunks(), 0);
    // Created after the valid call so that only the four rejected durations are counted, one
    // warning each.
    ondrel::test::LogCapture logs;
    for (double bad : {-0.1, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
        r->injectSilence(bad);
        EXPECT_EQ(r->bufferedSampleCount(), 8'000u) << bad;
    }
    EXPECT_EQ(logs.lines(AppLogger::Level::warning).size(), 4u);
}

TEST_F(StreamingEouScripted, RecordsTokensTimesAndPiecesOfEachWindow) {
    ScriptedTransducerOptions options = test::scriptedOptions();
    // Frame 7 scripts two steps, the unknown token and then "hi". At two frames per 80 ms hop,
    // that frame starts at 7 × 40 = 280 ms, so both tokens carry 280.
    options.tokenClass = {{kUnknown, 1}, {kHi, 2}};
    options.rows[{7, 0}].tokenId = kUnknown; // window 3, frame 1
    options.rows[{7, 1}].tokenId = kHi;
    auto r = recognizer(StreamingChunkSize::ms160, options);
    std::vector<std::string> partials;
    r->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    runWindows(*r, 6);
    // The unknown id has no piece, so the only window with tokens yields "hi" alone.
    EXPECT_EQ(partials, std::vector<std::string>{"hi"}); // one window had tokens
    EXPECT_EQ(r->getTokenTimestampsMs(), (std::vector<std::int64_t>{280, 280}));
    EXPECT_EQ(r->getRawTokenStrings(), (std::vector<std::string>{"<id:17>", "\u2581hi"}));
    EXPECT_EQ(r->getPartialTranscript(), "hi");
    // Only hops count as processed samples, not the leading overlap: 6 × 1,280.
    EXPECT_EQ(r->totalSamplesProcessed(), 6 * 1'280);

    // Without a vocabulary the lists stay and finish() gives nothing.
    auto bare = recognizer(StreamingChunkSize::ms160, options);
    const fs::path folder = tmp.path() / std::to_string(folders);
    // Replaces the models loaded from the folder with the same three models and a null tokenizer.
    // Token ids and times are still collected, but there are no pieces and no text.
    bare->loadModels({test::loadModel(folder / "streaming_encoder.mlmodelc"),
                      test::loadModel(folder / "decoder.mlmodelc"),
                      test::loadModel(folder / "joint_decision.mlmodelc"), nullptr},
                     nullptr);
    runWindows(*bare, 6);
    EXPECT_EQ(bare->finish(), "");
    EXPECT_EQ(bare->accumulatedTokenIds(), (std::vector<int>{kUnknown, kHi}));
    EXPECT_EQ(bare->getTokenTimestampsMs(), (std::vector<std::int64_t>{280, 280}));
    EXPECT_TRUE(bare->getRawTokenStrings().empty());
}

TEST_F(StreamingEouScripted, ConfirmsOneEndOfUtteranceAfterTheDebounce) {
    struct Case {
        const char* name;
        int debounceMs;
        int tokenWindow;     // a window whose first frame gives a token, then the end of utterance; -1: none
        int confirmedWindow; // index of the window that confirms
    };
    const Case cases[] = {
        {"17th window of the run, 1,280 ms after the candidate", 1280, -1, 16},
        {"debounce 0 confirms the candidate at once", 0, -1, 0},
        {"tokens clear the candidate", 1280, 10, 27},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransducerOptions options = test::scriptedOptions();
        // Every unscripted frame gives the end-of-utterance token, so the candidate comes at the
        // start of the stream or right after the scripted token. Case one: candidate 80 ms,
        // confirmed at 80 + 1,280 = 1,360 ms, which is 17 windows of 80 ms, index 16. Case three:
        // candidate (10 + 2) × 80 = 960 ms, confirmed at 2,240 ms = 28 windows, index 27.
        options.fallback.tokenId = RnntDecoder::eouId;
        options.tokenClass = {{kHi, 1}};
        if (c.tokenWindow >= 0) options.rows[{2 * c.tokenWindow, 0}].tokenId = kHi;
        auto r = recognizer(StreamingChunkSize::ms160, options, true, c.debounceMs);
        std::vector<std::string> calls;
        int confirmedAt = -1;
        r->setEouCallback([&](const std::string& text) {
            calls.push_back(text);
            confirmedAt = r->processedChunks(); // still the index of the window being decoded
        });
        // Windows 0 to confirmedWindow − 1 must not confirm; the next one must.
        runWindows(*r, c.confirmedWindow);
        EXPECT_FALSE(r->eouDetected());
        runWindows(*r, 1);
        EXPECT_TRUE(r->eouDetected());
        EXPECT_EQ(confirmedAt, c.confirmedWindow);
        const std::int64_t candidateMs = (c.tokenWindow + 2) * 80;
        EXPECT_EQ(r->getEouTimestampsMs(), std::vector<std::int64_t>{candidateMs + c.debounceMs});
        runWindows(*r, 40); // more silence: still one per stream
        // The confirmed text is the transcript so far: "hi" if a token came first, else empty.
        EXPECT_EQ(calls, std::vector<std::string>{c.tokenWindow >= 0 ? "hi" : ""});
        EXPECT_EQ(r->getEouTimestampsMs().size(), 1u);

        // After reset() a new run confirms again, and the same callback fires a second time.
        r->reset();
        EXPECT_FALSE(r->eouDetected());
        runWindows(*r, c.confirmedWindow + 1);
        EXPECT_EQ(calls.size(), 2u);
    }
}

TEST_F(StreamingEouScripted, FeedsTheEncoderCachesBack) {
    // With a pre-cache, the scripted encoder writes back a cache holding the window count: after 3
    // windows all 128 × 9 values are 3 and the length is 3. Without one, the pre-cache object is
    // left as it was, but the channel length still advances per window.
    auto fed = recognizer(StreamingChunkSize::ms320, test::scriptedOptions());
    runWindows(*fed, 3);
    EXPECT_EQ(coreml::readFloats(*fed->preCache()), std::vector<float>(128 * 9, 3.0f));
    EXPECT_EQ(coreml::readInt32s(*fed->cacheLastChannelLen()), std::vector<std::int32_t>{3});

    auto kept = recognizer(StreamingChunkSize::ms320, test::scriptedOptions(), false);
    const auto before = kept->preCache();
    runWindows(*kept, 2);
    EXPECT_EQ(kept->preCache(), before);
    EXPECT_EQ(coreml::readInt32s(*kept->cacheLastChannelLen()), std::vector<std::int32_t>{2});
}

// Every window gives "hi there" when the last token was the blank or "there", nothing otherwise; a window
// decoded from a wrong decoder state or wrong caches gives other text.
TEST_F(StreamingEouScripted, AFailedWindowChangesNothingAndItsRetryMatchesAnUninterruptedRun) {
    // Window w's frame 2w scripts "hi", "there", "hi" at steps 0 to 2, so a correct run gives "hi
    // there" per window.
    ScriptedTransducerOptions options = test::scriptedOptions();
    options.tokenClass = {{kHi, 1}, {kThere, 2}};
    for (int window = 0; window < 6; ++window) {
        options.rows[{2 * window, 0}].tokenId = kHi;
        options.rows[{2 * window, 2}].tokenId = kHi;
        options.rows[{2 * window, 1}].tokenId = kThere;
    }
    auto reference = recognizer(StreamingChunkSize::ms160, options);
    runWindows(*reference, 6);
    const std::vector<std::int64_t> referenceTimes = reference->getTokenTimestampsMs();
    const std::string referenceText = reference->finish();
    ASSERT_EQ(referenceText, "hi there hi there hi there hi there hi there hi there");

    auto r = recognizer(StreamingChunkSize::ms160, options);
    const fs::path folder = tmp.path() / std::to_string(folders);
    // Wraps the decoder so that a chosen call fails; the loaded models replace those read from the
    // folder.
    auto decoder = std::make_shared<test::WrappedModel>(test::loadModel(folder / "decoder.mlmodelc"));
    r->loadModels({test::loadModel(folder / "streaming_encoder.mlmodelc"), decoder,
                   test::loadModel(folder / "joint_decision.mlmodelc"), nullptr},
                  std::make_shared<const Tokenizer>(folder / "vocab.json"));
    runWindows(*r, 2);
    decoder->failAt = decoder->calls + 2; // the second step of window 2, after its first token
    // Snapshots of the state after two windows, to compare with after the failed third.
    const auto preCache = coreml::readFloats(*r->preCache());
    const auto h = r->rnntDecoder()->hState();
    EXPECT_THROW(runWindows(*r, 1), std::runtime_error);
    // The failed window leaves counters, caches, decoder state, last token and transcript exactly
    // as after window 2.
    EXPECT_EQ(r->processedChunks(), 2);
    EXPECT_EQ(r->totalSamplesProcessed(), 2 * 1'280);
    EXPECT_EQ(coreml::readFloats(*r->preCache()), preCache);
    EXPECT_EQ(coreml::readInt32s(*r->cacheLastChannelLen()), std::vector<std::int32_t>{2});
    EXPECT_EQ(r->rnntDecoder()->hState(), h);
    EXPECT_EQ(r->rnntDecoder()->lastToken(), kThere);
    EXPECT_EQ(r->getPartialTranscript(), "hi there hi there");

    r->processBufferedAudio(); // the retry of the window still buffered
    // Six windows in all, like the reference, with identical token times and final text.
    runWindows(*r, 3);
    EXPECT_EQ(r->getTokenTimestampsMs(), referenceTimes);
    EXPECT_EQ(r->finish(), referenceText);
}

} // namespace
} // namespace solvane
