// Errors of the networking layer: transport failures with a URL-loading code, and the error object
// that stands for an HTTP status (domain "HTTP", the status as code).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace net {

class Error : public std::runtime_error {
public:
    // The URL-loading codes the package tells apart; the numbers are those of the platform it was
    // designed on, so that logs read the same.
    enum class Code : int {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        httpTooManyRedirects = -1007,
        resourceUnavailable = -1008,
        notConnectedToInternet = -1009,
        badServerResponse = -1011,
        secureConnectionFailed = -1200,
        serverCertificateUntrusted = -1202,
        // Our own, not a platform code: the server was reached and then sent too little (below the request's
        // low-speed limit, or nothing for its idle time). Not a lost connection: trying again waits as long.
        stalled = -2001,
    };

    Error(Code code, const std::string& description, std::exception_ptr underlying = nullptr)
        : std::runtime_error(description), code_(code), underlying_(std::move(underlying)) {}

    Code code() const { return code_; }
    // The error this one was caused by, if any (may form a chain).
    const std::exception_ptr& underlying() const { return underlying_; }
    void setUnderlying(std::exception_ptr underlying) { underlying_ = std::move(underlying); }

private:
    Code code_;
    std::exception_ptr underlying_;
};

// An HTTP status seen as an error object: domain "HTTP", code = the status.
class HTTPStatusError : public std::runtime_error {
public:
    explicit HTTPStatusError(int statusCode)
        : std::runtime_error("The operation couldn\u2019t be completed. (HTTP error " + std::to_string(statusCode) +
                             ".)"),
          statusCode_(statusCode) {}
    static constexpr const char* domain = "HTTP";
    int statusCode() const { return statusCode_; }

private:
    int statusCode_;
};

} // namespace net
