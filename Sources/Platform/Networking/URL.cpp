/*
 * Wraps libcurl's URL parser behind small helpers. Each parse or resolve builds its own CURLU
 * handle, owned by a unique_ptr so that every early return frees it. The text is set with
 * CURLU_NON_SUPPORT_SCHEME, so schemes libcurl cannot fetch are still accepted. Parts are read
 * back through part(), which copies each libcurl string and frees it. The loopback check and path
 * encoding work on the text alone.
 */
#include "Platform/Networking/URL.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace net {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Gives no value when libcurl reports an error for the part, such as a URL without a port, or
// hands back no string.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(u, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

std::string lower(std::string s) {
    // Each char goes through unsigned char first, so bytes above 0x7F never reach tolower as
    // negative values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

} // namespace

int URLComponents::effectivePort() const {
    if (port) return *port;
    // Only http and https have defaults here: "https" with no port gives 443, and "ftp" with no
    // port gives -1.
    return scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
}

std::optional<URLComponents> parseURL(std::string_view text) {
    UrlHandle u(curl_url());
    if (!u) return std::nullopt;
    const std::string s(text);
    // An embedded NUL would end the C string early, and libcurl would then parse only the part
    // before it, so such text is refused instead.
    if (s.find('\0') != std::string::npos) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    URLComponents c;
    c.scheme = lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
    c.host = lower(part(u.get(), CURLUPART_HOST).value_or(""));
    // libcurl returns IPv6 hosts in brackets; stripping them turns "[::1]" into "::1".
    if (c.host.size() >= 2 && c.host.front() == '[' && c.host.back() == ']') c.host = c.host.substr(1, c.host.size() - 2);
    if (auto p = part(u.get(), CURLUPART_PORT)) {
        try {
            c.port = std::stoi(*p);
        } catch (...) {
            return std::nullopt;
        }
    }
    // libcurl normally reports "/" for an empty path, but "/" is also the fallback if it gives
    // none.
    c.path = part(u.get(), CURLUPART_PATH).value_or("/");
    c.query = part(u.get(), CURLUPART_QUERY).value_or("");
    return c;
}

std::optional<std::string> resolveURL(std::string_view base, std::string_view reference) {
    UrlHandle u(curl_url());
    if (!u) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, std::string(base).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, std::string(reference).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return part(u.get(), CURLUPART_URL);
}

bool isLoopbackHost(std::string_view host) {
    std::string h = lower(std::string(host));
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h == "localhost" || h == "::1") return true;
    // 127.0.0.0/8 written as a dotted quad.
    if (h.rfind("127.", 0) != 0) return false;
    int parts = 0;
    std::size_t i = 0;
    while (i <= h.size()) {
        const std::size_t dot = std::min(h.find('.', i), h.size());
        const std::string_view piece(h.data() + i, dot - i);
        if (piece.empty() || piece.size() > 3 ||
            !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(std::string(piece)) > 255)
            return false;
        ++parts;
        i = dot + 1;
    }
    return parts == 4;
}

std::string percentEncodePath(std::string_view path) {
    // The unreserved and sub-delimiter characters plus ':', '@' and '/', which is the RFC 3986
    // path character set.
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const unsigned char c : path) {
        if (std::isalnum(c) || allowed.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            // Any other byte becomes '%' and two upper-case hex digits, so a space becomes %20 and
            // byte 0xC3 becomes %C3.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace net
