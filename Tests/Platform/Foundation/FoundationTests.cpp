/*
 * Checks several small foundation utilities against tables of inputs: strict and lenient base64
 * decoding, scoped environment overrides, XDG-based user folders, memory-mapped files, and
 * depth-limited JSON parsing that names its source in errors. Files are created inside a
 * ScopedTemporaryDirectory. Environment variables are changed only through ScopedOverride, or set
 * and then unset within the same test.
 */
#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/MappedFile.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Platform/Foundation/UserFolders.hpp"

#include <fstream>
#include <optional>
#include <gtest/gtest.h>

namespace fb = foundation::base64;

// Lengths run from 0 to 69 bytes, so every remainder modulo 3 is covered many times; the encoded
// text must always be a multiple of 4 characters.
TEST(Base64, RoundTripsEveryLength) {
    std::vector<std::uint8_t> bytes;
    for (int n = 0; n < 70; ++n) {
        const auto text = fb::encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(fb::decode(text), bytes) << text;
        // n*37+11 wraps in uint8_t, which gives varied byte values; e.g. n=7 gives 270, stored as
        // 14.
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
}

TEST(Base64, KnownVectorsAndHostileInputs) {
    // 6 input bytes give 8 characters with no padding, while 2 bytes give one group ending in a
    // single '='.
    EXPECT_EQ(fb::encode(std::string_view("foobar")), "Zm9vYmFy");
    EXPECT_EQ(fb::encode(std::string_view("fo")), "Zm8=");
    // Strict decode accepts only complete groups of four from the standard alphabet, with correct
    // padding and zero pad bits; any other input gives an empty optional.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"", true},          {"Zm8=", true},      {"Zg==", true},       {"Zm9v", true},
        {"Zm8", false},      // missing padding
        {"Zm 8=", false},    // whitespace inside
        {"Zm8=\n", false},   // trailing newline
        {" Zm8=", false},    // leading space
        {"Zm=8", false},     // padding in the middle of a group
        {"Zg=a", false},     // data after padding
        {"Zg===", false},    // too much padding
        {"Zh==", false},     // non-zero pad bits
        {"Zm9=", false},     // non-zero pad bits
        {"Zm8=Zm8=", false}, // padding before the last group
        {"Zm-_", false},     // URL alphabet
        {"====", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fb::decode(c.text).has_value(), c.valid) << '"' << c.text << '"';
}

TEST(Base64, IgnoringUnknownCharactersSkipsDecorationButStillNeedsValidGroups) {
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"AACAPw==", Bytes{0x00, 0x00, 0x80, 0x3F}},
        {" AA\nCA\tPw==\r\n", Bytes{0x00, 0x00, 0x80, 0x3F}}, // wrapped and indented
        {"\"Zm9v\"YmFy!", Bytes{'f', 'o', 'o', 'b', 'a', 'r'}},
        {"Zh==", Bytes{'f'}},                          // unused bits set: accepted here
        {std::string("Zm\0\xff" "8=", 6), Bytes{'f', 'o'}}, // NUL and high bytes skipped
        {"", Bytes{}},
        {"-_.,", Bytes{}}, // nothing of the alphabet left
        {"Zm8", std::nullopt},
        {"Zm=8", std::nullopt},
        {"Zm8=Zm8=", std::nullopt},
        {"=", std::nullopt},
        {"A===", std::nullopt},
        {"====", std::nullopt},
    };
    // The lenient decoder drops characters outside the alphabet and then applies the group rules,
    // except that nonzero pad bits are accepted.
    for (const auto& c : cases) EXPECT_EQ(fb::decodeIgnoringUnknownCharacters(c.text), c.bytes) << '"' << c.text << '"';
    // Whatever the bytes, the decoder stays in bounds (the sanitizers watch) and never yields more than 3/4.
    std::uint32_t seed = 7;
    // 2000 strings of length 0 to 22, each character picked from a 14-character pool that mixes
    // alphabet letters, padding, whitespace and a high byte.
    for (int n = 0; n < 2000; ++n) {
        std::string text(static_cast<std::size_t>(n % 23), '\0');
        for (char& ch : text) {
            // A linear congruential step; the top byte modulo 14 picks the pool character.
            seed = seed * 1664525u + 1013904223u;
            ch = "AZaz09+/=== \n\x80"[(seed >> 24) % 14];
        }
        const auto bytes = fb::decodeIgnoringUnknownCharacters(text);
        if (bytes) {
            // Every 4 kept characters decode to at most 3 bytes, and skipped characters only lower
            // the count, so size*4 never exceeds length*3.
            EXPECT_LE(bytes->size() * 4, text.size() * 3);
        }
    }
}

TEST(Environment, OverridesNestAndHide) {
    using foundation::environment::ScopedOverride;
    ::setenv("ONDREL_TEST_VAR", "real", 1);
    EXPECT_EQ(foundation::environment::get("ONDREL_TEST_VAR"), "real");
    {
        ScopedOverride a("ONDREL_TEST_VAR", "one");
        EXPECT_EQ(foundation::environment::get("ONDREL_TEST_VAR"), "one");
        {
            ScopedOverride b("ONDREL_TEST_VAR", std::nullopt);
            EXPECT_EQ(foundation::environment::get("ONDREL_TEST_VAR"), std::nullopt);
        }
        EXPECT_EQ(foundation::environment::get("ONDREL_TEST_VAR"), "one");
    }
    EXPECT_EQ(foundation::environment::get("ONDREL_TEST_VAR"), "real");
    ::unsetenv("ONDREL_TEST_VAR");
}

TEST(UserFolders, FollowXdgVariablesAndIgnoreRelativeOnes) {
    using foundation::environment::ScopedOverride;
    // HOME is fixed so that the default folders are predictable.
    ScopedOverride home("HOME", "/home/someone");
    {
        // With both XDG variables unset, the folders fall back to .local/share and .cache under
        // HOME.
        ScopedOverride d("XDG_DATA_HOME", std::nullopt), c("XDG_CACHE_HOME", std::nullopt);
        EXPECT_EQ(foundation::folders::applicationSupport(), "/home/someone/.local/share");
        EXPECT_EQ(foundation::folders::caches(), "/home/someone/.cache");
    }
    {
        // An absolute XDG_DATA_HOME is used as is, while the relative XDG_CACHE_HOME is ignored
        // and caches falls back to the HOME default.
        ScopedOverride d("XDG_DATA_HOME", "/data"), c("XDG_CACHE_HOME", "relative/cache");
        EXPECT_EQ(foundation::folders::applicationSupport(), "/data");
        EXPECT_EQ(foundation::folders::caches(), "/home/someone/.cache");
    }
}

TEST(MappedFile, MapsContentsAndEmptyFiles) {
    foundation::ScopedTemporaryDirectory dir;
    const auto path = dir.path() / "data.bin";
    // The temporary ofstream is flushed and closed at the end of this statement, before the file
    // is mapped.
    std::ofstream(path) << "hello";
    foundation::MappedFile mapped(path);
    ASSERT_EQ(mapped.size(), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.data()), 5), "hello");
    char copied[3] = {};
    // copy(offset, destination, count): offset 1 for 3 bytes of "hello" gives "ell".
    mapped.copy(1, copied, 3);
    EXPECT_EQ(std::string(copied, 3), "ell");
    EXPECT_THROW(mapped.copy(3, copied, 3), std::system_error); // two bytes left
    // The moved-to object keeps the mapping and can still copy from it.
    foundation::MappedFile moved = std::move(mapped);
    moved.copy(0, copied, 2);
    EXPECT_EQ(std::string(copied, 2), "he");
    std::ofstream(dir.path() / "empty.bin");
    // An empty file maps with size 0 rather than throwing, while a missing file throws
    // system_error.
    EXPECT_EQ(foundation::MappedFile(dir.path() / "empty.bin").size(), 0u);
    EXPECT_THROW(foundation::MappedFile(dir.path() / "missing.bin"), std::system_error);
}

namespace {

// Builds depth opening tokens followed by as many closing ones; e.g. nested(3) is "[[[]]]".
std::string nested(std::size_t depth, const char* open = "[", const char* close = "]") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

} // namespace

TEST(JsonParse, NestingUpToTheLimitParsesAndDeeperFailsNamingTheSource) {
    namespace fj = foundation::json;
    // At exactly the limit of 4, the result equals an unrestricted parse of the same text.
    EXPECT_EQ(fj::parse(nested(4), "a.json", 4), foundation::Json::parse(nested(4)));
    // Brackets inside a string value do not count toward the depth.
    EXPECT_EQ(fj::parse(R"({"a": [{"b": [1]}], "s": "[[[[[[["})", "a.json", 4)["s"], "[[[[[[[");
    struct Case {
        std::string text;
        const char* reason;
    } cases[] = {
        {nested(5), "JSON nested deeper than 4 levels"},
        {R"({"a": [{"b": [[1]]}]})", "JSON nested deeper than 4 levels"},
        {nested(200000), "JSON nested deeper than 4 levels"},
        {"[1, 2", "not valid JSON: parse error at line 1, column 6"},
        {"", "not valid JSON"},
    };
    for (const auto& c : cases) {
        try {
            fj::parse(c.text, "metadata.json", 4);
            ADD_FAILURE() << c.text.substr(0, 40) << ": parsed";
        } catch (const fj::ParseError& e) {
            EXPECT_EQ(e.source(), "metadata.json");
            // Each message must start with the source name, ": " and the reason; rfind(prefix, 0)
            // returning 0 tests that prefix.
            EXPECT_EQ(std::string(e.what()).rfind(std::string("metadata.json: ") + c.reason, 0), 0u) << e.what();
        }
    }
    // The default limit holds a hostile file of 2,000,000 levels without touching the stack.
    EXPECT_THROW(fj::parse(nested(2000000), "deep.json"), fj::ParseError);
    // kDefaultMaxDepth itself parses, so the limit is inclusive.
    EXPECT_NO_THROW(fj::parse(nested(fj::kDefaultMaxDepth), "deep.json"));
}

TEST(JsonParse, FilesAreNamedByTheirPath) {
    namespace fj = foundation::json;
    foundation::ScopedTemporaryDirectory dir;
    const auto good = dir.path() / "tokenizer.json", bad = dir.path() / "config.json";
    std::ofstream(good) << R"({"0": "a"})";
    std::ofstream(bad) << nested(600);
    // parseFile uses the file's path as the source name; the 600-level file is expected to fail
    // with a ParseError that names it.
    EXPECT_EQ(fj::parseFile(good)["0"], "a");
    try {
        fj::parseFile(bad);
        ADD_FAILURE();
    } catch (const fj::ParseError& e) {
        EXPECT_EQ(e.source(), bad.string());
    }
    try {
        // A missing file is not a ParseError: it throws system_error, and the message must contain
        // the path.
        fj::parseFile(dir.path() / "absent.json");
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find((dir.path() / "absent.json").string()), std::string::npos) << e.what();
    }
}
