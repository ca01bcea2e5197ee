// The Supertonic3 vocabulary: error texts, "tts.json", voices, voice-style files and the tensor helpers.
#include "Solvane/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/Supertonic3ToyBundle.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using Kind = Supertonic3Error::Kind;

// Runs f and returns the Supertonic3Error it throws; errors of any other type leave this helper
// uncaught and fail the test.
Supertonic3Error capture(const std::function<void()>& f) {
    try {
        f();
    } catch (const Supertonic3Error& e) {
        return e;
    }
    // When f returns normally a non-fatal failure is recorded and a notInitialized error is
    // returned, so the caller's later kind and text checks run on and report their own mismatch.
    ADD_FAILURE() << "no Supertonic3Error";
    return Supertonic3Error::notInitialized();
}

// Each pair keeps the error object next to its expected what() text, so that after the text loop
// the same objects can be asked for their stored fields.
TEST(Supertonic3Error, Messages) {
    const std::vector<std::pair<Supertonic3Error, std::string>> cases{
        {Supertonic3Error::modelFileNotFound("Vocoder.mlmodelc"),
         "Supertonic3 model file not found: Vocoder.mlmodelc"},
        {Supertonic3Error::corruptedModel("X.mlmodelc", "bad"),
         "Supertonic3 model appears corrupted: X.mlmodelc (bad)"},
        {Supertonic3Error::downloadFailed("offline"), "Supertonic3 download failed: offline"},
        {Supertonic3Error::unsupportedLanguage("zh"),
         "Supertonic3 unsupported language 'zh'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, "
         "fr, hi, "
         "hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na"},
        {Supertonic3Error::voiceStyleLoadFailed("/v/M1.json", "gone"),
         "Supertonic3 voice style load failed at /v/M1.json: gone"},
        {Supertonic3Error::voiceStyleShapeMismatch("style_dp", {1, 8, 16}, {1, 16, 8}),
         "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 16, 8]"},
        {Supertonic3Error::unicodeIndexerLoadFailed("no file"),
         "Supertonic3 unicode_indexer.json load failed: no file"},
        {Supertonic3Error::configLoadFailed("no key"), "Supertonic3 tts.json load failed: no key"},
        {Supertonic3Error::textTooLong(80, 70),
         "Supertonic3 input chunk has 80 chars; max chunk length is 70."},
        {Supertonic3Error::inferenceFailed("vocoder", "boom"), "Supertonic3 vocoder inference failed: boom"},
        {Supertonic3Error::invalidTensorShape("tensor", "[1]", "len=2"),
         "Supertonic3 tensor tensor shape mismatch: expected [1], got len=2"},
        {Supertonic3Error::notInitialized(),
         "Supertonic3 manager has not been initialized. Call initialize() first."},
        {Supertonic3Error::emptyText(), "Supertonic3 received empty text after normalization."},
    };
    for (const auto& [error, message] : cases)
        EXPECT_EQ(std::string(error.what()), message);
    // Entry 5 is the voiceStyleShapeMismatch case: gotDims() keeps the second dims list, {1, 16,
    // 8}, as numbers and not only as message text.
    EXPECT_EQ(cases[5].first.gotDims(), (std::vector<std::int64_t>{1, 16, 8}));
    // Entry 9 is inferenceFailed("vocoder", "boom"): text() holds the stage name and underlying()
    // holds the reason.
    EXPECT_EQ(cases[9].first.text(), "vocoder");
    EXPECT_EQ(cases[9].first.underlying(), "boom");
}

TEST(Supertonic3Config, DecodesAllSixKeysOrNothing) {
    const auto full = foundation::Json::parse(
        R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256, "x": 1}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 8}, "y": 2})");
    const Supertonic3Config config = Supertonic3Config::decode(full);
    // The aggregate lists the values in the order {{sample_rate, base_chunk_size},
    // {chunk_compress_factor, latent_dim}}, and the unknown keys "x" and "y" are ignored.
    EXPECT_EQ(config, (Supertonic3Config{{24000, 256}, {4, 8}}));
    // Encoding and then decoding gives back an equal config, so encode() writes every key that
    // decode() requires.
    EXPECT_EQ(Supertonic3Config::decode(config.encode()), config);
    EXPECT_EQ(Supertonic3Config::defaults, (Supertonic3Config{{44100, 512}, {6, 24}}));

    // Each document breaks one rule and must throw std::invalid_argument: "ttl" missing, a
    // fractional number, a string, a zero, a negative value, a value too large for the field, and
    // a top level that is an array.
    for (
        const char* broken :
        {R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}})",
         R"({"ae": {"sample_rate": 24000.5, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 8}})",
         R"({"ae": {"sample_rate": "44100", "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 8}})",
         R"({"ae": {"sample_rate": 24000, "base_chunk_size": 0}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 8}})",
         R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": -4, "latent_dim": 8}})",
         R"({"ae": {"sample_rate": 1e30, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 8}})",
         R"([1, 2])"})
        EXPECT_THROW(Supertonic3Config::decode(foundation::Json::parse(broken)), std::invalid_argument)
            << broken;
}

// Lookup ignores case ("M3" gives m3); an unknown letter or a missing digit gives nullopt.
// fileName and rawValue use the capitalised name, for example F5 and M5.
TEST(Supertonic3Voice, NamesAndFiles) {
    EXPECT_EQ(supertonic3Voice("f2"), Supertonic3Voice::f2);
    EXPECT_EQ(supertonic3Voice("m3"), Supertonic3Voice::m3);
    EXPECT_EQ(supertonic3Voice("M3"), Supertonic3Voice::m3);
    EXPECT_EQ(supertonic3Voice("X1"), std::nullopt);
    EXPECT_EQ(supertonic3Voice("M"), std::nullopt);
    EXPECT_EQ(defaultSupertonic3Voice, Supertonic3Voice::m1);
    EXPECT_EQ(fileName(Supertonic3Voice::f5), "voice_styles/F5.json");
    EXPECT_EQ(rawValue(allSupertonic3Voices.back()), "M5");
}

// Each test gets its own temporary directory. write() stores the text in binary mode under the
// given name and replaces a file of the same name.
class Supertonic3VoiceStyleTest : public ::testing::Test {
  protected:
    foundation::ScopedTemporaryDirectory tmp{"supertonic3-voice"};
    fs::path write(const std::string& content, const std::string& name = "M1.json") {
        const fs::path file = tmp.path() / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller's load() reads the file.
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
};

// The style name comes from the file stem, "F3". The element counts follow from the dims: 1·50·256
// = 12800 ttl values and 1·8·16 = 128 dp values. Checking the first, index 17 and the last element
// pins the order in which the nested data is flattened.
TEST_F(Supertonic3VoiceStyleTest, LoadsAndFlattensAValidFile) {
    ondrel::test::Supertonic3ToyVoice voice;
    voice.durationScale = 0.25f;
    const auto style =
        Supertonic3VoiceStyle::load(write(ondrel::test::supertonic3VoiceStyleJson(voice), "F3.json"));
    EXPECT_EQ(style.name, "F3");
    EXPECT_EQ(style.ttlDims, (std::vector<std::int64_t>{1, 50, 256}));
    EXPECT_EQ(style.dpDims, (std::vector<std::int64_t>{1, 8, 16}));
    ASSERT_EQ(style.ttlValues.size(), 12800u);
    ASSERT_EQ(style.dpValues.size(), 128u);
    EXPECT_FLOAT_EQ(style.ttlValues[12799], 12.799f);
    EXPECT_FLOAT_EQ(style.dpValues[0], 0.25f);
    EXPECT_FLOAT_EQ(style.dpValues[17], 0.17f);

    // Fewer values than the dims promise still load; building the tensor refuses them later.
    voice.ttlValueCount = 12799;
    EXPECT_EQ(
        Supertonic3VoiceStyle::load(write(ondrel::test::supertonic3VoiceStyleJson(voice))).ttlValues.size(),
        12799u);
}

// Three toy voices each break one thing: the dp dims are swapped, the "type" field is missing, and
// both dims lists are wrong.
TEST_F(Supertonic3VoiceStyleTest, RefusesBrokenFiles) {
    ondrel::test::Supertonic3ToyVoice swapped, noType, ttlWrong;
    swapped.dpDims = {1, 16, 8};
    noType.withType = false;
    ttlWrong.ttlDims = {1, 256, 50};
    ttlWrong.dpDims = {1, 16, 8};

    auto e = capture(
        [&] { Supertonic3VoiceStyle::load(write(ondrel::test::supertonic3VoiceStyleJson(swapped))); });
    EXPECT_EQ(e.kind(), Kind::voiceStyleShapeMismatch);
    EXPECT_EQ(e.text(), "style_dp");
    EXPECT_EQ(std::string(e.what()),
              "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 16, 8]");
    // capture returns by value, so e can be reassigned for each case.
    e = capture(
        [&] { Supertonic3VoiceStyle::load(write(ondrel::test::supertonic3VoiceStyleJson(ttlWrong))); });
    EXPECT_EQ(e.text(), "style_ttl"); // tested first

    // The path is kept outside the lambda because a load failure carries the path as its text().
    const fs::path file = write(ondrel::test::supertonic3VoiceStyleJson(noType));
    e = capture([&] { Supertonic3VoiceStyle::load(file); });
    EXPECT_EQ(e.kind(), Kind::voiceStyleLoadFailed);
    EXPECT_EQ(e.text(), file.string());
    // rfind(prefix, 0) can match only at position 0, so comparing the result with 0 tests whether
    // the string starts with the prefix.
    EXPECT_EQ(e.underlying().rfind("decode: ", 0), 0u) << e.underlying();

    // Text that is not JSON, flat data under three-level-deep expectations, and a string inside
    // the numbers are all decode failures.
    for (const std::string broken :
         {"not json", R"({"style_ttl": {"data": [1, 2], "dims": [1], "type": "f"}})",
          R"({"style_ttl": {"data": [[[1, "x"]]], "dims": [1, 1, 2], "type": "f"}})"}) {
        e = capture([&] { Supertonic3VoiceStyle::load(write(broken)); });
        EXPECT_EQ(e.kind(), Kind::voiceStyleLoadFailed) << broken;
        EXPECT_EQ(e.underlying().rfind("decode: ", 0), 0u) << e.underlying();
    }

    // A missing file is still voiceStyleLoadFailed, but its reason lacks the "decode: " prefix,
    // which tells a read failure apart from a parse failure.
    e = capture([&] { Supertonic3VoiceStyle::load(tmp.path() / "none.json"); });
    EXPECT_EQ(e.kind(), Kind::voiceStyleLoadFailed);
    EXPECT_NE(e.underlying().rfind("decode: ", 0), 0u) << e.underlying();
}

TEST(Supertonic3MultiArray, BuildsAndReadsTensors) {
    using coreml::MLMultiArrayDataType;
    const std::vector<float> three{1, 2, 3};
    const std::vector<std::int64_t> shape12{1, 2};
    // The value count must equal the product of the shape: 1·2 = 2 values, but 3 are given.
    auto e = capture([&] { Supertonic3MultiArray::makeFloat32(three, shape12); });
    EXPECT_EQ(e.kind(), Kind::invalidTensorShape);
    EXPECT_EQ(std::string(e.what()),
              "Supertonic3 makeFloat32 tensor shape mismatch: expected 2 (shape [1, 2]), got 3");
    const std::vector<std::int32_t> ints{1, 2};
    const std::vector<std::int64_t> negative{-1, -2};
    // Negative dimensions are also refused, and the error text names the builder that refused
    // them.
    e = capture([&] { Supertonic3MultiArray::makeInt32(ints, negative); });
    EXPECT_EQ(e.text(), "makeInt32");

    const std::vector<float> one{7.5f};
    // An empty shape is a scalar: the product of no dimensions is 1, which matches the single
    // value.
    const auto scalar = Supertonic3MultiArray::makeFloat32(one, {});
    EXPECT_TRUE(scalar->shape().empty());
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(*scalar), one);
    const std::vector<std::int64_t> shape3{1, 3};
    const auto i32 = Supertonic3MultiArray::makeInt32(std::vector<std::int32_t>{4, -5, 6}, shape3);
    EXPECT_EQ(i32->dataType(), MLMultiArrayDataType::int32);
    // Int32 elements are converted to float when read, and the sign is kept.
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(*i32), (std::vector<float>{4, -5, 6}));

    const std::vector<float> halves{0.5f, 1.0f};
    // 0.5 and 1.0 are exact in float16, so the round trip through half precision compares equal.
    EXPECT_EQ(
        Supertonic3MultiArray::extractFloats(*coreml::makeArray({2}, MLMultiArrayDataType::float16, halves)),
        halves);
    // A transposed view is read through its strides, in row-major order of its own shape.
    std::vector<float> storage{1, 2, 3, 4, 5, 6}; // [2, 3] row-major
    // With shape {3, 2} and strides {1, 3}, element (i, j) sits at storage[i + 3j]. In row-major
    // order: (0,0)=1, (0,1)=4, (1,0)=2, (1,1)=5, (2,0)=3, (2,1)=6.
    const auto view =
        coreml::MLMultiArray::make(storage.data(), {3, 2}, MLMultiArrayDataType::float32, {1, 3});
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(*view), (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

} // namespace
} // namespace solvane
