/*
 * Checks the PocketTTS asset readers: the safetensors header parser, the per-layer voice cache
 * snapshot, voice loading by sanitized name, and the constants bundle with its file size rules.
 * Each error is a PocketTtsLoadError; failure() captures one as a plain Failure, and expectFailure
 * compares kind and payload, and the expected and actual numbers only for invalidSize. Files are
 * built in memory by the fixture helpers or written under a temporary folder's constants_bin.
 */
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsSafetensors.hpp"
#include "Support/LogCapture.hpp"
#include "Support/PocketTtsFixtures.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace solvane;
using namespace ondrel::test;
using Kind = PocketTtsLoadError::Kind;
namespace Loader = PocketTtsConstantsLoader;

namespace {

// A tokenizer piece string that the tests pass to the fixture writers as piece 0.
const std::string marker = "\xE2\x96\x81";

// Copy of one error's fields; expected and actual stay 0 for kinds that carry no numbers.
struct Failure {
    Kind kind;
    std::string payload;
    std::int64_t expected = 0, actual = 0;
};

// Returns nothing when the call succeeds; exceptions of any other type propagate and fail the
// test.
template <typename Call> std::optional<Failure> failure(Call call) {
    try {
        call();
    } catch (const PocketTtsLoadError& error) {
        return Failure{error.kind(), error.payload(), error.expected(), error.actual()};
    }
    return std::nullopt;
}

// The ASSERT returns from this helper only, so a row that did not fail skips its other checks
// while the calling loop goes on.
void expectFailure(const std::optional<Failure>& got, const Failure& want, const std::string& context) {
    ASSERT_TRUE(got) << context;
    EXPECT_EQ(got->kind, want.kind) << context;
    EXPECT_EQ(got->payload, want.payload) << context;
    if (want.kind == Kind::invalidSize) {
        EXPECT_EQ(got->expected, want.expected) << context;
        EXPECT_EQ(got->actual, want.actual) << context;
    }
}

// Builds one JSON member "name":{body} for the hand-written headers.
std::string entry(const std::string& name, const std::string& body) { return "\"" + name + "\":{" + body + "}"; }

} // namespace

TEST(PocketTtsSafetensors, HeaderRulesInOrder) {
    const std::string ok = R"("dtype":"F32","shape":[1],"data_offsets":)";
    const std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
    // Data [2, 10) of a 4-byte data region ends 6 bytes past the end of the file.
    const std::string pastEnd = "{" + entry("a", ok + "[2,10]") + "}";
    // 8 bytes of length prefix, the header, then 4 data bytes; the tensor ends at data offset 10,
    // 6 bytes past that.
    const auto pastEndSize = static_cast<std::int64_t>(8 + pastEnd.size() + 4);
    // Each row breaks one rule, in the order the parser checks them: 7 bytes are short of the
    // 8-byte prefix; a header length of 2^63 exceeds the largest int64; a stated header length of
    // 20 against a file of 8 + 2 bytes reports 10 and 20.
    struct Row {
        std::vector<std::uint8_t> file;
        Failure want;
    } rows[] = {
        {std::vector<std::uint8_t>(7, 0), {Kind::invalidSize, "v.safetensors: too small", 8, 7}},
        {safetensorsBytes("", "", 1ull << 63),
         {Kind::invalidSize, "v.safetensors: header length 9223372036854775808 exceeds Int.max", int64Max, 8}},
        {safetensorsBytes("{}", "", 20), {Kind::invalidSize, "v.safetensors: header overflow", 10, 20}},
        {safetensorsBytes("[]"), {Kind::malformed, "v.safetensors: header is not a JSON object"}},
        {safetensorsBytes("{" + entry("a", ok + "[0,4,8]") + "}", "abcdefgh"),
         {Kind::malformed, "v.safetensors: malformed entry 'a'"}},
        {safetensorsBytes("{" + entry("a", R"("dtype":"F32","shape":"1","data_offsets":[0,4])") + "}", "abcd"),
         {Kind::malformed, "v.safetensors: malformed entry 'a'"}},
        {safetensorsBytes("{" + entry("a", R"("dtype":"F32","shape":[1,"x"],"data_offsets":[0,4])") + "}", "abcd"),
         {Kind::malformed, "v.safetensors: bad shape for 'a'"}},
        {safetensorsBytes("{" + entry("a", ok + R"(["0",4])") + "}", "abcd"),
         {Kind::malformed, "v.safetensors: bad offsets for 'a'"}},
        {safetensorsBytes("{" + entry("a", ok + "[10,5]") + "}", std::string(16, 'x')),
         {Kind::invalidSize, "v.safetensors: negative span for 'a'", 10, 5}},
        {safetensorsBytes(pastEnd, "abcd"),
         {Kind::invalidSize, "v.safetensors: tensor 'a' overflows file", pastEndSize, pastEndSize + 6}},
        // Beyond the header rules: spans that would start before the data or wrap the arithmetic.
        {safetensorsBytes("{" + entry("a", ok + "[-4,4]") + "}", "abcd"),
         {Kind::malformed, "v.safetensors: negative offset for 'a'"}},
        {safetensorsBytes("{" + entry("a", ok + "[9223372036854775800,9223372036854775807]") + "}", "abcd"),
         {Kind::malformed, "v.safetensors: offsets out of range for 'a'"}},
        {safetensorsBytes("{" + entry("a", ok + "[0,18446744073709551615]") + "}", "abcd"),
         {Kind::malformed, "v.safetensors: bad offsets for 'a'"}},
    };
    // The context string names the row index so a failing row can be found.
    for (std::size_t i = 0; i < std::size(rows); ++i)
        expectFailure(failure([&] { (void)parsePocketTtsSafetensors(rows[i].file, "v"); }), rows[i].want,
                      "row " + std::to_string(i));

    // Truncated header JSON is malformed; only the prefix is checked because the rest of the
    // message comes from the JSON parser.
    const auto badJson = failure([] { (void)parsePocketTtsSafetensors(safetensorsBytes("{\"a\":"), "v"); });
    ASSERT_TRUE(badJson);
    EXPECT_EQ(badJson->kind, Kind::malformed);
    EXPECT_TRUE(badJson->payload.starts_with("v.safetensors: header JSON parse failed: ")) << badJson->payload;
}

// The metadata entry and keys whose values are not objects are skipped; the float 2.0 in the shape
// is accepted as 2.
TEST(PocketTtsSafetensors, SkipsMetadataAndNonObjectKeys) {
    const std::string header = R"({"__metadata__":{"dtype":7},"n":5,"s":"x","l":[1],)" +
                               entry("t", R"("dtype":"I64","shape":[2.0,3],"data_offsets":[4,12])") + "}";
    const auto file = safetensorsBytes(header, std::string(12, 'x'));
    const auto tensors = parsePocketTtsSafetensors(file, "v");
    ASSERT_EQ(tensors.size(), 1u);
    const auto& t = tensors.at("t");
    EXPECT_EQ(t.dtype, "I64");
    EXPECT_EQ(t.shape, (std::vector<std::int64_t>{2, 3}));
    // The offset counts from the start of the file: 8 prefix bytes plus the header plus data
    // offset 4; the count is 12 - 4 = 8 bytes.
    EXPECT_EQ(t.byteOffset, 8 + header.size() + 4);
    EXPECT_EQ(t.byteCount, 8u);
}

TEST(PocketTtsVoiceSnapshot, LayerRules) {
    auto layers = [](std::vector<PocketTtsVoiceLayer> list) { return pocketTtsVoiceBytes(list); };
    // Four layers with index 2 erased leave 0, 1 and 3, reported as a gap at 2 with expected 2 and
    // actual 3.
    auto gap013 = pocketTtsVoiceLayers(4, 2);
    gap013.erase(gap013.begin() + 2);
    // Layer 1's sequence length differs from layer 0's, which the message shows as two full
    // shapes.
    auto t250and200 = pocketTtsVoiceLayers(2, 250);
    t250and200[1].cacheShape[2] = 200;
    auto i32 = pocketTtsVoiceLayers(1, 2);
    i32[0].offsetDtype = "I32";
    auto shape2 = pocketTtsVoiceLayers(2, 2);
    shape2[1].offsetShape = {2};
    // Layer 1 lacks its offset and layer 2 its cache, so the two index lists differ.
    auto differing = pocketTtsVoiceLayers(3, 2);
    differing[1].withOffset = false;
    differing[2].withCache = false;
    // With no cache entries the snapshot reports expected 1 and actual 0.
    auto noCaches = pocketTtsVoiceLayers(1, 2);
    noCaches[0].withCache = false;
    auto f16 = pocketTtsVoiceLayers(1, 2);
    f16[0].cacheDtype = "F16";
    auto fourDims = pocketTtsVoiceLayers(1, 2);
    fourDims[0].cacheShape = {2, 1, 2, 16};
    // The offset entry has the wanted shape and dtype but only 4 bytes of data where 8 are needed.
    const std::string shortOffsetHeader =
        "{" + entry("transformer.layers.0.self_attn/cache", R"("dtype":"F32","shape":[2,1,1,16,64],"data_offsets":[0,8192])") +
        "," + entry("transformer.layers.0.self_attn/offset", R"("dtype":"I64","shape":[1],"data_offsets":[8192,8196])") + "}";
    struct Row {
        std::vector<std::uint8_t> file;
        Failure want;
    } rows[] = {
        {layers(gap013), {Kind::invalidSize, "v.safetensors: layer indices not contiguous (gap at 2)", 2, 3}},
        {layers({{"1", {2, 1, 2, 16, 64}}, {"2", {2, 1, 2, 16, 64}}}),
         {Kind::invalidSize, "v.safetensors: layer indices not contiguous (gap at 0)", 0, 1}},
        {layers(t250and200),
         {Kind::malformed,
          "v.safetensors: cache shape mismatch at layer 1 ([2, 1, 200, 16, 64] vs [2, 1, 250, 16, 64])"}},
        {layers(i32), {Kind::malformed, "v.safetensors: layer 0 offset shape/dtype unexpected ([1], I32)"}},
        {layers(shape2), {Kind::malformed, "v.safetensors: layer 1 offset shape/dtype unexpected ([2], I64)"}},
        {layers(differing),
         {Kind::malformed, "v.safetensors: cache/offset layer indices differ (caches: [0, 1], offsets: [0, 2])"}},
        {layers(noCaches), {Kind::invalidSize, "v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0}},
        {layers(f16), {Kind::malformed, "v.safetensors: layer 0 cache dtype F16 (want F32)"}},
        {layers(fourDims), {Kind::malformed, "v.safetensors: unexpected cache shape [2, 1, 2, 16]"}},
        {safetensorsBytes(shortOffsetHeader, std::string(8196, '\0')),
         {Kind::invalidSize, "v.safetensors: layer 0 offset data too short", 8, 4}},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i)
        expectFailure(failure([&] { (void)Loader::voiceSnapshot(rows[i].file, "v"); }), rows[i].want,
                      "row " + std::to_string(i));
}

// The blank and the "!" are removed from "al ba!", so the file alba.safetensors is found.
TEST(PocketTtsConstantsLoader, LoadsAShippedVoiceBySanitizedName) {
    foundation::ScopedTemporaryDirectory root("pocket-voice");
    auto layers = pocketTtsVoiceLayers(2, 3);
    // The signed index "+1" is read as layer 1; layer 1's offset of -7 is kept as written.
    layers[1].index = "+1"; // a signed decimal index
    layers[1].offset = -7;
    writePocketTtsBytes(root.path() / "constants_bin" / "alba.safetensors", pocketTtsVoiceBytes(layers));
    LogCapture log;
    const auto voice = Loader::loadVoice("al ba!", root.path());
    EXPECT_TRUE(voice.audioPrompt.empty());
    EXPECT_EQ(voice.promptLength, 0);
    ASSERT_TRUE(voice.cacheSnapshot);
    const auto& snapshot = *voice.cacheSnapshot;
    EXPECT_EQ(snapshot.cacheSeqLen, 3);
    ASSERT_EQ(snapshot.layers.size(), 2u);
    // 2 * 3 * 16 * 64 = 6144 floats per layer, so layer 1's last value is 1000 + 6143.
    EXPECT_EQ(snapshot.layers[0].cache.size(), 2u * 3 * 16 * 64);
    EXPECT_EQ(snapshot.layers[0].offset, 3);
    EXPECT_EQ(snapshot.layers[1].offset, -7);
    EXPECT_EQ(snapshot.layers[1].cache.front(), 1000.0f);
    EXPECT_EQ(snapshot.layers[1].cache.back(), 1000.0f + 2 * 3 * 16 * 64 - 1);
    EXPECT_TRUE(log.contains(AppLogger::Level::info,
                             "Loaded PocketTTS voice 'alba' from safetensors (2 layers, seq=3)"));

    // A name with nothing left after sanitizing fails before any file is read, since the pack path
    // does not exist yet the error names the voice.
    expectFailure(failure([&] { (void)Loader::loadVoice("!!!", "/nonexistent/pack"); }),
                  {Kind::fileNotFound, "invalid voice name: !!!"}, "punctuation only");
    expectFailure(failure([&] { (void)Loader::loadVoice("marius", root.path()); }),
                  {Kind::fileNotFound, "marius.safetensors"}, "missing file");
    // Letters and numbers of any script stay, whole characters with their combining marks.
    EXPECT_EQ(Loader::sanitizedVoiceName("Zoe\xCC\x88 \xE5\x90\x8D_\xD9\xA3!"), "Zoe\xCC\x88\xE5\x90\x8D_\xD9\xA3");
    // The trailing question mark is removed, so the file written under the remaining name is found
    // and its single layer read.
    writePocketTtsBytes(root.path() / "constants_bin" / "Zo\xC3\xAB.safetensors", pocketTtsVoiceBytes(pocketTtsVoiceLayers(1, 1)));
    EXPECT_EQ(Loader::loadVoice("Zo\xC3\xAB?", root.path()).cacheSnapshot->layers.size(), 1u);
}

// With two tokenizer pieces the text table holds 2 rows of 1024 floats, 2048 in all; the last
// argument writes the optional bos_before_voice file of 1024 floats.
TEST(PocketTtsConstantsLoader, LoadsTheBundle) {
    foundation::ScopedTemporaryDirectory root("pocket-pack");
    writePocketTtsConstants(root.path(), {{marker, 0}, {"hi", -1}}, 2, true);
    LogCapture log;
    const auto bundle = Loader::load(root.path());
    EXPECT_EQ(bundle.bosEmbedding.size(), 32u);
    EXPECT_EQ(bundle.bosEmbedding[31], 31.0f);
    EXPECT_EQ(bundle.textEmbedTable.size(), 2048u);
    EXPECT_EQ(bundle.textEmbedTable[2047], 2047 * 0.5f);
    EXPECT_EQ(bundle.tokenizer.encode("hi"), (std::vector<int>{0, 1}));
    ASSERT_TRUE(bundle.bosBeforeVoice);
    EXPECT_EQ(bundle.bosBeforeVoice->size(), 1024u);
    EXPECT_TRUE(log.contains(AppLogger::Level::info,
                             "Loaded PocketTTS constants from " + root.path().filename().string()));
}

TEST(PocketTtsConstantsLoader, FileSizesAndMissingFiles) {
    foundation::ScopedTemporaryDirectory root("pocket-sizes");
    const auto folder = root.path() / "constants_bin";
    const std::vector<std::uint8_t> model = tokenizerModelBytes({{marker, 0}});
    expectFailure(failure([&] { (void)Loader::load(root.path()); }), {Kind::fileNotFound, (folder / "bos_emb.bin").string()}, "no bos");
    // 129 to 131 bytes still hold 32 whole floats, the leftover bytes being dropped; 132 bytes
    // make 33 floats and are refused as 32 against 33.
    for (const std::size_t size : {129u, 130u, 131u}) {
        writePocketTtsConstants(root.path(), {{marker, 0}}, 1);
        writePocketTtsBytes(folder / "bos_emb.bin", std::vector<std::uint8_t>(size, 0));
        EXPECT_EQ(Loader::load(root.path()).bosEmbedding.size(), 32u) << size;
    }
    writePocketTtsBytes(folder / "bos_emb.bin", std::vector<std::uint8_t>(132, 0));
    expectFailure(failure([&] { (void)Loader::load(root.path()); }), {Kind::invalidSize, (folder / "bos_emb.bin").string(), 32, 33}, "132");
    // Restores a valid 128-byte embedding for the checks that follow.
    writePocketTtsBytes(folder / "bos_emb.bin", std::vector<std::uint8_t>(128, 0));

    // One row of 1,024 floats per tokenizer piece (one piece here): a table of another length is refused,
    // naming it; so is a tokenizer without pieces.
    const std::string table = (folder / "text_embed_table.bin").string() +
                              " (rows of 1024 floats, one per tokenizer piece)";
    // Each row is 1024 floats, 4096 bytes: 0 and 3 bytes give 0 rows, 4100 gives 1 row but
    // leftover bytes and is still refused, and 4096 * 3 gives 3 rows for 1 piece.
    const std::pair<std::size_t, std::int64_t> tables[] = {{0, 0}, {3, 0}, {4100, 1}, {4096 * 3, 3}};
    for (const auto& [size, rows] : tables) {
        writePocketTtsBytes(folder / "text_embed_table.bin", std::vector<std::uint8_t>(size, 0));
        expectFailure(failure([&] { (void)Loader::load(root.path()); }), {Kind::invalidSize, table, 1, rows},
                      "table of " + std::to_string(size) + " bytes");
    }
    writePocketTtsBytes(folder / "text_embed_table.bin", std::vector<std::uint8_t>(4096, 0));
    EXPECT_EQ(Loader::load(root.path()).textEmbedTable.size(), 1024u);

    const std::string tokenizer = (folder / "tokenizer.model").string();
    auto cut = model;
    cut.push_back(0x0A); // a piece key without its length
    // The error appends the tokenizer parser's own error name to the file path.
    writePocketTtsBytes(folder / "tokenizer.model", cut);
    expectFailure(failure([&] { (void)Loader::load(root.path()); }),
                  {Kind::tokenizerLoadFailed, tokenizer + ": unexpectedEnd"}, "tokenizer");
    // An empty file parses but holds no pieces, which is refused separately.
    writePocketTtsBytes(folder / "tokenizer.model", {});
    expectFailure(failure([&] { (void)Loader::load(root.path()); }),
                  {Kind::tokenizerLoadFailed, tokenizer + " holds no pieces"}, "empty tokenizer");
    writePocketTtsBytes(folder / "tokenizer.model", model);
    std::filesystem::remove(folder / "text_embed_table.bin");
    expectFailure(failure([&] { (void)Loader::load(root.path()); }), {Kind::fileNotFound, (folder / "text_embed_table.bin").string()},
                  "no table");
    // With the table and the tokenizer both missing, the tokenizer is named, so it is checked
    // before the table.
    std::filesystem::remove(folder / "tokenizer.model");
    expectFailure(failure([&] { (void)Loader::load(root.path()); }), {Kind::fileNotFound, tokenizer},
                  "no tokenizer");

    LogCapture log;
    // The optional file's absence returns nothing and logs at debug level rather than failing.
    EXPECT_EQ(Loader::loadBosBeforeVoiceIfPresent(folder), std::nullopt);
    EXPECT_TRUE(log.contains(AppLogger::Level::debug, "bos_before_voice.bin not present"));
    // 1023 floats instead of 1024 are refused with both counts.
    writePocketTtsFloats(folder / "bos_before_voice.bin", std::vector<float>(1023));
    expectFailure(failure([&] { (void)Loader::loadBosBeforeVoiceIfPresent(folder); }),
                  {Kind::invalidSize, (folder / "bos_before_voice.bin").string(), 1024, 1023}, "bos before voice");
}
