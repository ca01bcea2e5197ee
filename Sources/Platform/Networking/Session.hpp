// HTTP(S) GET transfers over libcurl. A transfer delivers the final response to its delegate before
// the body, then the body in chunks as it arrives, then its completion; it follows redirects (http
// and https only, at most `maxRedirects`), fails after `Request::timeoutInterval` seconds without data
// (or sooner below `Request::lowSpeedLimit`) with Error::Code::stalled, or when the connection is not made
// within the same time with timedOut,
// and ends at once when its std::stop_token is triggered. Proxies come only from the configuration:
// proxy variables of the environment are never read by libcurl itself, and loopback hosts are
// reached directly. A session may run transfers on several threads at once.
#pragma once

#include "Platform/Networking/HTTP.hpp"
#include "Platform/Networking/ProxySettings.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

namespace net {

struct SessionConfiguration {
    std::optional<ProxySettings> proxies;
    int maxRedirects = 10;
    bool operator==(const SessionConfiguration&) const = default;
};

class TransferDelegate {
public:
    virtual ~TransferDelegate() = default;
    // The final response, before any body byte. Return false to cancel the transfer.
    virtual bool didReceiveResponse(const HTTPResponse& response) = 0;
    // One chunk of the body. Return false to cancel the transfer.
    virtual bool didReceiveData(std::span<const std::uint8_t> bytes) = 0;
    // Called exactly once at the end: `response` is the final response if one arrived, `error` the
    // transport failure (net::Error; code cancelled when stopped or cancelled by the delegate).
    virtual void didComplete(const HTTPResponse* response, std::exception_ptr error) = 0;
};

class Session {
public:
    explicit Session(SessionConfiguration configuration = {});
    const SessionConfiguration& configuration() const { return configuration_; }

    // Runs one transfer to its end on the calling thread.
    void perform(const Request& request, TransferDelegate& delegate, const std::stop_token& stop = {}) const;

    // Far above any answer read into memory (a listing page, a vocabulary); files are streamed to disk.
    static constexpr std::uint64_t defaultMaxBodyBytes = 64 * 1024 * 1024;

    // The body in memory and the response; throws net::Error on transport failures, and with
    // badServerResponse for a body longer than `maxBodyBytes` (refused as soon as it is announced or
    // passes the bound, so an endless body costs no more than the bound).
    std::pair<std::vector<std::uint8_t>, HTTPResponse> data(const Request& request, const std::stop_token& stop = {},
                                                            std::uint64_t maxBodyBytes = defaultMaxBodyBytes) const;

private:
    SessionConfiguration configuration_;
};

} // namespace net
