/*
 * Checks how LexiconAssetCache loads us_lexicon_cache.json from a folder: each word's tokens are
 * filtered against an allowed set, a later ensureLoaded call may or may not read the file again,
 * and each kind of failure leaves a different state. The fixture writes the one file into a
 * temporary folder, and load() turns a thrown TTSError into its message so each check compares a
 * single string.
 */
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/TTS/Shared/LexiconAssetCache.hpp"
#include "Solvane/TTS/Shared/TTSError.hpp"
#include "Support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <fstream>

using solvane::LexiconAssetCache;
using solvane::TTSError;
using Table = LexiconAssetCache::Table;

namespace {

class LexiconAssetCacheTest : public ::testing::Test {
  protected:
    // The temporary stream is flushed and closed at the end of the statement, before the next load
    // reads the file.
    void write(const std::string& json) { std::ofstream(folder.path() / "us_lexicon_cache.json") << json; }

    // The description of what ensureLoaded throws, or "" when it returns.
    std::string load(const std::unordered_set<std::string>& allowed = {"h", "ə", "l", "oʊ", "A", "I"}) {
        try {
            cache.ensureLoaded(folder.path(), allowed);
            return "";
        } catch (const TTSError& error) {
            // Every failure the cache raises is expected to be of the processingFailed kind.
            EXPECT_EQ(error.kind(), TTSError::Kind::processingFailed);
            return error.what();
        }
    }

    foundation::ScopedTemporaryDirectory folder{"lexicon"};
    LexiconAssetCache cache;
};

} // namespace

// The "other" key is ignored; each word keeps only its allowed tokens.
TEST_F(LexiconAssetCacheTest, LoadsAndFiltersTokensKeepingWordsWithNoneLeft) {
    write(R"({"lower": {"hello": ["h", "ə", "x", "l", "oʊ", "h"], "zzz": ["x", "y"]},
              "caseSensitive": {"AI": ["A", "I"]}, "other": 1})");
    ondrel::test::LogCapture log;
    EXPECT_EQ(load(), "");
    EXPECT_TRUE(log.contains(solvane::AppLogger::Level::info, "Loaded lexicon cache: 2 entries"));
    const auto tables = cache.lexicons();
    // The unknown token is removed from "hello" while the repeated "h" and the order stay; "zzz",
    // left with no tokens, is kept with an empty list.
    EXPECT_EQ(tables->word, (Table{{"hello", {"h", "ə", "l", "oʊ", "h"}}, {"zzz", {}}}));
    EXPECT_EQ(tables->caseSensitive, (Table{{"AI", {"A", "I"}}}));

    // Loaded with a case-sensitive table: later calls neither read nor filter again.
    write("not json");
    EXPECT_EQ(load({}), "");
    // Compares the shared pointers, so the same table object is returned, not an equal copy.
    EXPECT_EQ(cache.lexicons(), tables);
}

// An empty case-sensitive table does not count as loaded, so each call reads the file and filters
// with that call's allowed set: the empty set leaves "hi" with no tokens.
TEST_F(LexiconAssetCacheTest, EmptyCaseSensitiveTableIsReadAgainOnEveryCall) {
    write(R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
    EXPECT_EQ(load(), "");
    write(R"({"lower": {"hi": ["h"]}, "caseSensitive": {}})");
    EXPECT_EQ(load(), "");
    EXPECT_EQ(cache.lexicons()->word, (Table{{"hi", {"h"}}}));
    EXPECT_EQ(load({}), "") << "filtered with the new token set";
    EXPECT_EQ(cache.lexicons()->word, (Table{{"hi", {}}}));
}

TEST_F(LexiconAssetCacheTest, FailuresAndTheStateTheyLeave) {
    EXPECT_EQ(load(), "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)");
    // A missing file on the first call leaves the word table empty.
    EXPECT_TRUE(cache.lexicons()->word.empty());

    write(R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
    ASSERT_EQ(load(), "");
    std::filesystem::remove(folder.path() / "us_lexicon_cache.json");
    EXPECT_EQ(load(), "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)");
    EXPECT_EQ(cache.lexicons()->word, (Table{{"hello", {"h"}}})) << "a missing file keeps the earlier load";

    write(R"({"lower": {}, "caseSensitive": {"AI": ["A"]}})");
    // The case-sensitive entry does not count; an empty word table is reported as having no
    // entries.
    EXPECT_EQ(load(), "Processing failed: us_lexicon_cache.json had no entries within the allowed token set");
    EXPECT_EQ(cache.lexicons()->word, (Table{{"hello", {"h"}}})) << "no entries keeps the earlier load";
    EXPECT_TRUE(cache.isLoaded());

    const char* undecodable[] = {
        R"({"lower": {"hello": ["h"]}})",
        R"({"lower": {"hello": "h"}, "caseSensitive": {}})",
        R"({"lower": {"hello": [1]}, "caseSensitive": {}})",
        R"({"lower": [], "caseSensitive": {}})",
        R"([1, 2])",
        R"({"lower": {"hello": ["h"]},)",
    };
    // Each case starts from a good load, then a file that does not decode clears both tables and
    // marks the cache unloaded, unlike a missing file or one with no entries.
    for (const char* json : undecodable) {
        write(R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
        ASSERT_EQ(load(), "");
        write(json);
        // rfind at position 0 is a prefix test; the rest of the message comes from the decoder.
        EXPECT_EQ(load().rfind("Processing failed: Failed to load lexicon cache: ", 0), 0u) << json;
        EXPECT_TRUE(cache.lexicons()->word.empty()) << json;
        EXPECT_TRUE(cache.lexicons()->caseSensitive.empty()) << json;
        EXPECT_FALSE(cache.isLoaded()) << json;
    }
}
