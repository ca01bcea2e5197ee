/*
 * Checks how ModelRegistry picks its base URL, builds resolve and API URLs from it, reports a URL
 * it cannot build, and reads proxy settings from the environment. Each test starts from a
 * CleanRegistry, which clears the in-process base URL override and unsets the registry and proxy
 * variables for its lifetime, so results depend only on what the test sets. The precedence shown
 * runs from setBaseURL, to REGISTRY_URL, to MODEL_REGISTRY_URL, to a built-in default. The
 * setBaseURL override outlives the scoped environment variables that were set around it.
 */
#include "Solvane/ModelRegistry.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Support/StderrCapture.hpp"

#include <gtest/gtest.h>

using namespace solvane;
using foundation::environment::ScopedOverride;

namespace {
// Per-test isolation: the base URL override is process-wide, so both the constructor and the
// destructor clear it to keep it from reaching other tests. The ScopedOverride members unset the
// six variables for the object's lifetime.
struct CleanRegistry {
    CleanRegistry() { ModelRegistry::detail::clearBaseURLOverride(); }
    ~CleanRegistry() { ModelRegistry::detail::clearBaseURLOverride(); }
    // Upper- and lower-case proxy names are all cleared because the proxy cases check that
    // HTTPS_PROXY on its own yields no settings.
    ScopedOverride a{"REGISTRY_URL", std::nullopt}, b{"MODEL_REGISTRY_URL", std::nullopt};
    ScopedOverride c{"https_proxy", std::nullopt}, d{"http_proxy", std::nullopt};
    ScopedOverride e{"HTTPS_PROXY", std::nullopt}, f{"HTTP_PROXY", std::nullopt};
};
} // namespace

TEST(ModelRegistry, BaseURLPrecedenceAndBuilders) {
    CleanRegistry clean;
    // With nothing set, the default host is used and the URL is built as
    // base/owner/repo/resolve/main/path.
    EXPECT_EQ(ModelRegistry::resolveModel("Kelvaro/r", "a/b.json"), "https://huggingface.co/Kelvaro/r/resolve/main/a/b.json");
    {
        ScopedOverride model("MODEL_REGISTRY_URL", "http://model.example");
        EXPECT_EQ(ModelRegistry::baseURL(), "http://model.example");
        // REGISTRY_URL beats MODEL_REGISTRY_URL while both are set, and its value is returned as
        // given, trailing slash included.
        ScopedOverride reg("REGISTRY_URL", "http://reg.example/");
        EXPECT_EQ(ModelRegistry::baseURL(), "http://reg.example/");
        // A trailing slash is kept: the URL gets a doubled slash.
        EXPECT_EQ(ModelRegistry::apiModels("o/r", "tree/main"), "http://reg.example//api/models/o/r/tree/main");
        ModelRegistry::setBaseURL("http://127.0.0.1:9");
        EXPECT_EQ(ModelRegistry::baseURL(), "http://127.0.0.1:9");
    }
    // The environment overrides ended with the block, but the setBaseURL value stays until
    // clearBaseURLOverride is called.
    EXPECT_EQ(ModelRegistry::baseURL(), "http://127.0.0.1:9"); // the override stays
    EXPECT_EQ(ModelRegistry::apiModels("o/r", "tree/main"), "http://127.0.0.1:9/api/models/o/r/tree/main");
    EXPECT_EQ(ModelRegistry::apiDatasets("o/d", "x"), "http://127.0.0.1:9/api/datasets/o/d/x");
    // Dataset URLs put datasets/ before the repo id, while the API builders use api/models/ or
    // api/datasets/.
    EXPECT_EQ(ModelRegistry::resolveDataset("o/d", "f.txt"), "http://127.0.0.1:9/datasets/o/d/resolve/main/f.txt");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("o/d"), "http://127.0.0.1:9/datasets/o/d/resolve/main");
    // An empty path still gets the slash after main.
    EXPECT_EQ(ModelRegistry::resolveModel("o/r", ""), "http://127.0.0.1:9/o/r/resolve/main/");
}

// A base that is not a URL is rejected only when resolveModel validates the joined text. Error
// keeps that joined text, and what() prefixes it with "Invalid URL construction: ".
TEST(ModelRegistry, InvalidURLCarriesTheText) {
    CleanRegistry clean;
    ModelRegistry::setBaseURL("not a url");
    try {
        ModelRegistry::resolveModel("o/r", "x y");
        FAIL() << "expected invalidURL";
    } catch (const ModelRegistry::Error& e) {
        EXPECT_EQ(e.text(), "not a url/o/r/resolve/main/x y");
        EXPECT_STREQ(e.what(), "Invalid URL construction: not a url/o/r/resolve/main/x y");
    }
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("o/d"), "not a url/datasets/o/d/resolve/main"); // never fails
}

// From the cases: an http or https scheme proxy with host and port fills the first slot, and
// http_proxy fills the second. A value without a port or in a broken form gives no proxy and one
// warning per bad variable, and HTTPS_PROXY alone is ignored.
TEST(ModelRegistry, ProxySettingsFromLowerCaseVariables) {
    struct Case {
        std::optional<std::string> https, http, upperHttps;
        std::optional<net::ProxySettings> expected;
        int warnings;
    };
    const std::vector<Case> cases{
        {"http://proxy.example:8080", std::nullopt, std::nullopt, net::ProxySettings{net::Proxy{"proxy.example", 8080}, std::nullopt}, 0},
        {"https://proxy.example:8080", std::nullopt, std::nullopt, net::ProxySettings{net::Proxy{"proxy.example", 8080}, std::nullopt}, 0},
        {"http://proxy.example", std::nullopt, std::nullopt, std::nullopt, 1},
        {"http://proxy.example", "http://plain.example:3128", std::nullopt, net::ProxySettings{std::nullopt, net::Proxy{"plain.example", 3128}}, 1},
        {std::nullopt, std::nullopt, "http://upper.example:8080", std::nullopt, 0},
        {"garbage", "also garbage", std::nullopt, std::nullopt, 2},
    };
    for (const auto& c : cases) {
        CleanRegistry clean;
        ScopedOverride https("https_proxy", c.https), http("http_proxy", c.http), upper("HTTPS_PROXY", c.upperHttps);
        ondrel::test::StderrCapture capture;
        // Warnings go to stderr, so the capture brackets only the call and is ended before any
        // assertion runs.
        const auto settings = ModelRegistry::configureProxySettings();
        const auto lines = capture.finish();
        EXPECT_EQ(settings, c.expected) << c.https.value_or("-") << " " << c.http.value_or("-");
        ASSERT_EQ(static_cast<int>(lines.size()), c.warnings);
        for (const auto& line : lines) EXPECT_NE(line.find("[WARN] [Solvane.ModelRegistry] Invalid HTTP"), std::string::npos) << line;
    }
}
