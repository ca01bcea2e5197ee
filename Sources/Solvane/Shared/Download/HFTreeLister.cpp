/*
 * Lists a hub repository's files by walking its tree listing depth first, with an explicit stack
 * of folders instead of recursion. listTree builds a Walk that holds the caller's repository,
 * filter, page fetch and limits by reference for that one call. Each folder's first page is
 * requested as soon as the folder is opened. Its entries are then walked in order, and its next
 * page is loaded only once the current one is used up. Depth, total entries and pages per folder
 * are checked during the walk and end it with listingLimitExceeded; paging also stops, with a
 * warning, on a repeated cursor or a page that adds nothing new.
 */
#include "Solvane/Shared/Download/HFTreeLister.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Platform/Networking/URL.hpp"
#include "Solvane/ModelRegistry.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/HFClient.hpp"

#include <optional>
#include <set>

namespace solvane {

// Accepts only relative, slash-separated paths in which every component is non-empty and is
// neither "." nor "..". For example, "a/b/c.bin" passes, while "/a", "a//b", "a/" (empty last
// component), "a/./b", "a/../b", "a\b" and any path holding a NUL fail.
bool isSafeRepositoryPath(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        // Each pass takes the text from start up to the next slash, or to the end for the last
        // component; start then moves past that slash.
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

// The returned function holds the session by reference, so the session must outlive every call to
// it. The offline switch is checked for each page rather than once, and the error names only the
// URL's path when the URL parses.
PageFetch fetch(const net::Session& session, std::stop_token stop) {
    return [&session, stop](const std::string& url) {
        if (HFClient::offlineMode()) {
            const auto parts = net::parseURL(url);
            throw DownloadError::networkDisabled("listTree(" + (parts ? parts->path : url) + ")");
        }
        return session.data(HFClient::makeRequest(url), stop);
    };
}

namespace {

// One folder being listed: its current page, the entries of it still to walk and what its paging has seen.
struct Folder {
    // Repository path of the folder; empty means the repository root.
    std::string startingAt;
    std::size_t depth = 0;
    // Holds the first page's URL too, so a next link that points back to any earlier page of this
    // folder is caught.
    std::set<std::string> requested; // page URLs
    std::set<std::string> listed;    // entry paths, to tell a page that adds nothing
    std::size_t pages = 0;
    // The current page with already listed entries dropped; nextEntry indexes the next entry to
    // walk.
    nlohmann::json page;
    std::size_t nextEntry = 0;
    std::optional<std::string> nextPage;
    // Set by load when every entry of the page had a path this folder had listed before, or when
    // the page was empty.
    bool addedNothing = false;
};

std::string folderName(const Folder& folder) {
    return folder.startingAt.empty() ? std::string("repo root") : folder.startingAt;
}

// Keeps entries_ and files_ across all folders and holds its arguments by reference, so one Walk
// serves exactly one run.
class Walk {
public:
    Walk(const std::string& repo, const Include& include, const PageFetch& fetch, const Limits& limits)
        : repo_(repo), include_(include), fetch_(fetch), limits_(limits) {}

    // The top of the stack is the folder being walked. It either walks its next entry, pushing any
    // wanted sub-folder so that the sub-folder's whole listing comes before the rest of its
    // parent, or turns its page; it is popped once its paging ends. The reference is taken again
    // on each pass because push_back can move the stack's folders.
    std::vector<RemoteFile> run(const std::string& startingAt) {
        Folder root;
        root.startingAt = startingAt;
        open(root);
        std::vector<Folder> stack;
        stack.push_back(std::move(root));
        while (!stack.empty()) {
            Folder& folder = stack.back();
            if (folder.nextEntry < folder.page.size()) {
                // walkEntry has already requested the sub-folder's first page before it is pushed.
                if (auto sub = walkEntry(folder, folder.page[folder.nextEntry++])) stack.push_back(std::move(*sub));
            } else if (!turnPage(folder)) {
                stack.pop_back();
            }
        }
        return std::move(files_);
    }

private:
    [[noreturn]] void refuse(const std::string& limit) const {
        logger().info("Listing of " + repo_ + " refused: " + limit); // the caller reports the error
        throw DownloadError::listingLimitExceeded(repo_, limit);
    }

    // Requests the folder's first page.
    void open(Folder& folder) {
        // Example: starting at "Enc.mlmodelc" gives the tree path "tree/main/Enc.mlmodelc" handed
        // to apiModels.
        const std::string treePath = folder.startingAt.empty() ? "tree/main" : "tree/main/" + folder.startingAt;
        const std::string url = ModelRegistry::apiModels(repo_, treePath);
        folder.requested.insert(url);
        load(folder, url);
    }

    void load(Folder& folder, const std::string& url) {
        // Checked before counting and fetching. With maxPagesPerFolder 10000, pages 1 to 10000
        // load, and asking for the 10001st refuses.
        if (folder.pages >= limits_.maxPagesPerFolder)
            refuse("more than " + std::to_string(limits_.maxPagesPerFolder) + " pages in " + folderName(folder));
        ++folder.pages;
        const auto [body, response] = fetch_(url);
        // Rate limits end the listing at once, before any body check, carrying the status code for
        // the caller.
        if (response.statusCode == 429 || response.statusCode == 503) {
            const std::string where = folder.startingAt.empty() ? "" : " in " + folder.startingAt;
            throw DownloadError::rateLimited(response.statusCode, "Rate limited while listing files" + where +
                                                                      " (HTTP " +
                                                                      std::to_string(response.statusCode) + ")");
        }
        if (response.statusCode == 404) throw DownloadError::repositoryNotFound(repo_, folder.startingAt);
        // The markup check comes before parsing, so a hub error page gives htmlErrorResponse
        // rather than a parser error.
        HFClient::validateJSONResponse(body, folder.startingAt);
        auto json = foundation::json::parse(body, "listing of " + url); // throws the parser's error
        if (!json.is_array() || !std::all_of(json.begin(), json.end(), [](const auto& e) { return e.is_object(); }))
            throw DownloadError::invalidResponse();
        // Counts the raw entries of every page, duplicates included, across the whole repository
        // rather than per folder.
        entries_ += json.size();
        if (entries_ > limits_.maxEntries)
            refuse("more than " + std::to_string(limits_.maxEntries) + " entries");
        // Entries this folder has listed before are dropped: a repository holds each path once.
        folder.addedNothing = true;
        nlohmann::json fresh = nlohmann::json::array();
        for (auto& entry : json) {
            const auto path = entry.find("path");
            if (path != entry.end() && path->is_string() && !folder.listed.insert(path->get<std::string>()).second)
                continue;
            folder.addedNothing = false;
            fresh.push_back(std::move(entry));
        }
        folder.page = std::move(fresh);
        folder.nextEntry = 0;
        folder.nextPage = HFClient::nextPageURL(response);
    }

    // Loads the folder's next page; false when its listing is complete.
    bool turnPage(Folder& folder) {
        // A missing next link is normal completion and logs nothing. Only a next link that follows
        // an unproductive page, or a repeated cursor, stops paging with a warning.
        if (!folder.nextPage) return false;
        const std::string next = *folder.nextPage;
        if (folder.addedNothing) {
            logger().warning("Page " + std::to_string(folder.pages) + " of " + folderName(folder) +
                             " lists nothing new; stopping there.");
            return false;
        }
        if (!folder.requested.insert(next).second) {
            logger().warning("Pagination cursor for " + folderName(folder) + " repeats " + next + "; stopping after " +
                             std::to_string(folder.pages) + " page(s).");
            return false;
        }
        load(folder, next);
        return true;
    }

    // Keeps a wanted file; gives the opened sub-folder when the entry is a wanted folder.
    std::optional<Folder> walkEntry(const Folder& folder, const nlohmann::json& entry) {
        // Entries lacking a string path or type, or of a type other than directory or file, are
        // skipped silently.
        const auto path = entry.find("path");
        const auto type = entry.find("type");
        if (path == entry.end() || type == entry.end() || !path->is_string() || !type->is_string()) return std::nullopt;
        const std::string p = path->get<std::string>();
        const std::string t = type->get<std::string>();
        if (t != "directory" && t != "file") return std::nullopt;
        // The safety check runs before the caller's filter. An unsafe path therefore fails the
        // whole listing even where the caller would not want that entry.
        if (!isSafeRepositoryPath(p)) {
            logger().error("Refusing listed path that could leave the repository folder: " + p);
            throw DownloadError::invalidResponse();
        }
        if (t == "directory") {
            if (!include_(p, true)) return std::nullopt;
            // The listed folder has depth 0. With maxDepth 64, a folder 64 levels below it opens,
            // and one at 65 refuses.
            if (folder.depth + 1 > limits_.maxDepth)
                refuse("folders nested deeper than " + std::to_string(limits_.maxDepth) + " levels");
            Folder sub;
            sub.startingAt = p;
            sub.depth = folder.depth + 1;
            open(sub);
            return sub;
        }
        if (include_(p, false)) {
            const auto size = entry.find("size");
            // A missing size, or one that is not an integer (such as a float), is stored as -1.
            const bool integral = size != entry.end() && (size->is_number_integer() || size->is_number_unsigned());
            files_.push_back(RemoteFile{p, integral ? size->get<std::int64_t>() : -1});
        }
        return std::nullopt;
    }

    // References to listTree's arguments, valid only while listTree runs.
    const std::string& repo_;
    const Include& include_;
    const PageFetch& fetch_;
    const Limits& limits_;
    std::size_t entries_ = 0;
    std::vector<RemoteFile> files_;
};

} // namespace

std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& startingAt,
                                 const Include& include, const PageFetch& fetch, const Limits& limits) {
    return Walk(repoRemotePath, include, fetch, limits).run(startingAt);
}

} // namespace HFTreeLister
} // namespace solvane
