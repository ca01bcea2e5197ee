// Web URL parsing and helpers, over libcurl's URL parser (RFC 3986, no spaces, scheme required).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace net {

struct URLComponents {
    std::string scheme; // lower case
    std::string host;   // lower case; IPv6 addresses without brackets
    std::optional<int> port; // only when the URL names one
    std::string path;   // as written (still percent-encoded), "/" when empty
    std::string query;  // without "?"; empty when none

    // The port that a connection uses: the explicit one, else the scheme's default.
    int effectivePort() const;
};

// Parses an absolute URL; no value when it is not one.
std::optional<URLComponents> parseURL(std::string_view text);

// True for a well-formed absolute URL.
inline bool isValidURL(std::string_view text) { return parseURL(text).has_value(); }

// Resolves `reference` (absolute or relative, like a Location header) against `base`.
std::optional<std::string> resolveURL(std::string_view base, std::string_view reference);

// localhost, 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

// Percent-encodes every byte that may not stand in a URL path ("/" is kept).
std::string percentEncodePath(std::string_view path);

} // namespace net
