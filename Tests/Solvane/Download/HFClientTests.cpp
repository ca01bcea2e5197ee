/*
 * Tests the static helpers of HFClient without any network use. They cover which environment
 * variable supplies the hub token, and which request URLs may carry it as an Authorization header.
 * They also check how Retry-After and Link headers are parsed, and how an HTML body is told apart
 * from JSON. Environment changes go through ScopedOverride, so each is undone when its scope
 * closes.
 */
#include "HubFixture.hpp"

#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/HFClient.hpp"

using namespace solvane;
using foundation::environment::ScopedOverride;

namespace {
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
net::HTTPResponse withHeader(const std::string& name, const std::string& value) {
    net::HTTPResponse r;
    r.statusCode = 200;
    r.headers.add(name, value);
    return r;
}
// Yields nullopt when the request carries no Authorization header, so the checks below can tell
// "no header" apart from "Bearer " with an empty token.
std::optional<std::string> auth(const net::Request& r) { return r.headers.value("Authorization"); }
} // namespace

TEST(HFClient, TokenPrecedenceAndWhereItMayGo) {
    // Clears any base URL set in code, so the registry URL comes only from the environment
    // variables overridden below.
    ModelRegistry::detail::clearBaseURLOverride();
    ScopedOverride reg("REGISTRY_URL", std::nullopt), model("MODEL_REGISTRY_URL", std::nullopt);
    // HF_TOKEN is unset and both of the other variables are set, so the expected "hub-token" shows
    // that HUGGING_FACE_HUB_TOKEN comes before HUGGINGFACEHUB_API_TOKEN.
    ScopedOverride a("HF_TOKEN", std::nullopt), b("HUGGING_FACE_HUB_TOKEN", "hub-token"), c("HUGGINGFACEHUB_API_TOKEN", "api");
    EXPECT_EQ(HFClient::huggingFaceToken(), "hub-token");
    const std::string hubFile = "https://huggingface.co/Kelvaro/r/resolve/main/x";
    EXPECT_EQ(auth(HFClient::makeRequest(hubFile)), "Bearer hub-token");
    {
        ScopedOverride empty("HF_TOKEN", ""); // set but empty: it still wins
        EXPECT_EQ(auth(HFClient::makeRequest(hubFile)), "Bearer ");
    }
    // Never to another host, another port, or over plain http to a remote host.
    EXPECT_EQ(auth(HFClient::makeRequest("https://cdn.example.org/file")), std::nullopt);
    EXPECT_EQ(auth(HFClient::makeRequest("https://huggingface.co:8443/x")), std::nullopt);
    EXPECT_EQ(auth(HFClient::makeRequest("http://huggingface.co/x")), std::nullopt);
    {
        // A registry reached over plain http on a non-loopback host still gets no token, even
        // though it is the configured registry.
        ScopedOverride plain("REGISTRY_URL", "http://hub.internal.example");
        EXPECT_EQ(auth(HFClient::makeRequest("http://hub.internal.example/x")), std::nullopt);
        ScopedOverride loop("REGISTRY_URL", "http://127.0.0.1:8080");
        // Loopback over http is allowed, but only on the registry's exact port: 8080 gets the
        // token and 8081 does not.
        EXPECT_EQ(auth(HFClient::makeRequest("http://127.0.0.1:8080/x")), "Bearer hub-token");
        EXPECT_EQ(auth(HFClient::makeRequest("http://127.0.0.1:8081/x")), std::nullopt);
    }
    const auto r = HFClient::makeRequest(hubFile);
    EXPECT_EQ(r.timeoutInterval, 1800);
    // The Authorization header is the only field that makeRequest sets.
    EXPECT_EQ(r.headers.fields().size(), 1u);
}

TEST(HFClient, ReadersOfHubAnswers) {
    // A fixed instant makes the HTTP-date cases exact: in(60) formats now plus 60 seconds as an
    // RFC 1123 GMT string, which must read back as 60.0.
    const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
    const auto in = [&](int seconds) {
        const std::time_t t = 1'800'000'000 + seconds;
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return std::string(buf);
    };
    struct RetryCase {
        std::string value;
        std::optional<double> seconds;
    };
    // Negative numbers and dates in the past are clamped to 0. A leading space, a unit suffix or
    // free text gives nullopt rather than a guess.
    const std::vector<RetryCase> retries{
        {"2.5", 2.5}, {"-3", 0.0}, {"120", 120.0}, {" 5", std::nullopt}, {"5s", std::nullopt},
        {in(60), 60.0}, {in(-60), 0.0}, {"tomorrow", std::nullopt},
    };
    for (const auto& c : retries)
        EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", c.value), now), c.seconds) << c.value;
    EXPECT_EQ(HFClient::retryAfter(net::HTTPResponse{}, now), std::nullopt);

    struct LinkCase {
        std::string value;
        std::optional<std::string> next;
    };
    // rel is matched without regard to case and may hold several space-separated values. Commas
    // inside the angle brackets do not split entries. A "next" in another parameter, or a target
    // that is not a URL, yields nothing.
    const std::vector<LinkCase> links{
        {R"(<https://h/p1>; rel="prev", <https://h/p3>; REL="NEXT")", "https://h/p3"},
        {R"(<https://h/p?a=1,b=2>; rel="next")", "https://h/p?a=1,b=2"},
        {R"(<https://h/p2>; rel="next prev")", "https://h/p2"},
        {R"(<https://h/p2>; title="next")", std::nullopt},
        {R"(<not a url>; rel="next")", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& c : links) EXPECT_EQ(HFClient::nextPageURL(withHeader("Link", c.value)), c.next) << c.value;

    // Leading whitespace is skipped before the check, and the doctype is matched without regard to
    // case.
    EXPECT_TRUE(HFClient::looksLikeHTML(bytes("  \n<!DOCTYPE HTML><html>")));
    EXPECT_TRUE(HFClient::looksLikeHTML(bytes("<?xml version=\"1.0\"?>")));
    EXPECT_FALSE(HFClient::looksLikeHTML(bytes("[{\"type\":\"file\"}]")));
    EXPECT_FALSE(HFClient::looksLikeHTML(bytes(std::string(600, ' ') + "<html>"))); // beyond 512 bytes

    try {
        HFClient::validateJSONResponse(bytes("   <!DOCTYPE html><html><body>" + std::string(200, 'x')), "sub");
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::htmlErrorResponse);
        EXPECT_EQ(e.path(), "sub");
        // The snippet is 100 bytes long and starts at the doctype, so the three leading spaces are
        // not part of it.
        EXPECT_EQ(e.snippet().size(), 100u);
        EXPECT_EQ(e.snippet().rfind("<!DOCTYPE html>", 0), 0u);
    }
    // A multi-byte character cut at byte 512 is still JSON.
    std::string json = "[" + std::string(510, ' ') + "\xC3\xBC]";
    // "[" plus 510 spaces puts 0xC3 at offset 511, so a 512-byte window ends between the two bytes
    // of the character and must not cause a rejection.
    EXPECT_NO_THROW(HFClient::validateJSONResponse(bytes(json), ""));
    EXPECT_NO_THROW(HFClient::validateJSONResponse(bytes("[]"), ""));
}
