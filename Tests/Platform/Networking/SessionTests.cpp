/*
 * Exercises net::Session against an in-process LocalHub server. Each test seeds files or queues
 * faults on the hub for a path, runs a request through Session::perform or Session::data, and then
 * checks what a Recorder delegate saw or what the hub logged. Recorder keeps the order of the
 * response, data and completion callbacks, collects the body, and turns the completion's exception
 * into an Error::Code, so outcomes compare with EXPECT_EQ. The queued faults shape the hub's
 * answers: redirects, truncation, delays and floods. The hub's request log shows which headers
 * arrived. The last test covers the URL parsing, resolution, loopback and percent-encoding helpers
 * as plain functions.
 */
#include "Platform/Networking/NetworkError.hpp"
#include "Platform/Networking/Session.hpp"
#include "Platform/Networking/URL.hpp"
#include "Support/LocalHub.hpp"

#include <gtest/gtest.h>

#include <thread>

using ondrel::test::LocalHub;

namespace {

// Every test stores its files under this one repository name. LocalHub::resolvePath combines it
// with a file name into the request path.
const std::string repo = "Owner/repo";

// All callbacks have run by the time perform returns, since the tests read these fields right
// after the call. The fields then hold the whole outcome of one transfer.
struct Recorder : net::TransferDelegate {
    // A condensed log with a "response N" entry, one "data" for each run of consecutive data
    // callbacks, and "complete", e.g. {"response 200", "data", "complete"}.
    std::vector<std::string> events;
    std::optional<net::HTTPResponse> response;
    std::string body;
    std::exception_ptr error;
    // Given the body length so far, decides after each chunk whether the transfer continues.
    // Returning false is how a test cancels from the delegate side.
    std::function<bool(std::size_t)> keepGoing = [](std::size_t) { return true; };

    // Returns true so the body still follows. Error statuses such as 404 arrive here too.
    bool didReceiveResponse(const net::HTTPResponse& r) override {
        events.push_back("response " + std::to_string(r.statusCode));
        response = r;
        return true;
    }
    bool didReceiveData(std::span<const std::uint8_t> bytes) override {
        // Collapses consecutive chunks into one entry, so the expected log does not depend on how
        // the body was split.
        if (events.back() != "data") events.push_back("data");
        body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return keepGoing(body.size());
    }
    // A null exception pointer means success, including for an HTTP error status.
    void didComplete(const net::HTTPResponse*, std::exception_ptr e) override {
        events.push_back("complete");
        error = e;
    }
    // Maps the stored failure to a comparable value: nullopt on success, the net::Error code when
    // one was thrown, and unknown for any other exception type.
    std::optional<net::Error::Code> code() const {
        if (!error) return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const net::Error& e) {
            return e.code();
        } catch (...) {
            return net::Error::Code::unknown;
        }
    }
};

// Every request carries an Authorization header, so the redirect test can see on which hop
// credentials were sent. The 60-second default time-out is lowered to 1 only where a stall is
// provoked.
net::Request get(const std::string& url, double timeout = 60) {
    net::Request r;
    r.url = url;
    r.timeoutInterval = timeout;
    r.headers.add("Authorization", "Bearer secret");
    return r;
}

} // namespace

TEST(NetworkingSession, ResponseBeforeBodyThenCompletion) {
    LocalHub hub;
    const std::string content(300000, 'x');
    hub.addFile(repo, "big.bin", content);
    const std::string url = hub.baseURL() + LocalHub::resolvePath(repo, "big.bin");
    net::Session session;
    Recorder r;
    session.perform(get(url), r);
    // Many chunks still log as one "data" entry, so this order holds however the 300000 bytes were
    // split.
    EXPECT_EQ(r.events, (std::vector<std::string>{"response 200", "data", "complete"}));
    EXPECT_EQ(r.body, content);
    EXPECT_FALSE(r.error);
    // The announced length comes from the response headers and equals the file size.
    EXPECT_EQ(r.response->expectedContentLength, 300000);
    EXPECT_TRUE(r.response->headers.value("etag"));

    // An error status is a response, not a failure; its body arrives too.
    Recorder missing;
    // No file exists at this path, so the hub answers 404 with a body of its own.
    session.perform(get(hub.baseURL() + LocalHub::resolvePath(repo, "nope")), missing);
    EXPECT_EQ(missing.events.front(), "response 404");
    EXPECT_FALSE(missing.error);
    EXPECT_NE(missing.body.find("Entry not found"), std::string::npos);
}

TEST(NetworkingSession, RedirectsKeepCredentialsOnlyOnTheirOrigin) {
    LocalHub hub;
    hub.addFile(repo, "a.bin", "payload");
    const std::string target = LocalHub::resolvePath(repo, "a.bin");
    struct Case {
        std::string location;
        bool authorizationExpected;
        std::optional<net::Error::Code> error;
    };
    // Only the same origin and a relative Location keep the header. The same port under another
    // host name reaches the same server but drops it. Non-HTTP schemes end in unsupportedURL.
    const std::vector<Case> cases{
        {hub.baseURL() + target, true, std::nullopt},                                  // same origin
        {target, true, std::nullopt},                                                  // relative
        {"http://localhost:" + std::to_string(hub.port()) + target, false, std::nullopt}, // another host name
        {"ftp://127.0.0.1/" + target, false, net::Error::Code::unsupportedURL},
        {"file:///etc/passwd", false, net::Error::Code::unsupportedURL},
    };
    net::Session session;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        // Cleared per case so requests() holds only the redirecting request and the one it led to.
        hub.clearLog();
        LocalHub::Fault redirect;
        redirect.status = 302;
        redirect.location = c.location;
        // The redirect-me path has no file; only the queued fault makes it answer.
        hub.pushFault(LocalHub::resolvePath(repo, "redirect-me"), redirect);
        Recorder r;
        session.perform(get(hub.baseURL() + LocalHub::resolvePath(repo, "redirect-me")), r);
        EXPECT_EQ(r.code(), c.error);
        if (c.error) continue;
        EXPECT_EQ(r.body, "payload");
        const auto seen = hub.requests();
        // Two requests: the original, which always carries the header, and the followed redirect.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].headers.count("authorization"), 1u);
        EXPECT_EQ(seen[1].headers.count("authorization"), c.authorizationExpected ? 1u : 0u);
    }
    // A redirect loop ends.
    LocalHub::Fault loop;
    loop.status = 302;
    loop.location = LocalHub::resolvePath(repo, "loop");
    // Twelve queued self-redirects, so the chain cannot end by running out of faults.
    for (int i = 0; i < 12; ++i) hub.pushFault(LocalHub::resolvePath(repo, "loop"), loop);
    Recorder r;
    // A fresh session built from a configuration holding 3 must end the chain with
    // httpTooManyRedirects.
    net::Session(net::SessionConfiguration{std::nullopt, 3}).perform(get(hub.baseURL() + LocalHub::resolvePath(repo, "loop")), r);
    EXPECT_EQ(r.code(), net::Error::Code::httpTooManyRedirects);
}

TEST(NetworkingSession, TransportFailures) {
    LocalHub hub;
    const std::string content(400000, 'y');
    hub.addFile(repo, "f.bin", content);
    const std::string url = hub.baseURL() + LocalHub::resolvePath(repo, "f.bin");
    net::Session session;

    // Truncated body: the connection drops after 1000 bytes.
    LocalHub::Fault cut;
    // A 1000-byte cut in 500-byte chunks sends two full chunks before the connection closes. The
    // body then holds exactly 1000 bytes.
    cut.truncateAfter = 1000;
    cut.chunkSize = 500;
    hub.pushFault(LocalHub::resolvePath(repo, "f.bin"), cut);
    Recorder truncated;
    session.perform(get(url), truncated);
    EXPECT_EQ(truncated.code(), net::Error::Code::networkConnectionLost);
    EXPECT_EQ(truncated.body.size(), 1000u);

    // Idle time-out: no byte for longer than the request's time-out from a server that took the connection is
    // a stall, not a lost connection.
    LocalHub::Fault slow;
    // Chunks arrive 2500 ms apart against the 1-second time-out passed below. The gap overruns it
    // by 1.5 s, so the transfer reports stalled.
    slow.chunkDelay = std::chrono::milliseconds(2500);
    hub.pushFault(LocalHub::resolvePath(repo, "f.bin"), slow);
    Recorder idle;
    session.perform(get(url, 1), idle);
    EXPECT_EQ(idle.code(), net::Error::Code::stalled);

    // Nothing listening.
    int closedPort = 0;
    {
        // The hub is destroyed at the end of this scope, so its port is known but nothing listens
        // on it.
        LocalHub gone;
        closedPort = gone.port();
    }
    Recorder refused;
    session.perform(get("http://127.0.0.1:" + std::to_string(closedPort) + "/x"), refused);
    EXPECT_EQ(refused.code(), net::Error::Code::cannotConnectToHost);
    // Without a connection there is no response or data callback, only completion.
    EXPECT_EQ(refused.events, std::vector<std::string>{"complete"});

    // The delegate cancels.
    Recorder stopper;
    // Returning false from the first data callback aborts the transfer, which reports cancelled.
    stopper.keepGoing = [](std::size_t) { return false; };
    session.perform(get(url), stopper);
    EXPECT_EQ(stopper.code(), net::Error::Code::cancelled);
}

// A body read into memory ends at its bound: at once when its length is announced, else where it passes it.
TEST(NetworkingSession, ABodyInMemoryEndsAtItsBound) {
    LocalHub hub;
    hub.addFile(repo, "f.bin", "1234");
    const std::string path = LocalHub::resolvePath(repo, "f.bin");
    net::Session session;
    // A 4-byte file read with a bound of 4 succeeds: a body equal to its bound is allowed.
    EXPECT_EQ(session.data(get(hub.baseURL() + path), {}, 4).first.size(), 4u); // a body of the bound itself
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "3 GB with Content-Length" : "3 GB without a length");
        LocalHub::Fault flood;
        // 3ULL << 30 is 3221225472 bytes. floodLength chooses whether a Content-Length announces
        // it.
        flood.flood = 3ULL << 30;
        flood.floodLength = announced;
        hub.pushFault(path, flood);
        hub.clearLog();
        try {
            // A bound of 1 << 20 = 1048576 bytes, which the error message prints as 1.0 MB.
            session.data(get(hub.baseURL() + path), {}, 1 << 20);
            ADD_FAILURE() << "read";
        } catch (const net::Error& e) {
            EXPECT_EQ(e.code(), net::Error::Code::badServerResponse);
            EXPECT_STREQ(e.what(), "the server sent more than the 1.0 MB such an answer may hold");
        }
        // What the hub wrote before the client hung up is bounded by the sockets' buffers (a few MB on loopback),
        // not by what the client took: far below the 3 GB either way.
        EXPECT_LT(hub.bytesServed(path), 64u << 20);
    }
}

TEST(NetworkingSession, StopTokenEndsASlowTransferAtOnce) {
    LocalHub hub;
    // At 1024 bytes per chunk every 200 ms, the 1 MiB file would take about 1024 × 0.2 = 205 s.
    // The 3-second check below therefore shows that the stop ended the transfer early.
    hub.addFile(repo, "slow.bin", std::string(1 << 20, 'z'));
    LocalHub::Fault slow;
    slow.chunkDelay = std::chrono::milliseconds(200);
    slow.chunkSize = 1024;
    hub.pushFault(LocalHub::resolvePath(repo, "slow.bin"), slow);
    std::stop_source source;
    Recorder r;
    r.keepGoing = [&](std::size_t n) {
        // The body reaches 2048 bytes after the second chunk, about 400 ms in. The callback still
        // returns true, so only the stop token can cancel.
        if (n >= 2048) source.request_stop(); // from inside, like a user pressing cancel mid-way
        return true;
    };
    const auto start = std::chrono::steady_clock::now();
    net::Session().perform(get(hub.baseURL() + LocalHub::resolvePath(repo, "slow.bin")), r, source.get_token());
    EXPECT_EQ(r.code(), net::Error::Code::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    // A stop from another thread while the transfer waits for data.
    hub.pushFault(LocalHub::resolvePath(repo, "slow.bin"), slow);
    std::stop_source other;
    // Declared after other, the jthread is destroyed first and joins, so the stopper thread
    // finishes before its stop_source goes away.
    std::jthread stopLater([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.request_stop();
    });
    Recorder waiting;
    net::Session().perform(get(hub.baseURL() + LocalHub::resolvePath(repo, "slow.bin")), waiting, other.get_token());
    EXPECT_EQ(waiting.code(), net::Error::Code::cancelled);
}

TEST(NetworkingSession, ConfiguredProxyCarriesRequestsForOtherHosts) {
    // The loopback hub stands in as the proxy: a request for a host that does not exist reaches it,
    // so the proxy from the configuration was used (the proxy resolves names, the client does not).
    LocalHub proxy;
    net::SessionConfiguration config;
    // The hub's loopback address and port become the configured proxy; the first member of
    // ProxySettings stays empty.
    config.proxies = net::ProxySettings{std::nullopt, net::Proxy{"127.0.0.1", proxy.port()}};
    Recorder r;
    net::Session(config).perform(get("http://hub.example.invalid/Owner/repo/resolve/main/x"), r);
    EXPECT_FALSE(r.error);
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->statusCode, 404); // the proxy's own answer to an absolute request target
}

// Scheme and host are lowercased, path and query split apart, and an http URL without a port
// reports 80 as its effective port.
TEST(NetworkingURL, ParsingAndHelpers) {
    const auto u = net::parseURL("HTTPS://Hub.Example:8443/a/b?c=d");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->host, "hub.example");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->path, "/a/b");
    EXPECT_EQ(u->query, "c=d");
    EXPECT_EQ(net::parseURL("http://h/x")->effectivePort(), 80);
    // Each string fails differently: no scheme, empty, no host, only a path, or an unescaped
    // space.
    for (const char* bad : {"not a url", "", "http://", "/relative/path", "http://h/a b"})
        EXPECT_FALSE(net::isValidURL(bad)) << bad;
    // An absolute reference replaces the whole path, while a relative one replaces only the last
    // segment. Scheme, host and port are kept either way.
    EXPECT_EQ(net::resolveURL("http://h:1/a/b", "/c"), "http://h:1/c");
    EXPECT_EQ(net::resolveURL("http://h:1/a/b", "c"), "http://h:1/a/c");
    // Any 127.x.y.z address counts, as does ::1 with or without brackets. Suffixed look-alikes,
    // other ranges and a three-part address do not.
    for (const char* host : {"localhost", "127.0.0.1", "127.1.2.3", "::1", "[::1]"}) EXPECT_TRUE(net::isLoopbackHost(host)) << host;
    for (const char* host : {"127.0.0.1.example", "10.0.0.1", "128.0.0.1", "localhost.evil", "127.0.0"})
        EXPECT_FALSE(net::isLoopbackHost(host)) << host;
    // Space, '#', '%' and '?' are escaped while '/' stays. The non-ASCII letter is written as its
    // two UTF-8 bytes.
    EXPECT_EQ(net::percentEncodePath("a b/c#d%e?f/ü"), "a%20b/c%23d%25e%3Ff/%C3%BC");
}
