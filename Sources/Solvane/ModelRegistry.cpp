/*
 * Builds the URLs of the model hub from a base that is picked on each call: the in-process
 * override, then two environment variables, then the default. The override is shared state, and
 * one mutex guards every read and write of it. Every builder except resolveDatasetBase joins its
 * parts without escaping and checks the result through checked(), which throws Error. Proxy
 * settings are read separately from the environment. Each proxy URL that has no host or port is
 * logged and dropped.
 */
#include "Solvane/ModelRegistry.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Networking/URL.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <mutex>

namespace solvane::ModelRegistry {
namespace {

// Guards baseOverride in baseURL, setBaseURL and clearBaseURLOverride.
std::mutex overrideMutex;
std::optional<std::string> baseOverride;

// The logger is a function-local static, so it is built once, on the first call.
const AppLogger& logger() {
    static const AppLogger log("ModelRegistry");
    return log;
}

// Takes the text by value so that it can be moved into the Error on failure, or returned unchanged
// when valid.
std::string checked(std::string text) {
    if (!net::isValidURL(text)) throw Error(std::move(text));
    return text;
}

std::optional<net::Proxy> parseProxy(const std::string& value, std::string_view type) {
    const auto url = net::parseURL(value);
    if (!url || url->host.empty() || !url->port) {
        logger().warning("Invalid " + std::string(type) + " proxy URL: " + value);
        return std::nullopt;
    }
    logger().info("Configured " + std::string(type) + " proxy: " + url->host + ":" + std::to_string(*url->port));
    return net::Proxy{url->host, *url->port};
}

} // namespace

// The lock covers only the override check, so the environment is read unlocked. Each call reads
// the variables again, and REGISTRY_URL wins over MODEL_REGISTRY_URL. Environment values are not
// validated here; the builders that use checked() validate them.
std::string baseURL() {
    {
        std::lock_guard lock(overrideMutex);
        if (baseOverride) return *baseOverride;
    }
    if (auto v = foundation::environment::get("REGISTRY_URL")) return *v;
    if (auto v = foundation::environment::get("MODEL_REGISTRY_URL")) return *v;
    return std::string(defaultBaseURL);
}

void setBaseURL(std::string url) {
    std::lock_guard lock(overrideMutex);
    baseOverride = std::move(url);
}

void detail::clearBaseURLOverride() {
    std::lock_guard lock(overrideMutex);
    baseOverride.reset();
}

std::string apiModels(std::string_view repo, std::string_view path) {
    return checked(baseURL() + "/api/models/" + std::string(repo) + "/" + std::string(path));
}

std::string apiDatasets(std::string_view repo, std::string_view path) {
    return checked(baseURL() + "/api/datasets/" + std::string(repo) + "/" + std::string(path));
}

std::string resolveModel(std::string_view repo, std::string_view path) {
    return checked(baseURL() + "/" + std::string(repo) + "/resolve/main/" + std::string(path));
}

std::string resolveDataset(std::string_view repo, std::string_view path) {
    return checked(baseURL() + "/datasets/" + std::string(repo) + "/resolve/main/" + std::string(path));
}

// Not passed through checked(), so this builder never throws Error for a malformed base.
std::string resolveDatasetBase(std::string_view repo) {
    return baseURL() + "/datasets/" + std::string(repo) + "/resolve/main";
}

std::optional<net::ProxySettings> configureProxySettings() {
    net::ProxySettings settings;
    // Each variable is parsed on its own, so an invalid https_proxy still leaves a valid
    // http_proxy in use.
    if (auto v = foundation::environment::get("https_proxy")) settings.https = parseProxy(*v, "HTTPS");
    if (auto v = foundation::environment::get("http_proxy")) settings.http = parseProxy(*v, "HTTP");
    // Both unset and both invalid give no value, not empty settings.
    if (!settings.https && !settings.http) return std::nullopt;
    return settings;
}

} // namespace solvane::ModelRegistry
