/*
 * Tests loading a BPE tokenizer from a tokenizer.json in a folder and encoding text with it, along
 * with the CtcTokenizer wrapper built on top. The cases check the order in which load errors are
 * reported, how merge strings are split, the ids given for the fixture's vocabulary, the
 * unknown-token fallback, and how CtcTokenizer wraps failures and finds its default folder. Each
 * case writes JSON into a temporary folder through the fixture's writeTokenizer and then loads
 * from that folder.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/BpeTokenizer.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.hpp"

#include "TokenizerFixture.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

using solvane::BpeTokenizer;
using solvane::CtcTokenizer;
using Ids = std::vector<std::int64_t>;

namespace {

// Puts the given object under a root "model" key, so each case writes only the part under test.
std::string modelJson(const std::string& model) {
    return R"({"model": )" + model + "}";
}

} // namespace

// The cases follow the order of the checks. The root must be an object, then "model" must exist,
// then "model.type", and the type is checked before "vocab". A vocab value that is not an integer,
// or merges given as pairs instead of strings, is reported as a missing field, not as a type
// error.
TEST(BpeTokenizer, LoadErrorsInTheirOrder) {
    foundation::ScopedTemporaryDirectory dir;
    using Kind = BpeTokenizer::Error::Kind;
    struct Case {
        const char* name;
        std::string json;
        Kind kind;
        std::string description;
    } cases[] = {
        {"root array", "[1, 2]", Kind::invalidJSON, "Invalid JSON: Root is not a dictionary"},
        {"no model", R"({"version": "1.0"})", Kind::missingField, "Missing required field: model"},
        {"no type", modelJson(R"({"vocab": {}, "merges": []})"), Kind::missingField,
         "Missing required field: model.type"},
        {"unigram", modelJson(R"({"type": "Unigram", "vocab": [["a", 0.0]]})"),
         Kind::unsupportedTokenizerType, "Unsupported tokenizer type: Unigram. Only 'BPE' is supported."},
        {"type checked before vocab", modelJson(R"({"type": "WordPiece"})"), Kind::unsupportedTokenizerType,
         "Unsupported tokenizer type: WordPiece. Only 'BPE' is supported."},
        {"no vocab", modelJson(R"({"type": "BPE", "merges": []})"), Kind::missingField,
         "Missing required field: model.vocab"},
        {"vocab value not integer", modelJson(R"({"type": "BPE", "vocab": {"a": 1.5}, "merges": []})"),
         Kind::missingField, "Missing required field: model.vocab"},
        {"merges as pairs", modelJson(R"({"type": "BPE", "vocab": {"a": 1}, "merges": [["a", "b"]]})"),
         Kind::missingField, "Missing required field: model.merges"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same tokenizer.json, so one temporary folder serves the whole
        // table.
        ondrel::test::writeTokenizer(dir.path(), c.json);
        try {
            BpeTokenizer::load(dir.path());
            ADD_FAILURE() << "loaded";
        } catch (const BpeTokenizer::Error& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(std::string(error.what()), c.description);
        }
    }

    // A missing file names the file; text that is not JSON fails with the parser's own error.
    const auto empty = dir.path() / "empty";
    std::filesystem::create_directories(empty);
    try {
        // An existing but empty folder gives fileNotFound, and the message names the full
        // tokenizer.json path.
        BpeTokenizer::load(empty);
        ADD_FAILURE() << "loaded";
    } catch (const BpeTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), Kind::fileNotFound);
        EXPECT_EQ(std::string(error.what()),
                  "tokenizer.json not found at " + (empty / "tokenizer.json").string());
    }
    ondrel::test::writeTokenizer(dir.path(), "{not json");
    // Invalid JSON reaches the caller as the parser's ParseError, not wrapped in
    // BpeTokenizer::Error.
    EXPECT_THROW(BpeTokenizer::load(dir.path()), foundation::json::ParseError);
}

TEST(BpeTokenizer, MergeEntriesSplitAtTheFirstSpace) {
    using Merge = BpeTokenizer::Merge;
    struct Case {
        const char* entry;
        std::optional<Merge> expected;
    } cases[] = {
        {"a b", Merge{"a", "b"}},   {"a b c", Merge{"a", "b c"}}, {"a  b", Merge{"a", " b"}},
        {"  a b", Merge{"a", "b"}}, {"ab", std::nullopt},         {"a ", std::nullopt},
        {"   ", std::nullopt},      {"", std::nullopt},
    };
    // parseMerge skips leading spaces and splits at the first space that follows, and the right
    // part keeps any further spaces. For example, "a  b" gives "a" and " b". An entry with nothing
    // on either side of that space, such as "ab", "a " or "", gives nullopt.
    for (const auto& c : cases)
        EXPECT_EQ(BpeTokenizer::parseMerge(c.entry), c.expected) << '"' << c.entry << '"';

    foundation::ScopedTemporaryDirectory dir;
    ondrel::test::writeTokenizer(dir.path());
    // The loaded merges keep file order, and their position in the list serves as their rank.
    const auto tokenizer = BpeTokenizer::load(dir.path());
    // "nospace" and "x " are skipped; the rest keep file order as their rank.
    EXPECT_EQ(tokenizer->merges(),
              (std::vector<Merge>{{"a", "b"}, {"\u2581", "ab"}, {"\u2581", "c"}, {"a", "a"}}));
    EXPECT_EQ(tokenizer->addedTokens(), (std::unordered_map<std::string, std::int64_t>{{"<unk>", 99}}));
}

TEST(BpeTokenizer, EncodingTable) {
    foundation::ScopedTemporaryDirectory dir;
    ondrel::test::writeTokenizer(dir.path());
    const auto tokenizer = BpeTokenizer::load(dir.path());
    struct Case {
        const char* name;
        std::string text;
        bool marker;
        Ids expected;
    } cases[] = {
        {"empty", "", false, {}},
        {"empty with marker", "", true, {1}},
        {"two words each start with the marker", "ab c", true, {7, 8}},
        {"without the marker", "ab c", false, {6, 8}},
        {"upper case", "AB C", true, {7, 8}},
        {"full width", "\xEF\xBC\xA1\xEF\xBC\xA2", false, {6}}, // "ＡＢ"
        {"a combining mark stays with its base", "ab\xCC\x81", false, {2, 9}},
        {"equal ranks merge leftmost first", "aaa", false, {10, 2}},
        {"unknown piece takes the added <unk>", "az", false, {2, 99}},
        {"a tab is no space", "a\tb", false, {2, 99, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is the special-token flag and the third is whether the marker is put
        // before each word. Upper-case and full-width letters encode like lower case. "aaa" merges
        // the leftmost pair first, giving 10 and then 2. A tab does not split words and takes the
        // unknown id 99.
        EXPECT_EQ(tokenizer->encode(c.text, false, c.marker), c.expected);
        EXPECT_EQ(tokenizer->encode(c.text, true, c.marker), c.expected); // no special token is ever added
    }

    // Without an added "<unk>" the vocabulary's is used, and without either the id is 0.
    std::string json = ondrel::test::kTokenizerJson;
    // Replaces the seven characters "<unk>" in the fixture's added-token entry with "<pad>", so no
    // added <unk> is left.
    json.replace(json.find("\"<unk>\", \"special\""), 7, "\"<pad>\"");
    ondrel::test::writeTokenizer(dir.path(), json);
    // The fixture's vocabulary has no <unk> either, so an unknown piece falls back to id 0.
    EXPECT_EQ(BpeTokenizer::load(dir.path())->encode("z"), (Ids{0}));
    ondrel::test::writeTokenizer(dir.path(),
                                 modelJson(R"({"type": "BPE", "vocab": {"<unk>": 5}, "merges": []})"));
    EXPECT_EQ(BpeTokenizer::load(dir.path())->encode("z"), (Ids{5}));
    ondrel::test::writeTokenizer(dir.path(),
                                 modelJson(R"({"type": "BPE", "vocab": {"a": 5}, "merges": []})"));
    // Each piece falls back on its own: "z" is unknown and gives 0, while "a" still gives 5.
    EXPECT_EQ(BpeTokenizer::load(dir.path())->encode("za"), (Ids{0, 5}));
}

TEST(CtcTokenizer, LoadingWrapsEveryBpeFailureAndChecksTheFolderFirst) {
    foundation::ScopedTemporaryDirectory dir;
    using Kind = CtcTokenizer::Error::Kind;
    try {
        CtcTokenizer::load(dir.path());
        ADD_FAILURE() << "loaded";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), Kind::tokenizerNotFound);
        // CtcTokenizer checks the folder before BpeTokenizer runs, and its message names the
        // folder, not the tokenizer.json path.
        EXPECT_EQ(std::string(error.what()), "tokenizer.json not found at " + dir.path().string());
    }

    ondrel::test::writeTokenizer(dir.path(), modelJson(R"({"type": "Unigram"})"));
    try {
        CtcTokenizer::load(dir.path());
        ADD_FAILURE() << "loaded";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), Kind::initializationFailed);
        // A BpeTokenizer failure becomes initializationFailed, with the BPE message appended after
        // a fixed prefix.
        EXPECT_EQ(std::string(error.what()),
                  "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer "
                  "type: Unigram. Only 'BPE' is supported.");
    }
    // A JSON syntax error is also reported as initializationFailed, not as the parser's own
    // exception.
    ondrel::test::writeTokenizer(dir.path(), "[");
    try {
        CtcTokenizer::load(dir.path());
        ADD_FAILURE() << "loaded";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), Kind::initializationFailed);
    }

    // The default folder is that of the 110M CTC models under the models folder.
    foundation::environment::ScopedOverride dataHome("XDG_DATA_HOME", dir.path().string());
    try {
        CtcTokenizer::load();
        ADD_FAILURE() << "loaded";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), Kind::tokenizerNotFound);
        EXPECT_EQ(std::string(error.what()),
                  "tokenizer.json not found at " + CtcTokenizer::defaultModelDirectory().string());
        EXPECT_EQ(CtcTokenizer::defaultModelDirectory().parent_path(), dir.path() / "Solvane" / "Models");
    }
}

TEST(CtcTokenizer, EncodingsWithAndWithoutTheMarker) {
    foundation::ScopedTemporaryDirectory dir;
    ondrel::test::writeTokenizer(dir.path());
    const auto tokenizer = CtcTokenizer::load(dir.path());
    EXPECT_EQ(tokenizer->encode("ab"), (Ids{7}));
    EXPECT_EQ(tokenizer->encodeWithoutBoundary("ab"), (Ids{6}));
    // encodeVariants returns the encoding with the marker first and the one without it second, and
    // an empty text still gives the lone marker id 1 in the first variant.
    EXPECT_EQ(tokenizer->encodeVariants("ab"), (std::vector<Ids>{{7}, {6}}));
    EXPECT_EQ(tokenizer->encodeVariants(""), (std::vector<Ids>{{1}, {}}));
    // With the marker, " c" gives the lone marker id 1 before 8. Without it, only 8 is left.
    EXPECT_EQ(tokenizer->encodeVariants(" c"), (std::vector<Ids>{{1, 8}, {8}}));
}
