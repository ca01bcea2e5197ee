// HTTP requests and responses of the networking layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

// Header fields in arrival order; names compare without regard to letter case.
class HTTPHeaders {
public:
    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    // The first field of that name.
    std::optional<std::string> value(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
    std::string url;
    HTTPHeaders headers;
    // Seconds without any received byte after which the transfer fails with timedOut (not a total limit).
    double timeoutInterval = 60;
    // A transfer that averages under `bytesPerSecond` over `seconds` fails with timedOut, so a server that
    // trickles a byte now and then cannot hold it for the whole idle time. Applies when its window is
    // shorter than the idle time-out.
    struct LowSpeedLimit {
        long bytesPerSecond = 0;
        long seconds = 0;
    };
    std::optional<LowSpeedLimit> lowSpeedLimit;
    // Header fields sent only to the request's own origin (scheme, host, port): a redirect elsewhere
    // drops them.
    std::vector<std::string> originBoundHeaders{"Authorization"};
};

struct HTTPResponse {
    int statusCode = 0;
    std::string url; // of the answer (after redirects)
    HTTPHeaders headers;
    std::int64_t expectedContentLength = -1; // -1 when unknown
};

bool equalsIgnoringCase(std::string_view a, std::string_view b);

} // namespace net
