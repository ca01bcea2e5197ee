/*
 * Checks the multilingual streaming config read from metadata.json, and the multilingual
 * tokenizer. The config falls back to defaults for absent or wrongly typed keys. It derives chunk
 * length and total mel frames from the chunk's mel frame count, raises errors for an unreadable
 * file or an out-of-range value, and maps a language code to a prompt id. The tokenizer turns ids
 * into text while pulling a language out of tag tokens.
 */
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

using solvane::NemotronMultilingualStreamingConfig;
using solvane::NemotronMultilingualTokenizer;

namespace {

// Overwrites metadata.json in dir with json and constructs the config from that file.
NemotronMultilingualStreamingConfig fromJson(const foundation::ScopedTemporaryDirectory& dir, const std::string& json) {
    const auto file = dir.path() / "metadata.json";
    std::ofstream(file) << json;
    return NemotronMultilingualStreamingConfig(file);
}

} // namespace

TEST(NemotronMultilingualStreamingConfig, MetadataTable) {
    foundation::ScopedTemporaryDirectory dir;
    const NemotronMultilingualStreamingConfig defaults;
    EXPECT_EQ(defaults.chunkMs, 1120);
    EXPECT_EQ(defaults.totalMelFrames, 121);
    EXPECT_EQ(defaults.blankIdx, 13087);
    // 1,120 ms at 16 samples per ms.
    EXPECT_EQ(defaults.chunkSamples(), 17920);
    EXPECT_EQ(fromJson(dir, "{}"), defaults);

    struct Case {
        const char* json;
        std::function<void(const NemotronMultilingualStreamingConfig&)> check;
    };
    // Derivations: 56 mel frames give 560 ms (10 ms each) and 56 + 9 = 65 total frames;
    // pre_encode_cache does not change that total. An explicit total_mel_frames or chunk_ms wins.
    // vocab_size becomes the blank id unless blank_idx is given. A string blank_idx is ignored,
    // fractional frame counts are truncated, numeric strings in a shape are accepted, and
    // duplicate tag ids collapse. One non-integer prompt entry drops the whole dictionary given,
    // leaving the default {"auto": 101}. Unknown keys are ignored.
    const std::vector<Case> cases{
        {R"({"chunk_mel_frames": 56})", [](auto& c) {
             EXPECT_EQ(c.chunkMs, 560);
             EXPECT_EQ(c.totalMelFrames, 65);
             EXPECT_EQ(c.chunkSamples(), 8960);
         }},
        {R"({"chunk_mel_frames": 56, "pre_encode_cache": 4})", [](auto& c) { EXPECT_EQ(c.totalMelFrames, 65); }},
        {R"({"total_mel_frames": 60})", [](auto& c) { EXPECT_EQ(c.totalMelFrames, 60); }},
        {R"({"chunk_mel_frames": 56, "chunk_ms": 600})", [](auto& c) { EXPECT_EQ(c.chunkMs, 600); }},
        {R"({"vocab_size": 4000})", [](auto& c) { EXPECT_EQ(c.blankIdx, 4000); }},
        {R"({"vocab_size": 4000, "blank_idx": 0})", [](auto& c) { EXPECT_EQ(c.blankIdx, 0); }},
        {R"({"blank_idx": "5"})", [](auto& c) { EXPECT_EQ(c.blankIdx, 13087); }},
        {R"({"chunk_mel_frames": 112.5})", [](auto& c) { EXPECT_EQ(c.chunkMelFrames, 112); }},
        {R"({"chunk_mel_frames": 56.0})", [](auto& c) { EXPECT_EQ(c.chunkMelFrames, 56); }},
        {R"({"cache_channel_shape": [1, 24, "56", 1024]})",
         [](auto& c) { EXPECT_EQ(c.cacheChannelShape, (std::vector<std::int64_t>{1, 24, 56, 1024})); }},
        {R"({"cache_time_shape": []})", [](auto& c) { EXPECT_TRUE(c.cacheTimeShape.empty()); }},
        {R"({"prompt_dictionary": {"en-US": 3, "xx": "a"}})",
         [](auto& c) { EXPECT_EQ(c.promptDictionary, (std::map<std::string, std::int64_t>{{"auto", 101}})); }},
        {R"({"lang_tag_token_ids": [5, 5, 9]})", [](auto& c) { EXPECT_EQ(c.langTagTokenIds, (std::set<std::int64_t>{5, 9})); }},
        {R"({"default_prompt_id": 7})", [](auto& c) {
             EXPECT_EQ(c.promptId(std::nullopt), 7);
             EXPECT_EQ(c.promptId("auto"), 101);
         }},
        {R"({"unknown": [1, 2], "num_prompts": 3})", [](auto& c) { EXPECT_EQ(c.numPrompts, 3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        c.check(fromJson(dir, c.json));
    }
}

// A top-level array is an ASRError with this message, malformed text a parse error, and a missing
// file a system_error.
TEST(NemotronMultilingualStreamingConfig, ReadErrors) {
    foundation::ScopedTemporaryDirectory dir;
    try {
        fromJson(dir, "[1, 2]");
        FAIL();
    } catch (const solvane::ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: Invalid multilingual metadata.json format");
    }
    EXPECT_THROW(fromJson(dir, "{not json"), foundation::json::ParseError);
    EXPECT_THROW(NemotronMultilingualStreamingConfig(dir.path() / "missing.json"), std::system_error);
    // The recognizer keeps the blank id and the default prompt in 32 bits.
    EXPECT_THROW(fromJson(dir, R"({"blank_idx": 4294967296})"), solvane::ASRError);
}

// Lookup order: absent or empty code uses the default. An exact key matches case-insensitively
// with "_" read as "-", and otherwise the part before the first "-" is tried. So "es-419-x" finds
// "es", but "en" does not widen to "en-US", and "-US" has an empty language and gets the default.
// A dictionary entry, as for "auto", overrides the default.
TEST(NemotronMultilingualStreamingConfig, PromptIdLookupOrder) {
    NemotronMultilingualStreamingConfig c;
    c.defaultPromptId = 7;
    c.promptDictionary = {{"en-US", 1}, {"es", 2}, {"auto", 0}};
    const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases{
        {std::nullopt, 7}, {"", 7},      {"-", 7},      {"en-US", 1}, {"en_US", 1}, {"en-us", 1},
        {"EN-us", 1},      {"en", 7},    {"es-ES", 2},  {"ES", 2},    {"es-", 2},   {"auto", 0},
        {"-US", 7},        {"xx-YY", 7}, {"es-419-x", 2},
    };
    for (const auto& [code, id] : cases) EXPECT_EQ(c.promptId(code), id) << code.value_or("(none)");
}

// Tag ids never reach the text. The first tag with a piece sets the language, with "<" and ">"
// stripped only when both are present. "▁" starts a word, and repeated or lone "▁" pieces and
// unknown ids add nothing. langTagTokenId matches the stripped name exactly and case-sensitively.
TEST(NemotronMultilingualTokenizer, DecodeTagsAndLookups) {
    foundation::ScopedTemporaryDirectory dir;
    const auto vocab = dir.path() / "tokenizer.json";
    std::ofstream(vocab) << R"({"1": "\u2581hello", "2": "\u2581\u2581world", "3": "<fr-FR>", "4": "<en>", "5": "<>",
                               "6": "<de", "8": "\u2581", "9": "x"})";
    const NemotronMultilingualTokenizer t(vocab, {3, 4, 5, 6, 7});
    struct Case {
        std::vector<std::int64_t> ids;
        std::string text;
        std::optional<std::string> language;
    };
    const std::vector<Case> cases{
        {{}, "", std::nullopt},
        {{3, 4}, "", "fr-FR"},
        {{7, 4, 3}, "", "en"},             // a tag without a piece supplies nothing
        {{1, 3, 2, 4}, "hello world", "fr-FR"},
        {{5}, "", ""},
        {{6}, "", "<de"},
        {{8, 1, 8, 8, 99, 2, 8}, "hello world", std::nullopt},
        {{9, 1}, "x hello", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto d = t.decode(c.ids);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.detectedLanguage, c.language);
    }
    EXPECT_EQ(t.rawToken(1), "\u2581hello");
    EXPECT_EQ(t.rawToken(42), std::nullopt);
    EXPECT_EQ(t.langTagTokenId("fr-FR"), 3);
    EXPECT_EQ(t.langTagTokenId("fr-fr"), std::nullopt);
    EXPECT_EQ(t.langTagTokenId("de"), std::nullopt);
    // A missing vocabulary file throws on construction.
    EXPECT_THROW(NemotronMultilingualTokenizer(dir.path() / "none.json", {}), std::exception);
}
