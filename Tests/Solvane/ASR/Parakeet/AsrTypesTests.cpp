/*
 * Tests the ASR result types: JSON encoding and decoding of ASRResult with a fixed key order and
 * optional keys, the rtfx and withRescoring helpers, the ASRConfig defaults and its floor on chunk
 * concurrency, the ASRConstants frame and sample helpers, the metrics summary text, ASRError kinds
 * and messages, and how buildWordTimings groups sentence-piece tokens into words. The helpers in
 * the anonymous namespace build token timings and a result with values set, so each test starts
 * from known data.
 */
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

using namespace solvane;
using nlohmann::ordered_json;

namespace {

const std::string kMarker = "\xE2\x96\x81"; // U+2581

// Gives every piece id 0 and confidence 1.0, so the word-grouping cases differ only in text and
// times.
TokenTiming piece(std::string token, double start, double end) { return TokenTiming{std::move(token), 0, start, end, 1.0f}; }

// Sets every optional member, with ctcAppliedTerms present but empty, so the round trip has to
// keep an empty list apart from an absent one.
ASRResult fullResult() {
    ASRResult result;
    result.text = "hello world";
    result.confidence = 0.9f;
    result.duration = 2.5;
    result.processingTime = 0.125;
    result.tokenTimings = std::vector<TokenTiming>{{kMarker + "hello", 42, 0.0, 0.08, 0.75f},
                                                   {kMarker + "world", 7, 0.4, 0.48, 1.0f}};
    // The seven values map in order to preprocessor, encoder, decoder and total times, rtfx, peak
    // memory and GPU utilization, as the dump check below confirms.
    result.performanceMetrics = ASRPerformanceMetrics{0.01, 0.02, 0.03, 0.06, 41.5f, 512.25f, 12.5f};
    result.ctcDetectedTerms = std::vector<std::string>{"Ondrel"};
    result.ctcAppliedTerms = std::vector<std::string>{};
    return result;
}

} // namespace

TEST(ASRResultJson, RoundTripKeepsEveryFieldAndKeyOrder) {
    const ASRResult result = fullResult();
    // Assigning to ordered_json runs the type's JSON conversion, and ordered_json keeps insertion
    // order, so the key list below shows the order in which the encoder writes the keys.
    const ordered_json json = result;

    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "confidence", "duration", "processingTime", "tokenTimings",
                                              "performanceMetrics", "ctcDetectedTerms", "ctcAppliedTerms"}));
    // The start time of 0.0 must be written with its decimal point, and the token text must keep
    // the marker bytes unescaped.
    EXPECT_EQ(json["tokenTimings"][0].dump(),
              R"({"token":")" + kMarker + R"(hello","tokenId":42,"startTime":0.0,"endTime":0.08,"confidence":0.75})");
    EXPECT_EQ(json["performanceMetrics"].dump(),
              R"({"preprocessorTime":0.01,"encoderTime":0.02,"decoderTime":0.03,"totalProcessingTime":0.06,)"
              R"("rtfx":41.5,"peakMemoryMB":512.25,"gpuUtilization":12.5})");
    // A 32-bit confidence is written as its own shortest text, not as the widened double.
    EXPECT_EQ(json["confidence"].dump(), "0.9");

    // Through text and back, with both JSON flavours.
    EXPECT_EQ(ordered_json::parse(json.dump()).get<ASRResult>(), result);
    // Plain nlohmann::json keeps object keys sorted, so this decode shows the decoder does not
    // depend on key order.
    EXPECT_EQ(nlohmann::json::parse(json.dump()).get<ASRResult>(), result);
}

// A result with no optional members encodes only the four required keys, and the decoder treats a
// missing key and a null value as absent.
TEST(ASRResultJson, OptionalKeysAbsentWhenEncodingAndMayBeMissingOrNullWhenDecoding) {
    ASRResult bare;
    bare.text = "hi";
    bare.confidence = 1.0f;
    bare.duration = 1.0;
    bare.processingTime = 0.5;
    const ordered_json json = bare;
    // A whole-number float or double is still written with ".0", so 1.0f becomes "1.0" and not
    // "1".
    EXPECT_EQ(json.dump(), R"({"text":"hi","confidence":1.0,"duration":1.0,"processingTime":0.5})");
    EXPECT_EQ(json.get<ASRResult>(), bare);

    // This input has its keys in a different order, integers where doubles are expected, a null
    // tokenTimings and metrics without gpuUtilization. The integer 4 decodes to a duration of 4.0.
    const auto decoded = nlohmann::json::parse(
        R"({"processingTime":2,"duration":4,"confidence":0.5,"text":"x","tokenTimings":null,
            "performanceMetrics":{"preprocessorTime":0,"encoderTime":0,"decoderTime":0,"totalProcessingTime":0,
                                  "rtfx":0,"peakMemoryMB":1}})")
                             .get<ASRResult>();
    EXPECT_FALSE(decoded.tokenTimings.has_value());
    ASSERT_TRUE(decoded.performanceMetrics.has_value());
    EXPECT_FALSE(decoded.performanceMetrics->gpuUtilization.has_value());
    EXPECT_EQ(decoded.duration, 4.0);
    EXPECT_FALSE(decoded.ctcDetectedTerms.has_value());
}

// Each text must throw a nlohmann exception: a missing required key, a bool where a number is
// expected, a number where text is expected, tokenTimings as an object, a tokenId of 1.5, a timing
// without endTime, a number in a term list, and a root that is an array.
TEST(ASRResultJson, RejectsMissingRequiredKeysAndWrongTypes) {
    const char* cases[] = {
        R"({"confidence":1,"duration":1,"processingTime":1})",                         // no text
        R"({"text":"a","duration":1,"processingTime":1})",                             // no confidence
        R"({"text":"a","confidence":true,"duration":1,"processingTime":1})",           // bool as number
        R"({"text":3,"confidence":1,"duration":1,"processingTime":1})",                // number as text
        R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"tokenTimings":{}})",
        R"({"text":"a","confidence":1,"duration":1,"processingTime":1,
            "tokenTimings":[{"token":"a","tokenId":1.5,"startTime":0,"endTime":1,"confidence":1}]})",
        R"({"text":"a","confidence":1,"duration":1,"processingTime":1,
            "tokenTimings":[{"token":"a","tokenId":1,"startTime":0,"confidence":1}]})",
        R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"ctcAppliedTerms":[1]})",
        R"(["text"])",
    };
    for (const char* text : cases) {
        EXPECT_THROW(nlohmann::json::parse(text).get<ASRResult>(), nlohmann::json::exception) << text;
    }
}

TEST(ASRResult, RtfxAndRescoring) {
    ASRResult result = fullResult();
    result.duration = 10.0;
    result.processingTime = 0.5;
    // rtfx is duration divided by processing time: 10.0 / 0.5 gives 20.
    EXPECT_FLOAT_EQ(result.rtfx(), 20.0f);
    result.processingTime = 0.0;
    // A processing time of zero gives infinity, not an exception.
    EXPECT_TRUE(std::isinf(result.rtfx()));

    // withRescoring replaces the text and both term lists, where nullopt clears the applied terms,
    // and carries the timings and metrics over unchanged.
    const ASRResult rescored = result.withRescoring("new", std::vector<std::string>{"a"}, std::nullopt);
    EXPECT_EQ(rescored.text, "new");
    EXPECT_EQ(rescored.ctcDetectedTerms, std::vector<std::string>{"a"});
    EXPECT_FALSE(rescored.ctcAppliedTerms.has_value());
    EXPECT_EQ(rescored.tokenTimings, result.tokenTimings);
    EXPECT_EQ(rescored.performanceMetrics, result.performanceMetrics);
}

TEST(ASRConfig, DefaultsAndConcurrencyFloor) {
    const ASRConfig config = ASRConfig::defaultConfig();
    EXPECT_EQ(config.sampleRate, 16000);
    EXPECT_EQ(config.tdtConfig.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(config.tdtConfig.blankId, 8192);
    EXPECT_EQ(config.streamingThreshold, 480000);
    EXPECT_EQ(config.parallelChunkConcurrency, 4);
    EXPECT_FALSE(config.dualDecodeArbitration);
    for (const int given : {0, -3, 1}) {
        // The fourth constructor argument is the chunk concurrency, and any value below 1, as with
        // 0 or -3, is raised to 1.
        EXPECT_EQ(ASRConfig(16000, {}, 512, given, true, 1, true, false).parallelChunkConcurrency, 1) << given;
    }
    // Values of 1 or more are kept as given, so 7 stays 7.
    const ASRConfig custom(8000, {}, 512, 7, false, 5, false, true);
    EXPECT_EQ(custom.parallelChunkConcurrency, 7);
    EXPECT_EQ(custom.encoderHiddenSize, 512);
    EXPECT_TRUE(custom.dualDecodeArbitration);
}

TEST(ASRConstants, EncoderFramesAndMinimumSamples) {
    // The results agree with rounding up in steps of 1280 samples: 1280 gives 1 frame, 1281 gives
    // 2, and 0 gives none.
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(1281), 2);
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(1280), 1);
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(0), 0);
    // The minimum is 0.3 seconds of audio at the given rate: 16000 × 0.3 = 4800 and 44100 × 0.3 =
    // 13230.
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(44100), 13230);
    EXPECT_EQ(ASRConstants::sentencePieceWordBoundary, kMarker);
}

TEST(ASRPerformanceMetrics, Summary) {
    ASRPerformanceMetrics metrics{0.0123, 1.5, 0.25, 2.0, 37.25f, 812.0f, std::nullopt};
    // Times are printed with three decimals, so 0.0123 becomes 0.012. RTFx and memory get one
    // decimal, so 37.25 becomes 37.2. An absent GPU value prints N/A.
    EXPECT_EQ(metrics.summary(),
              "Performance Metrics:\n- Preprocessor: 0.012s\n- Encoder: 1.500s\n- Decoder: 0.250s\n- Total: 2.000s\n"
              "- RTFx: 37.2x real-time\n- Peak Memory: 812.0 MB\n- GPU Utilization: N/A");
    metrics.gpuUtilization = 55.55f;
    // The float nearest 55.55 lies just below it, so one decimal gives 55.5.
    EXPECT_TRUE(metrics.summary().ends_with("- GPU Utilization: 55.5%")) << metrics.summary();
}

TEST(ASRError, Descriptions) {
    const struct {
        ASRError error;
        ASRError::Kind kind;
        const char* description;
    } cases[] = {
        {ASRError::processingFailed("boom"), ASRError::Kind::processingFailed, "ASR processing failed: boom"},
        {ASRError::unsupportedPlatform("Linux only"), ASRError::Kind::unsupportedPlatform, "Linux only"},
        {ASRError::streamingConversionFailed("bad rate"), ASRError::Kind::streamingConversionFailed,
         "Streaming audio conversion failed: bad rate"},
        {ASRError::fileAccessFailed("/tmp/a b.wav", "No such file"), ASRError::Kind::fileAccessFailed,
         "Failed to access audio file at /tmp/a b.wav: No such file"},
        {ASRError::encoderInstantiationFailed("x"), ASRError::Kind::encoderInstantiationFailed,
         "Encoder ANE program failed to instantiate: x"},
        {ASRError::notInitialized(), ASRError::Kind::notInitialized,
         "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), ASRError::Kind::invalidAudioData,
         "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError::modelLoadFailed(), ASRError::Kind::modelLoadFailed, "Failed to load Parakeet CoreML models."},
        {ASRError::modelCompilationFailed(), ASRError::Kind::modelCompilationFailed,
         "CoreML model compilation failed after recovery attempts."},
    };
    // Each factory sets its kind and message. Most put a fixed phrase before their argument,
    // unsupportedPlatform uses its text as it is, and the factories without arguments use fixed
    // sentences.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.description);
    }
    // Catching through the SolvaneError base shows that description() carries the same text and
    // that fileAccessFailed keeps the path as location().
    try {
        throw ASRError::fileAccessFailed("/x.wav", "denied");
    } catch (const SolvaneError& error) {
        EXPECT_EQ(error.description(), "Failed to access audio file at /x.wav: denied");
        EXPECT_EQ(dynamic_cast<const ASRError&>(error).location(), "/x.wav");
    }
}

// A piece that starts with the marker or a space opens a new word. Other pieces are appended to
// the current word and move its end. "<blank>", "<pad>" and empty pieces neither split nor extend
// a word, so "to" at 0.0–0.1 and "day" at 0.4–0.5 give "today" from 0.0 to 0.5, and the trailing
// blank at 0.9 is ignored. A lone marker adds no time, so "abc" keeps its start of 0.2. White
// space is trimmed from each word, and a word left empty is dropped.
TEST(BuildWordTimings, GroupsPiecesIntoWords) {
    const std::string m = kMarker;
    const struct {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<WordTiming> words;
    } cases[] = {
        {"two words", {piece(m + "Hel", 0.0, 0.1), piece("lo", 0.1, 0.2), piece(m + "world", 0.3, 0.4)},
         {{"Hello", 0.0, 0.2}, {"world", 0.3, 0.4}}},
        {"first piece without marker", {piece("ab", 0.5, 0.6), piece("c", 0.6, 0.7), piece(m + "d", 0.8, 0.9)},
         {{"abc", 0.5, 0.7}, {"d", 0.8, 0.9}}},
        {"blank and pad neither split nor extend",
         {piece(m + "to", 0.0, 0.1), piece("<blank>", 0.1, 0.2), piece("<pad>", 0.2, 0.3), piece("", 0.3, 0.35),
          piece("day", 0.4, 0.5), piece("<blank>", 0.5, 0.9)},
         {{"today", 0.0, 0.5}}},
        {"lone marker starts an empty word", {piece(m, 0.0, 0.1), piece("abc", 0.2, 0.3)}, {{"abc", 0.2, 0.3}}},
        {"space as boundary, white space trimmed",
         {piece(" hi", 0.0, 0.1), piece(m + "\t", 0.2, 0.3), piece("x\xC2\xA0", 0.3, 0.4)},
         {{"hi", 0.0, 0.1}, {"x", 0.2, 0.4}}},
        {"empty list", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(buildWordTimings(c.tokens), c.words) << c.name;
    }
}
