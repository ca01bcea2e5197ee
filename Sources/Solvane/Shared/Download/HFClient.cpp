/*
 * Builds and judges hub HTTP traffic. Requests get a timeout, a low-speed limit and, for the hub's
 * own origin, a bearer token from the environment. Bodies are tested for HTML where a file or JSON
 * was expected, and the Retry-After and Link headers are parsed. Offline mode is a process-wide
 * atomic flag, and one shared session, configured once with the registry's proxy settings, serves
 * every caller that brings no configuration of its own.
 */
#include "Solvane/Shared/Download/HFClient.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Networking/URL.hpp"
#include "Solvane/ModelRegistry.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace solvane::HFClient {
namespace {

// Atomic so that one thread may set it while transfers on other threads read it.
std::atomic<bool> offline{false};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Strips ASCII whitespace from both ends of the view without copying; the result points into the
// same characters.
std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Checks only the lead-byte patterns and that each continuation byte is 10xxxxxx; a sequence cut
// off at the end fails, such as a 2-byte lead as the last byte.
bool isValidUTF8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        if (c < 0x80) extra = 0;
        else if ((c >> 5) == 0x6) extra = 1;
        else if ((c >> 4) == 0xE) extra = 2;
        else if ((c >> 3) == 0x1E) extra = 3;
        else return false;
        if (i + extra >= s.size() && extra > 0) return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

// Decoding with invalid sequences replaced keeps every ASCII byte where it was, which is all the
// prefix test looks at.
std::string lossyLowerTrimmedPrefix(std::span<const std::uint8_t> bytes) {
    // Only the first 512 bytes count; every byte from 0x80 up becomes 0x7F, which is neither
    // whitespace nor part of any tested prefix, so every ASCII byte keeps its position.
    const std::size_t n = std::min<std::size_t>(bytes.size(), 512);
    std::string text(reinterpret_cast<const char*>(bytes.data()), n);
    for (auto& c : text)
        if (static_cast<unsigned char>(c) >= 0x80) c = '\x7f';
    return lower(std::string(trim(text)));
}

// Same origin as the registry's base URL: scheme, host and effective port must all match, and an
// unparsable base URL matches nothing.
bool sameHub(const net::URLComponents& url) {
    const auto hub = net::parseURL(ModelRegistry::baseURL());
    if (!hub) return false;
    return url.scheme == hub->scheme && url.host == hub->host && url.effectivePort() == hub->effectivePort();
}

} // namespace

net::Session& session() {
    // Built on first call as a function-local static, with the registry's proxy settings.
    static net::Session shared(net::SessionConfiguration{ModelRegistry::configureProxySettings()});
    return shared;
}

bool offlineMode() { return offline.load(); }
void setOfflineMode(bool value) { offline.store(value); }

std::optional<std::string> huggingFaceToken() {
    // The first of these environment variables that is set wins, checked in this order.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
        if (auto v = foundation::environment::get(name)) return v;
    return std::nullopt;
}

net::Request makeRequest(const std::string& url) {
    net::Request request;
    request.url = url;
    request.timeoutInterval = 1800;
    // A server that trickles bytes fails the attempt and leaves the retry policy to decide.
    request.lowSpeedLimit = net::Request::LowSpeedLimit{1024, 60};
    if (auto token = huggingFaceToken()) {
        const auto parts = net::parseURL(url);
        // The token goes only to the hub's own origin, and a plain-http URL gets it only when its
        // host is a loopback host.
        if (parts && sameHub(*parts) && (parts->scheme == "https" || net::isLoopbackHost(parts->host)))
            request.headers.add("Authorization", "Bearer " + *token);
    }
    return request;
}

bool looksLikeHTML(std::span<const std::uint8_t> bytes) {
    const std::string text = lossyLowerTrimmedPrefix(bytes);
    // The text is already lowered and trimmed, so case and leading whitespace do not matter; an
    // XML prologue counts as HTML too.
    for (std::string_view prefix : {"<!doctype html", "<html", "<?xml"})
        if (text.rfind(prefix, 0) == 0) return true;
    return false;
}

void validateJSONResponse(std::span<const std::uint8_t> body, const std::string& path) {
    const std::size_t n = std::min<std::size_t>(body.size(), 512);
    const std::string_view head(reinterpret_cast<const char*>(body.data()), n);
    // The first 512 bytes may end inside a multi-byte character and then fail this test, which
    // falls through to the plain HTML check and reports no excerpt.
    if (isValidUTF8(head)) {
        const std::string_view trimmed = trim(head);
        // For valid text any leading '<' counts, not only the known prefixes; the message carries
        // the first 100 characters, counted by skipping continuation bytes.
        if ((!trimmed.empty() && trimmed.front() == '<') || looksLikeHTML(body)) {
            // The first 100 characters (not bytes) of the trimmed text.
            std::size_t end = 0;
            for (int chars = 0; end < trimmed.size() && chars < 100; ++chars) {
                ++end;
                while (end < trimmed.size() && (static_cast<unsigned char>(trimmed[end]) & 0xC0) == 0x80) ++end;
            }
            throw DownloadError::htmlErrorResponse(path, std::string(trimmed.substr(0, end)));
        }
        return;
    }
    if (looksLikeHTML(body)) throw DownloadError::htmlErrorResponse(path, "");
}

std::optional<double> retryAfter(const net::HTTPResponse& response, std::chrono::system_clock::time_point now) {
    const auto value = response.headers.value("Retry-After");
    if (!value) return std::nullopt;
    const std::string& v = *value;
    // A value with no leading whitespace is first read as seconds, and strtod must consume all of
    // it; "120" gives 120, and a negative number is clamped to 0.
    if (!v.empty() && !std::isspace(static_cast<unsigned char>(v.front()))) {
        char* end = nullptr;
        const double number = std::strtod(v.c_str(), &end);
        if (end == v.c_str() + v.size()) return std::max(0.0, number);
    }
    // "EEE, dd MMM yyyy HH:mm:ss zzz" in GMT.
    std::tm tm{};
    // Otherwise the value must be an HTTP date whose zone is GMT, UTC or UT; timegm reads the
    // fields as UTC, so a date 30 seconds after `now` gives 30 and a past date gives 0.
    const char* rest = ::strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S ", &tm);
    if (rest == nullptr) return std::nullopt;
    const std::string zone(rest);
    if (zone != "GMT" && zone != "UTC" && zone != "UT") return std::nullopt;
    const std::time_t when = ::timegm(&tm);
    const double seconds =
        std::chrono::duration<double>(std::chrono::system_clock::from_time_t(when) - now).count();
    return std::max(0.0, seconds);
}

std::optional<std::string> nextPageURL(const net::HTTPResponse& response) {
    const auto header = response.headers.value("Link");
    if (!header) return std::nullopt;
    // Walks the comma-separated links; the URL between < and > keeps its case, while the
    // parameters after it are lowered before rel is read.
    std::string_view rest = *header;
    while (!rest.empty()) {
        const auto open = rest.find('<');
        if (open == std::string_view::npos) return std::nullopt;
        const auto close = rest.find('>', open);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string candidate(rest.substr(open + 1, close - open - 1));
        std::string_view after = rest.substr(close + 1);
        const auto comma = after.find(',');
        const std::string params = lower(std::string(after.substr(0, comma)));
        const auto rel = params.find("rel=");
        if (rel != std::string::npos) {
            std::string_view value(params);
            value = value.substr(rel + 4);
            value = value.substr(0, value.find(';'));
            value = trim(value);
            while (!value.empty() && value.front() == '"') value.remove_prefix(1);
            while (!value.empty() && value.back() == '"') value.remove_suffix(1);
            // The rel value, trimmed and unquoted, may hold several space-separated names, so
            // rel="prev next" matches on its second name.
            std::size_t i = 0;
            while (i < value.size()) {
                const auto space = std::min(value.find(' ', i), value.size());
                if (value.substr(i, space - i) == "next") {
                    // A next link that is not a valid URL ends the search with no page, rather
                    // than moving on to the following link.
                    if (!net::isValidURL(candidate)) return std::nullopt;
                    return candidate;
                }
                i = space + 1;
            }
        }
        // No comma after this link means it was the last one; otherwise the loop goes on with the
        // text after the comma.
        if (comma == std::string_view::npos) return std::nullopt;
        rest = after.substr(comma + 1);
    }
    return std::nullopt;
}

} // namespace solvane::HFClient
