#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/MappedFile.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Platform/Foundation/UserFolders.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace fb = foundation::base64;

TEST(Base64, RoundTripsEveryLength) {
    std::vector<std::uint8_t> bytes;
    for (int n = 0; n < 70; ++n) {
        const auto text = fb::encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(fb::decode(text), bytes) << text;
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
}

TEST(Base64, KnownVectorsAndHostileInputs) {
    EXPECT_EQ(fb::encode(std::string_view("foobar")), "Zm9vYmFy");
    EXPECT_EQ(fb::encode(std::string_view("fo")), "Zm8=");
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
    ScopedOverride home("HOME", "/home/someone");
    {
        ScopedOverride d("XDG_DATA_HOME", std::nullopt), c("XDG_CACHE_HOME", std::nullopt);
        EXPECT_EQ(foundation::folders::applicationSupport(), "/home/someone/.local/share");
        EXPECT_EQ(foundation::folders::caches(), "/home/someone/.cache");
    }
    {
        ScopedOverride d("XDG_DATA_HOME", "/data"), c("XDG_CACHE_HOME", "relative/cache");
        EXPECT_EQ(foundation::folders::applicationSupport(), "/data");
        EXPECT_EQ(foundation::folders::caches(), "/home/someone/.cache");
    }
}

TEST(MappedFile, MapsContentsAndEmptyFiles) {
    foundation::ScopedTemporaryDirectory dir;
    const auto path = dir.path() / "data.bin";
    std::ofstream(path) << "hello";
    foundation::MappedFile mapped(path);
    ASSERT_EQ(mapped.size(), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.data()), 5), "hello");
    std::ofstream(dir.path() / "empty.bin");
    EXPECT_EQ(foundation::MappedFile(dir.path() / "empty.bin").size(), 0u);
    EXPECT_THROW(foundation::MappedFile(dir.path() / "missing.bin"), std::system_error);
}
