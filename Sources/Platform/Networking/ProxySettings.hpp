// Explicit proxy settings of a session: one proxy for https URLs, one for http URLs.
#pragma once

#include <optional>
#include <string>

namespace net {

struct Proxy {
    std::string host;
    int port = 0;
    bool operator==(const Proxy&) const = default;
};

struct ProxySettings {
    std::optional<Proxy> https;
    std::optional<Proxy> http;
    bool operator==(const ProxySettings&) const = default;
};

} // namespace net
