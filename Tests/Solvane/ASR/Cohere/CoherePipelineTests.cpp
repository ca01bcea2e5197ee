// The Cohere pipeline: its text and window rules, loading, and whole transcriptions of tone slots through the
// real runtime with the tone bundle.
#include "ScriptedCohereDecoder.hpp"
#include "Solvane/ASR/Cohere/CohereAsrError.hpp"
#include "Solvane/ASR/Cohere/CoherePipeline.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/CohereToneBundle.hpp"
#include "Support/LogCapture.hpp"
#include "Support/MILModelBuilder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

namespace {

using coreml::MLMultiArrayDataType;
using solvane::CohereAsrError;
using solvane::CohereMelSpectrogram;
using solvane::CoherePipeline;
using Language = solvane::CohereAsrConfig::Language;
using Variant = CoherePipeline::DecoderVariant;

// Builds the 128-bin front end the scripted encoder expects. At 16 kHz a 160-sample hop gives 100
// frames a second, so the 3500-frame window used throughout is 35 s, or 560000 samples. Passing
// another bin count lets a test check that the pipeline constructor refuses it.
std::shared_ptr<const CohereMelSpectrogram> modelMel(int nMels = 128) {
    return std::make_shared<CohereMelSpectrogram>(CohereMelSpectrogram::Config{.sampleRate = 16000,
                                                                               .winLength = 400,
                                                                               .hopLength = 160,
                                                                               .nMels = nMels,
                                                                               .fMin = 0.0f,
                                                                               .fMax = 8000.0f,
                                                                               .preemph = 0.97f,
                                                                               .magPower = 2.0f,
                                                                               .logZeroGuard = 0x1p-24f,
                                                                               .cmvnEpsilon = 1e-5f});
}

// Records the feature length of every pass and answers with 438 silent frames.
class ScriptedEncoder final : public solvane::CohereModel {
  public:
    const coreml::MLModelDescription& modelDescription() const override { return description_; }
    std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& inputs) const override {
        // Every pass, even a short last window, must arrive padded to the full [1, 128, 3500];
        // otherwise this throws, so the recorded lengths below are the real frame counts, not the
        // padded size.
        const auto features = coreml::multiArrayFeature(inputs, "input_features");
        if (!features || features->shape() != std::vector<std::int64_t>{1, 128, 3500})
            throw std::runtime_error("input_features is not [1, 128, 3500]");
        // Only the first value of feature_length is kept, one entry per pass, which the long-audio
        // test compares window by window.
        featureLengths.push_back(
            coreml::readInt32s(*coreml::multiArrayFeature(inputs, "feature_length")).at(0));
        return std::make_shared<coreml::MLDictionaryFeatureProvider>(
            std::map<std::string, coreml::MLFeatureValue>{
                {"hidden_states", coreml::MLMultiArray::make(hiddenShape, MLMultiArrayDataType::float32)}});
    }
    // Public so a case can spoil it: a rank-1 shape such as {438} leaves the hidden states with no
    // frame axis.
    std::vector<std::int64_t> hiddenShape{1, 438, 4};
    // Mutable because prediction is const.
    mutable std::vector<int> featureLengths;

  private:
    coreml::MLModelDescription description_;
};

// Each case builds a fresh scripted encoder and decoder, so recorded lengths and steps never carry
// over between cases. The decoder gets no cache type, so its k_cache_0 is declared without a
// constraint. loaded() hands both on with the third member left empty and the v2 variant.
struct ScriptedModels {
    std::shared_ptr<ScriptedEncoder> encoder = std::make_shared<ScriptedEncoder>();
    std::shared_ptr<ondrel::test::ScriptedCohereDecoder> decoder =
        std::make_shared<ondrel::test::ScriptedCohereDecoder>(std::nullopt);
    CoherePipeline::LoadedModels loaded() const { return {encoder, decoder, {}, Variant::v2}; }
};

// The expected texts show the rules: pieces wrapped in <|...|> are dropped, a leading U+2581 mark
// becomes a space, pieces of the form <0xHH> are raw bytes joined into UTF-8, and the result is
// trimmed.
TEST(CoherePipeline, TextFromPiecesAndFallbackBytes) {
    const CoherePipeline::Vocabulary vocabulary{
        {3, "<|endoftext|>"}, {4, "<|startoftranscript|>"},
        {10, "\u2581word"},   {11, "<0xC3>"},
        {12, "<0xa9>"},       {13, "<|en|>"},
        {14, "\u2581caf"},    {15, ""},
        {16, "<0xZZ>"},       {17, " \u2581x\t"},
    };
    struct Case {
        std::vector<int> ids;
        std::string text;
    };
    const Case cases[] = {
        {{3, 4, 10}, "word"},
        {{14, 11, 12}, "caf\u00e9"},
        {{11, 10}, "\uFFFD word"},      // a lone lead byte before an ordinary piece
        {{11, 11, 12}, "\uFFFD\u00e9"}, // each maximal invalid run is one replacement
        {{13, 10, 13}, "word"},         // control pieces say nothing
        {{15, 999, 0, 10}, "word"},     // empty, unknown and reserved ids are skipped
        {{16}, "<0xZZ>"},               // not a byte: ordinary text
        {{17}, "x"},                    // spaces and tabs trimmed from both ends
        {{}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CoherePipeline::convertTokensToText(c.ids, vocabulary), c.text);
    // With an empty vocabulary every id is unknown, so even id 10 yields nothing.
    EXPECT_EQ(CoherePipeline::convertTokensToText(std::vector<int>{10}, {}), "");
    // Hex digits are read in either case: "fF" gives 255.
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0xfF>"), 0xFF);
    // Exactly two hex digits are required; a single digit is refused.
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0x4>"), std::nullopt);
    // Anything after the closing > also makes the piece ordinary text.
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0x41>x"), std::nullopt);
}

TEST(CoherePipeline, MergeJoinsWindowsWhereTheirTokensOverlap) {
    struct Case {
        std::vector<int> prefix, suffix, merged;
    };
    const Case cases[] = {
        {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {{1, 2, 3, 4, 5, 6}, {4, 5, 6, 9}, {1, 2, 3, 4, 5, 6, 4, 5, 6, 9}}, // a run of 3 is too short
        {{1, 2, 3, 4, 5, 6, 7}, {3, 4, 5, 6, 8}, {1, 2, 3, 4, 5, 6, 7, 8}}, // the prefix keeps its 7
        {{}, {1, 2}, {1, 2}},
        {{1, 2}, {}, {1, 2}},
    };
    // With a 32-id search window and a 4-id minimum run, the merge keeps the whole prefix and
    // appends only the suffix ids after the matched run. In the third case the shared 3 4 5 6 is
    // followed by 7 in the prefix and by 8 in the suffix, giving ... 6, 7, 8.
    for (const Case& c : cases)
        EXPECT_EQ(CoherePipeline::mergeTokenStreams(c.prefix, c.suffix, 32, 4), c.merged);
    // Only the last and first 32 ids are compared.
    std::vector<int> prefix(40);
    for (int i = 0; i < 40; ++i)
        prefix[static_cast<std::size_t>(i)] = i;
    const std::vector<int> early{0, 1, 2, 3, 4, 99};
    // The run 0 to 4 lies in the prefix's first eight ids, outside its last 32 (ids 8 to 39). No
    // overlap is found, so all 40 + 6 = 46 ids are kept.
    EXPECT_EQ(CoherePipeline::mergeTokenStreams(prefix, early, 32, 4).size(), 46u);
}

TEST(CoherePipeline, EncoderValidFramesScaleTheFeatureLength) {
    struct Case {
        int featureLength, encoderSeqLen, expected;
    };
    // Valid frames scale featureLength by 438/3500. 100 frames give about 12.5 and 13 is expected,
    // while a length of 0 still yields 1. The result is capped at the encoder's actual length:
    // 3500 frames against an encoder that returns only 400 give 400.
    for (const Case c : {Case{3500, 438, 438}, {1, 438, 1}, {100, 438, 13}, {3500, 400, 400}, {0, 438, 1}}) {
        EXPECT_EQ(CoherePipeline::encoderValidFrames(c.featureLength, c.encoderSeqLen, 3500, 438), c.expected)
            << c.featureLength << " of " << c.encoderSeqLen;
    }
}

TEST(CoherePipeline, LongAudioGoesThroughOverlappingWindows) {
    struct Case {
        std::size_t samples;
        std::vector<int> featureLengths; // one per encoder pass
    };
    // Windows are 560000 samples (3500 frames) and start every 480000 samples (30 s), so
    // neighbours overlap by 5 s. A last window of 80001 samples gives 80001 / 160 ≈ 500 frames,
    // and one of 240000 gives 1500.
    const Case cases[] = {
        {560000, {3500}},
        {560001, {3500, 500}},         // [0, 560000) and [480000, 560001)
        {1200000, {3500, 3500, 1500}}, // the third window starts at 960000
    };
    CoherePipeline pipeline(modelMel());
    for (const Case& c : cases) {
        ScriptedModels models;
        // Id 3 is chosen at every position. The expected 10 decoder steps per window and the empty
        // token list show that this pick ends each window's decoding without adding a token.
        models.decoder->choose = [](int) { return 3; };
        const auto result = pipeline.transcribeLong(std::vector<float>(c.samples, 0.0f), models.loaded(),
                                                    Language::english, 50, 1.0f, 0);
        EXPECT_EQ(models.encoder->featureLengths, c.featureLengths) << c.samples;
        EXPECT_EQ(models.decoder->steps.size(), 10 * c.featureLengths.size());
        EXPECT_TRUE(result.tokenIds.empty());
        // Total time must cover at least the encoder and decoder time together.
        EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);
    }
}

TEST(CoherePipeline, TooShortAudioFailsBeforeAnyModelRuns) {
    CoherePipeline pipeline(modelMel());
    // 0 samples and 159 samples (one short of a single 160-sample hop) must both be refused, by
    // the short and the long entry point alike, with the same invalidInput message.
    for (const std::size_t samples : {std::size_t{0}, std::size_t{159}}) {
        ScriptedModels models;
        for (const bool longForm : {false, true}) {
            try {
                const std::vector<float> audio(samples, 0.1f);
                longForm ? pipeline.transcribeLong(audio, models.loaded(), Language::english, 10, 1.0f, 0)
                         : pipeline.transcribe(audio, models.loaded(), Language::english, 10, 1.0f, 0);
                ADD_FAILURE() << samples << " samples were transcribed";
            } catch (const CohereAsrError& error) {
                EXPECT_EQ(error.kind(), CohereAsrError::Kind::invalidInput);
                EXPECT_STREQ(error.what(), "Invalid input: Audio too short to extract mel features");
            }
        }
        // Nothing was recorded, so the length check comes before any model is run.
        EXPECT_TRUE(models.encoder->featureLengths.empty());
        EXPECT_TRUE(models.decoder->steps.empty());
    }
    try {
        // The scripted encoder takes 128 bins; an 80-bin front end is refused when the pipeline is
        // built, not when it transcribes.
        CoherePipeline refused(modelMel(80));
        ADD_FAILURE() << "an 80-bin front end was taken";
    } catch (const CohereAsrError& error) {
        EXPECT_EQ(error.kind(), CohereAsrError::Kind::invalidInput);
    }
}

TEST(CoherePipeline, MalformedModelsFailWithTheirStep) {
    CoherePipeline pipeline(modelMel());
    // One second of audio; each case spoils one thing and expects the error kind of the step that
    // trips on it.
    const std::vector<float> audio(16000, 0.1f);
    struct Case {
        const char* name;
        std::function<void(ScriptedModels&, CoherePipeline::LoadedModels&)> spoil;
        CohereAsrError::Kind kind;
    };
    // A missing decoder is an input error and hidden states without a frame axis fail encoding. A
    // vocabulary size of 0 makes the scripted decoder return empty logits, which fails decoding.
    const Case cases[] = {
        {"no decoder",
         [](ScriptedModels&, CoherePipeline::LoadedModels& loaded) { loaded.decoder = nullptr; },
         CohereAsrError::Kind::invalidInput},
        {"hidden states without frames",
         [](ScriptedModels& models, CoherePipeline::LoadedModels&) { models.encoder->hiddenShape = {438}; },
         CohereAsrError::Kind::encodingFailed},
        {"no scores",
         [](ScriptedModels& models, CoherePipeline::LoadedModels&) { models.decoder->vocabulary = 0; },
         CohereAsrError::Kind::decodingFailed},
    };
    for (const Case& c : cases) {
        ScriptedModels models;
        CoherePipeline::LoadedModels loaded = models.loaded();
        c.spoil(models, loaded);
        try {
            pipeline.transcribe(audio, loaded, Language::english, 10, 1.0f, 0);
            ADD_FAILURE() << c.name;
        } catch (const CohereAsrError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
        }
    }
}

class CohereToneBundle : public ::testing::Test {
  protected:
    // The tone bundle is written once for the whole suite into a heap-held temporary directory, so
    // it outlives each single test; TearDownTestSuite deletes it after the last one.
    static void SetUpTestSuite() {
        folder_ = new foundation::ScopedTemporaryDirectory("cohere-tone");
        ondrel::test::writeCohereToneBundle(folder_->path());
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static const std::filesystem::path& bundle() { return folder_->path(); }
    // All three model locations point at the one bundle folder, and loading runs on the CPU only.
    static CoherePipeline::LoadedModels load(Variant variant) {
        return CoherePipeline::loadModels(bundle(), bundle(), bundle(), variant,
                                          coreml::MLComputeUnits::cpuOnly);
    }

  private:
    static foundation::ScopedTemporaryDirectory* folder_;
};

foundation::ScopedTemporaryDirectory* CohereToneBundle::folder_ = nullptr;

TEST_F(CohereToneBundle, TranscribesToneSlotsWithEitherDecoder) {
    CoherePipeline pipeline(modelMel());
    // Slots 0, 1 and 2 sound words and the two -1 slots are silence.
    const std::vector<int> words{0, 1, 2, -1, -1};
    for (const Variant variant : {Variant::v2, Variant::v1}) {
        SCOPED_TRACE(CoherePipeline::caseName(variant));
        ondrel::test::LogCapture log;
        const auto models = load(variant);
        // Loading must log the decoder path built from the variant's compiled file name, and a
        // 22-token vocabulary.
        EXPECT_TRUE(log.contains("Loading decoder from " +
                                 (bundle() / CoherePipeline::compiledFileName(variant)).string()));
        EXPECT_TRUE(log.contains("Loaded vocabulary with 22 tokens"));

        const auto result = pipeline.transcribe(ondrel::test::cohereToneSpeech(words), models,
                                                Language::english, 98, 1.0f, 0);
        EXPECT_EQ(result.text, "do re mi");
        // Three word slots give exactly three ids, 300 to 302, and both timings must be positive.
        EXPECT_EQ(result.tokenIds, (std::vector<int>{300, 301, 302}));
        EXPECT_GT(result.encoderSeconds, 0.0);
        EXPECT_GT(result.decoderSeconds, 0.0);

        // The same loaded models are reused with another language; the expected text ends in a
        // non-ASCII character.
        const auto bytes = pipeline.transcribe(ondrel::test::cohereToneSpeech({4, 6, 7, -1, -1}), models,
                                               Language::korean, 98, 1.0f, 0);
        EXPECT_EQ(bytes.text, "sol\u00e9");
    }
}

TEST_F(CohereToneBundle, JoinsThreeWindowsOfLongAudio) {
    // 105 slots (67.2 s) of the six words, each run of six a random order of all of them, and silence up to
    // 70 s: windows at 0, 30 and 60 s. Every word keeps about the same share of every window, so its
    // normalised energy stands out wherever it sounds.
    std::mt19937 random(11);
    std::vector<int> slots;
    while (slots.size() < 105) {
        std::vector<int> block{0, 1, 2, 3, 4, 5};
        // Swapping each position with a random one at or before it puts the six ids in a random
        // order.
        for (std::size_t i = block.size() - 1; i > 0; --i)
            std::swap(block[i], block[random() % (i + 1)]);
        slots.insert(slots.end(), block.begin(), block.end());
    }
    // 18 blocks make 108 slots, cut to 105; five silent slots follow.
    slots.resize(105);
    slots.insert(slots.end(), 5, -1);
    std::vector<float> audio = ondrel::test::cohereToneSpeech(slots, 5);
    // Cut to exactly 1120000 samples (70 s), so windows start at 0, 480000 and 960000 samples.
    audio.resize(1120000);

    CoherePipeline pipeline(modelMel());
    const auto result = pipeline.transcribeLong(audio, load(Variant::v2), Language::english, 98, 1.0f, 0);
    EXPECT_EQ(result.text, ondrel::test::cohereToneText(slots));
    // One id per word slot, so the two overlaps neither repeat nor drop a word.
    EXPECT_EQ(result.tokenIds.size(), 105u);
}

TEST_F(CohereToneBundle, LoadingRefusesMissingDecodersAndBadVocabularies) {
    foundation::ScopedTemporaryDirectory other("cohere-load");
    // Runs the callable and returns the CohereAsrError it threw, or nothing if it returned; other
    // exceptions pass through.
    const auto failure = [&](const std::function<void()>& run) -> std::optional<CohereAsrError> {
        try {
            run();
        } catch (const CohereAsrError& error) {
            return error;
        }
        return std::nullopt;
    };

    // No decoder of the variant in its folder: named with its path and variant.
    auto missing = failure([&] {
        // The empty second folder holds no v1 decoder, so loading fails with modelNotFound and
        // names the file it looked for.
        CoherePipeline::loadModels(bundle(), other.path(), bundle(), Variant::v1,
                                   coreml::MLComputeUnits::all);
    });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), CohereAsrError::Kind::modelNotFound);
    EXPECT_EQ(missing->detail(), "Decoder not found at " +
                                     (other.path() / "cohere_decoder_cache_external.mlmodelc").string() +
                                     " (variant: v1).");

    // A decoder without key/value cache inputs loads, then is refused.
    ondrel::test::MILModelBuilder b;
    // A minimal model mapping input_id straight to logits, so it has no k_cache_0 input.
    b.output(b.op("identity", "logits", {{"x", b.input("input_id", "fp32", {1, 1})}}, "fp32", {1, 1}));
    // Saved under the v2 file name, so the v2 load finds and loads it before checking its inputs.
    const auto plain = other.path() / "cohere_decoder_cache_external_v2.mlmodelc";
    b.write(plain);
    auto notCacheExternal = failure([&] {
        CoherePipeline::loadModels(bundle(), other.path(), bundle(), Variant::v2,
                                   coreml::MLComputeUnits::all);
    });
    ASSERT_TRUE(notCacheExternal);
    EXPECT_EQ(notCacheExternal->kind(), CohereAsrError::Kind::decodingFailed);
    EXPECT_EQ(notCacheExternal->detail(),
              "Decoder at " + plain.string() + " is not cache-external (missing k_cache_0).");

    struct Case {
        const char* json;
        bool valid;
    };
    // A JSON array and a non-string value are refused. Keys that are not numbers, such as "x", are
    // skipped, and "+2" is read as 2.
    for (const Case c : {Case{R"(["a", "b"])", false}, Case{R"({"1": "a", "2": 5})", false},
                         Case{R"({"1": "a", "x": "b", "+2": "c"})", true}}) {
        // The stream is a temporary, so the file is flushed and closed before it is read.
        std::ofstream(other.path() / "vocab.json") << c.json;
        if (c.valid) {
            EXPECT_EQ(CoherePipeline::loadVocabulary(other.path()),
                      (CoherePipeline::Vocabulary{{1, "a"}, {2, "c"}}));
            continue;
        }
        auto invalid = failure([&] { CoherePipeline::loadVocabulary(other.path()); });
        ASSERT_TRUE(invalid) << c.json;
        // A bad format is reported with the "Model not found" message prefix.
        EXPECT_STREQ(invalid->what(), "Model not found: Invalid vocab.json format");
    }
}

} // namespace
