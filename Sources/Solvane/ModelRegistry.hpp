// Which model hub the package talks to, and the builders of every hub URL. The base URL is, in
// order: the value written to setBaseURL, $REGISTRY_URL, $MODEL_REGISTRY_URL, the public hub.
// Write the override, if at all, before downloads start.
#pragma once

#include "Platform/Networking/ProxySettings.hpp"
#include "Solvane/Shared/SolvaneError.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace solvane::ModelRegistry {

inline constexpr std::string_view defaultBaseURL = "https://huggingface.co";

class Error : public SolvaneError {
public:
    enum class Kind { invalidURL };
    explicit Error(std::string text) : SolvaneError("Invalid URL construction: " + text), text_(std::move(text)) {}
    Kind kind() const { return Kind::invalidURL; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

std::string baseURL();
void setBaseURL(std::string url); // stays set for the life of the process

namespace detail {
// Tests only: forgets the override so that the environment decides again.
void clearBaseURLOverride();
} // namespace detail

// Each concatenates without escaping and throws Error when the result is not a URL.
std::string apiModels(std::string_view repo, std::string_view path);      // <base>/api/models/<repo>/<path>
std::string apiDatasets(std::string_view repo, std::string_view path);    // <base>/api/datasets/<repo>/<path>
std::string resolveModel(std::string_view repo, std::string_view path);   // <base>/<repo>/resolve/main/<path>
std::string resolveDataset(std::string_view repo, std::string_view path); // <base>/datasets/<repo>/resolve/main/<path>
std::string resolveDatasetBase(std::string_view repo);                    // <base>/datasets/<repo>/resolve/main

// The hub client's proxies from the lower-case https_proxy and http_proxy variables (each must be a
// URL with a host and a port); no value when neither gives one.
std::optional<net::ProxySettings> configureProxySettings();

} // namespace solvane::ModelRegistry
