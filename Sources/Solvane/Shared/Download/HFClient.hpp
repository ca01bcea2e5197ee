// What every conversation with the model hub shares: the session (with the proxies of the
// environment), the offline switch, the access token, the shape of every hub request, and the
// readers of hub answers (HTML sniffer, JSON guard, Retry-After, Link paging).
#pragma once

#include "Platform/Networking/Session.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace solvane::HFClient {

// Created once, on first use, with ModelRegistry::configureProxySettings().
net::Session& session();

// Process-wide; while set, every network entry fails with DownloadError::networkDisabled.
bool offlineMode();
void setOfflineMode(bool offline);

// $HF_TOKEN, else $HUGGING_FACE_HUB_TOKEN, else $HUGGINGFACEHUB_API_TOKEN (a set empty value counts).
std::optional<std::string> huggingFaceToken();

// The hub request for a URL: GET, 1,800 s idle time-out, failing under 1 KB/s over 60 s, and "Authorization: Bearer <token>" when a
// token is present and the URL is on the configured hub's host and port, over https or to a loopback
// host. The header never follows a redirect to another origin.
net::Request makeRequest(const std::string& url);

// The first 512 bytes, trimmed and lower-cased, begin with "<!doctype html", "<html" or "<?xml".
bool looksLikeHTML(std::span<const std::uint8_t> bytes);
// Throws DownloadError::htmlErrorResponse when a listing body is an HTML (or other markup) page.
void validateJSONResponse(std::span<const std::uint8_t> body, const std::string& path);
// Seconds to wait from "Retry-After" (a number, or an HTTP date relative to `now`).
std::optional<double> retryAfter(const net::HTTPResponse& response,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The URL of the link with relation "next" in "Link".
std::optional<std::string> nextPageURL(const net::HTTPResponse& response);

} // namespace solvane::HFClient
