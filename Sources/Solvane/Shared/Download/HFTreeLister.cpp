#include "Solvane/Shared/Download/HFTreeLister.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Platform/Networking/URL.hpp"
#include "Solvane/ModelRegistry.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/HFClient.hpp"

#include <set>

namespace solvane {

bool isSafeRepositoryPath(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const std::string_view part(path.data() + start, (slash == std::string::npos ? path.size() : slash) - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

namespace HFTreeLister {
namespace {

const AppLogger& logger() {
    static const AppLogger log("HFTreeLister");
    return log;
}

} // namespace

PageFetch fetch(const net::Session& session, std::stop_token stop) {
    return [&session, stop](const std::string& url) {
        if (HFClient::offlineMode()) {
            const auto parts = net::parseURL(url);
            throw DownloadError::networkDisabled("listTree(" + (parts ? parts->path : url) + ")");
        }
        return session.data(HFClient::makeRequest(url), stop);
    };
}

std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& startingAt,
                                 const Include& include, const PageFetch& fetch) {
    const std::string treePath = startingAt.empty() ? "tree/main" : "tree/main/" + startingAt;
    std::string url = ModelRegistry::apiModels(repoRemotePath, treePath);
    std::set<std::string> requested{url};
    std::vector<RemoteFile> files;
    int pages = 1;
    auto answer = fetch(url);
    while (true) {
        const auto& [body, response] = answer;
        if (response.statusCode == 429 || response.statusCode == 503) {
            const std::string where = startingAt.empty() ? "" : " in " + startingAt;
            throw DownloadError::rateLimited(response.statusCode, "Rate limited while listing files" + where +
                                                                      " (HTTP " +
                                                                      std::to_string(response.statusCode) + ")");
        }
        HFClient::validateJSONResponse(body, startingAt);
        const auto json = foundation::json::parse(body, "listing of " + url); // throws the parser's error
        if (!json.is_array() || !std::all_of(json.begin(), json.end(), [](const auto& e) { return e.is_object(); }))
            throw DownloadError::invalidResponse();
        for (const auto& entry : json) {
            const auto path = entry.find("path");
            const auto type = entry.find("type");
            if (path == entry.end() || type == entry.end() || !path->is_string() || !type->is_string()) continue;
            const std::string p = path->get<std::string>();
            const std::string t = type->get<std::string>();
            if (t != "directory" && t != "file") continue;
            if (!isSafeRepositoryPath(p)) {
                logger().error("Refusing listed path that could leave the repository folder: " + p);
                throw DownloadError::invalidResponse();
            }
            if (t == "directory") {
                if (include(p, true)) {
                    auto sub = listTree(repoRemotePath, p, include, fetch);
                    files.insert(files.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
                }
            } else if (include(p, false)) {
                const auto size = entry.find("size");
                const bool integral = size != entry.end() && (size->is_number_integer() || size->is_number_unsigned());
                files.push_back(RemoteFile{p, integral ? size->get<std::int64_t>() : -1});
            }
        }
        const auto next = HFClient::nextPageURL(response);
        if (!next) break;
        if (!requested.insert(*next).second) {
            logger().warning("Pagination cursor for " + (startingAt.empty() ? std::string("repo root") : startingAt) +
                             " repeats " + *next + "; stopping after " + std::to_string(pages) + " page(s).");
            break;
        }
        ++pages;
        answer = fetch(*next);
    }
    return files;
}

} // namespace HFTreeLister
} // namespace solvane
