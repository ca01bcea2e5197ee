// The greedy end-of-utterance decoder on scripted prediction and joint networks run by the real runtime:
// the joint answers from a table keyed by the frame code in channel 0 of the encoder step and the class of
// the last token.
#include "EouScriptedModels.hpp"

#include "Solvane/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EOU/RnntDecoderError.hpp"
#include "Support/MILModelBuilder.hpp"

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArrayDataType;
using ondrel::test::ScriptedTransducerOptions;
using test::WrappedModel;

// Two ordinary token ids. The cases map them to token classes 1 and 2 through tokenClass, and the
// joint's table is keyed by those classes.
constexpr int kA = 5, kB = 6;

// An encoder output [1, 4, T] whose frame t carries the code `codes[t]`.
std::shared_ptr<coreml::MLMultiArray>
encoderOutput(const std::vector<int>& codes, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    // Only the first T values are written. In the [1, 4, T] layout these are channel 0, frames 0
    // to T - 1, and the other channels stay zero. For codes {0, 1, 2} the values are 0, 1, 2
    // followed by nine zeros.
    const auto frames = static_cast<std::int64_t>(codes.size());
    std::vector<float> values(static_cast<std::size_t>(test::kScriptedChannels * frames), 0.0f);
    for (std::size_t t = 0; t < codes.size(); ++t)
        values[t] = static_cast<float>(codes[t]);
    return coreml::makeArray({1, test::kScriptedChannels, frames}, type, values);
}

// Each decoderFor call writes a fresh numbered subfolder and replaces prediction, joint and
// decoder. The returned reference is only good until the next call.
class RnntDecoderTest : public ::testing::Test {
  protected:
    // Writes the scripted pair and builds a decoder over it (wrapped, so calls can be counted).
    RnntDecoder& decoderFor(const ScriptedTransducerOptions& options) {
        const fs::path folder = tmp.path() / std::to_string(++folders);
        ondrel::test::writeScriptedDecoder(folder / "decoder.mlmodelc", options);
        ondrel::test::writeScriptedJoint(folder / "joint.mlmodelc", options);
        prediction = std::make_shared<WrappedModel>(test::loadModel(folder / "decoder.mlmodelc"));
        joint = std::make_shared<WrappedModel>(test::loadModel(folder / "joint.mlmodelc"));
        // The decoder shares the two wrappers with the fixture, so tests can read calls and set
        // failAt or change on the same objects the decoder uses.
        decoder = std::make_unique<RnntDecoder>(prediction, joint);
        return *decoder;
    }

    foundation::ScopedTemporaryDirectory tmp;
    int folders = 0;
    std::shared_ptr<WrappedModel> prediction, joint;
    std::unique_ptr<RnntDecoder> decoder;
};

TEST_F(RnntDecoderTest, DecodesFramesUpToTheEndOfUtteranceToken) {
    struct Case {
        const char* name;
        std::map<std::pair<int, int>, int> rows; // (frame code, last class) -> token
        int fallback;
        std::vector<int> codes;
        DecodeResult expected;
        bool stateMoves;
    };
    // In "never a blank", every lookup gives kA, and the timestamps {0, 0, 1, 1, 2, 2} show each
    // frame emits two tokens before moving on. In the third case, frame 0 emits kA, then class 1
    // gives the blank, frame 1 emits kB, then class 2 gives the end-of-utterance token. That token
    // ends decoding, is left out of tokenIds, and sets the flag.
    const Case cases[] = {
        {"end of utterance at the first step", {}, RnntDecoder::eouId, {0, 1, 2}, {{}, {}, true}, false},
        {"never a blank: two tokens per frame",
         {},
         kA,
         {0, 1, 2},
         {{kA, kA, kA, kA, kA, kA}, {0, 0, 1, 1, 2, 2}, false},
         true},
        {"tokens before the end-of-utterance token come with it",
         {{{0, 0}, kA}, {{0, 1}, RnntDecoder::blankId}, {{1, 1}, kB}, {{1, 2}, RnntDecoder::eouId}},
         RnntDecoder::blankId,
         {0, 1, 2},
         {{kA, kB}, {0, 1}, true},
         true},
        {"blanks only", {}, RnntDecoder::blankId, {0, 1}, {{}, {}, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransducerOptions options = test::scriptedOptions();
        options.tokenClass = {{kA, 1}, {kB, 2}};
        options.fallback.tokenId = c.fallback;
        for (const auto& [key, token] : c.rows)
            options.rows[key].tokenId = token;
        RnntDecoder& d = decoderFor(options);
        // h is the state array before decoding. Comparing handles afterwards shows whether the
        // decoder replaced it; it does so only when a token was emitted.
        const auto h = d.hState();
        EXPECT_EQ(d.decodeWithEOU(*encoderOutput(c.codes), 0, 0, std::nullopt), c.expected);
        EXPECT_EQ(d.hState() != h, c.stateMoves);
        // lastToken is the last emitted id, or the blank when nothing was emitted.
        EXPECT_EQ(d.lastToken(),
                  c.expected.tokenIds.empty() ? RnntDecoder::blankId : c.expected.tokenIds.back());
        if (!c.stateMoves) {
            // A state that never moved still reads as 640 zeros.
            EXPECT_EQ(coreml::readFloats(*d.hState()), std::vector<float>(640, 0.0f));
        }
    }
}

TEST_F(RnntDecoderTest, DecodesOnlyTheValidFramesAndNothingPastTheEnd) {
    ScriptedTransducerOptions options = test::scriptedOptions();
    options.tokenClass = {{kA, 1}, {kB, 2}};
    options.rows[{0, 0}].tokenId = kA;
    options.rows[{2, 0}].tokenId = kB;
    options.rows[{2, 1}].tokenId = kB;
    struct Case {
        int skip;
        std::optional<int> valid;
        std::vector<int> tokens;
        int predictions; // joint calls
    };
    // These are joint calls on frames {0, 1, 2}, and the fallback acts as the blank. With every
    // frame valid, frame 0 gives kA and then a blank, frame 1 gives a blank, and frame 2 gives kB
    // and then a blank: 2 + 1 + 2 = 5. With skip 1, frame 1 gives a blank and frame 2 gives kB and
    // then a blank, which is 3.
    const Case cases[] = {
        {0, 10, {kA, kB}, 5},     // above T: every frame
        {0, 2, {kA}, 3},          // frames 0 and 1
        {0, 0, {}, 0},            // nothing decodable, nothing run
        {3, std::nullopt, {}, 0}, // skip at the end
        {1, std::nullopt, {kB}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "skip " << c.skip << " valid " << c.valid.value_or(-1));
        RnntDecoder& d = decoderFor(options);
        EXPECT_EQ(d.decodeWithEOU(*encoderOutput({0, 1, 2}), 0, c.skip, c.valid).tokenIds, c.tokens);
        EXPECT_EQ(joint->calls, c.predictions);
    }
}

TEST_F(RnntDecoderTest, ResetStateDecodesLikeAFreshDecoder) {
    ScriptedTransducerOptions options = test::scriptedOptions();
    options.tokenClass = {{kA, 1}, {kB, 2}};
    options.rows[{0, 0}].tokenId = kA;
    // The first decode emits kA and then kB, after which (0, 2) falls back to the blank. The
    // second decode starts from kB's class, so it emits nothing and differs. resetState must bring
    // back both the blank last token and the starting state.
    options.rows[{0, 1}].tokenId = kB; // only after kA; after kB the blank
    RnntDecoder& d = decoderFor(options);
    const DecodeResult fresh = d.decodeWithEOU(*encoderOutput({0}), 0, 0, std::nullopt);
    EXPECT_EQ(fresh.tokenIds, (std::vector<int>{kA, kB}));
    EXPECT_NE(d.decodeWithEOU(*encoderOutput({0}), 0, 0, std::nullopt), fresh); // carried state
    d.resetState();
    EXPECT_EQ(d.lastToken(), RnntDecoder::blankId);
    EXPECT_EQ(d.decodeWithEOU(*encoderOutput({0}), 0, 0, std::nullopt), fresh);
}

// A prediction network whose "decoder" output has three steps [1, 640, 3] in fp16: only the last step
// (the class of the last token) reaches the joint; the earlier steps claim class 3, which the joint maps to
// another token.
void writeThreeStepDecoder(const fs::path& folder) {
    ondrel::test::MILModelBuilder b;
    using Var = ondrel::test::MILModelBuilder::Var;
    const Var targets = b.input("targets", "int32", {1, 1});
    b.input("target_length", "int32", {1});
    const Var h = b.input("h_in", "fp32", {1, 1, 640});
    const Var c = b.input("c_in", "fp32", {1, 1, 640});
    std::vector<float> classOf(1027, 0.0f);
    classOf[kA] = 1.0f;
    const Var table = b.constant("class_of_token", "fp32", {1027}, classOf);
    const Var cls =
        b.op("gather", "cls", {{"x", table}, {"indices", targets}, {"axis", b.i(0)}}, "fp32", {1, 1});
    const Var last = b.op("reshape", "last", {{"x", cls}, {"shape", b.ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    const Var earlier = b.constant("earlier", "fp32", {1, 1, 2}, {3.0f, 3.0f}, true);
    const Var row = b.op("concat", "row",
                         {{"values", ondrel::test::MILModelBuilder::list({earlier, last})},
                          {"axis", b.i(2)},
                          {"interleave", b.b(false)}},
                         "fp32", {1, 1, 3});
    const Var rest = b.constant("rest", "fp32", {1, 639, 3}, std::vector<float>(639 * 3, 0.0f));
    const Var full = b.op("concat", "full",
                          {{"values", ondrel::test::MILModelBuilder::list({row, rest})},
                           {"axis", b.i(1)},
                           {"interleave", b.b(false)}},
                          "fp32", {1, 640, 3});
    b.output(b.op("cast", "decoder", {{"x", full}, {"dtype", b.s("fp16")}}, "fp16", {1, 640, 3}));
    b.output(b.op("add", "h_out", {{"x", h}, {"y", b.f(1.0f)}}, "fp32", {1, 1, 640}));
    b.output(b.op("identity", "c_out", {{"x", c}}, "fp32", {1, 1, 640}));
    b.write(folder);
}

TEST_F(RnntDecoderTest, ReadsEveryOutputLayoutAndTokenType) {
    ScriptedTransducerOptions options = test::scriptedOptions();
    options.tokenClass = {{kA, 1}};
    options.rows[{0, 0}].tokenId = kA;
    options.rows[{0, 1}].tokenId = kB;
    // Token 9 can only appear if the decoder reads one of the earlier steps, which claim class 3.
    options.rows[{0, 3}].tokenId = 9; // what a wrong step of the three would give
    RnntDecoder& single = decoderFor(options);
    const DecodeResult expected = single.decodeWithEOU(*encoderOutput({0, 1}), 0, 0, std::nullopt);
    ASSERT_EQ(expected.tokenIds, (std::vector<int>{kA, kB}));

    // [1, 640, 3] fp16 prediction output, and an fp16 encoder output.
    writeThreeStepDecoder(tmp.path() / "three.mlmodelc");
    // Reuses the joint wrapper from the last decoderFor, so any difference from expected comes
    // from the three-step fp16 decoder or the fp16 encoder input.
    RnntDecoder three(test::loadModel(tmp.path() / "three.mlmodelc"), joint);
    EXPECT_EQ(three.decodeWithEOU(*encoderOutput({0, 1}, MLMultiArrayDataType::float16), 0, 0, std::nullopt),
              expected);

    // "token_id" as a float holding a whole number reads as that id; anything else is refused by name.
    struct Case {
        MLMultiArrayDataType type;
        float offset;
        bool readable;
    };
    // The changed joint output holds only token_id as [1, 1, 1] of the given type. The
    // whole-number cases must match expected, so the decoder takes nothing else from the joint on
    // this path. A value of 5.5 must raise invalidOutput naming token_id.
    for (const Case& c :
         {Case{MLMultiArrayDataType::float32, 0.0f, true}, Case{MLMultiArrayDataType::float16, 0.0f, true},
          Case{MLMultiArrayDataType::float32, 0.5f, false}}) {
        // A fresh decoder per case, so change is set on a new joint wrapper whose call count
        // starts at zero.
        RnntDecoder& d = decoderFor(options);
        const float offset = c.offset;
        const MLMultiArrayDataType type = c.type;
        joint->change = [type, offset](std::shared_ptr<coreml::MLFeatureProvider> output) {
            const auto token = coreml::multiArrayFeature(*output, "token_id");
            const float value = static_cast<float>(token->int32Value(0)) + offset;
            return std::shared_ptr<coreml::MLFeatureProvider>(
                std::make_shared<coreml::MLDictionaryFeatureProvider>(
                    std::map<std::string, coreml::MLFeatureValue>{
                        {"token_id", coreml::makeArray({1, 1, 1}, type, std::vector<float>{value})}}));
        };
        if (c.readable) {
            EXPECT_EQ(d.decodeWithEOU(*encoderOutput({0, 1}), 0, 0, std::nullopt), expected);
        } else {
            try {
                d.decodeWithEOU(*encoderOutput({0, 1}), 0, 0, std::nullopt);
                ADD_FAILURE() << "a fractional token id was read";
            } catch (const RnntDecoderError& error) {
                EXPECT_EQ(error.kind(), RnntDecoderError::Kind::invalidOutput);
                EXPECT_EQ(error.outputName(), "token_id");
            }
        }
    }
}

// Each case renames one output, so the model answers but that expected name is absent. The error
// must be missingOutput, its message must end with the name, and the state and last token must be
// left as they were.
TEST_F(RnntDecoderTest, NamesEachMissingOutputAndKeepsItsState) {
    struct Case {
        const char* missing;
        void (*rename)(ScriptedTransducerOptions&);
    };
    const Case cases[] = {
        {"decoder", [](ScriptedTransducerOptions& o) { o.projection = "projection"; }},
        {"token_id", [](ScriptedTransducerOptions& o) { o.tokenId = "token"; }},
        {"h_out", [](ScriptedTransducerOptions& o) { o.hOut = "h_next"; }},
        {"c_out", [](ScriptedTransducerOptions& o) { o.cOut = "c_next"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        ScriptedTransducerOptions options = test::scriptedOptions();
        // With kA as the fallback, the joint always emits a token, so the decoder reaches every
        // output.
        options.fallback.tokenId = kA;
        c.rename(options);
        RnntDecoder& d = decoderFor(options);
        const auto h = d.hState();
        try {
            d.decodeWithEOU(*encoderOutput({0}), 0, 0, std::nullopt);
            ADD_FAILURE() << "no error";
        } catch (const RnntDecoderError& error) {
            EXPECT_EQ(error.kind(), RnntDecoderError::Kind::missingOutput);
            EXPECT_EQ(std::string(error.what()),
                      std::string("RNNT decoder missing expected output: ") + c.missing);
        }
        EXPECT_EQ(d.hState(), h);
        EXPECT_EQ(d.lastToken(), RnntDecoder::blankId);
    }

    // A failure after tokens of the same window were emitted leaves the state as before the window.
    ScriptedTransducerOptions options = test::scriptedOptions();
    options.fallback.tokenId = kA;
    RnntDecoder& d = decoderFor(options);
    // The prediction wrapper throws on its third call, partway through the window. The wrapper's
    // runtime_error must surface, and hState and lastToken must still equal their values from
    // before the window.
    prediction->failAt = 3;
    const auto h = d.hState();
    EXPECT_THROW(d.decodeWithEOU(*encoderOutput({0, 1}), 0, 0, std::nullopt), std::runtime_error);
    EXPECT_EQ(d.hState(), h);
    EXPECT_EQ(d.lastToken(), RnntDecoder::blankId);
}

} // namespace
} // namespace solvane
