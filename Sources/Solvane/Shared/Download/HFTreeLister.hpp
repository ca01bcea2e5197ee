// Turns a hub repository into the flat list of its files that a download needs: fetches the JSON
// tree listing page by page ("Link" paging), descends into the folders the caller wants and keeps
// the files the caller's filter accepts. Listed paths that could leave a folder on disk ("..",
// a leading "/", backslashes, empty components) make the listing fail before anything touches disk.
// Folders are walked without recursion and within limits, so a hub whose folders or pages never end makes
// the listing fail (DownloadError::listingLimitExceeded) instead of running out of stack or time.
#pragma once

#include "Platform/Networking/Session.hpp"
#include "Solvane/Shared/Download/RemoteFile.hpp"

#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace solvane::HFTreeLister {

using PageFetch = std::function<std::pair<std::vector<std::uint8_t>, net::HTTPResponse>(const std::string& url)>;
// (path, isFolder) -> keep the file / descend into the folder.
using Include = std::function<bool(const std::string& path, bool isFolder)>;

// The page fetch on a session: offline check, hub request, GET.
PageFetch fetch(const net::Session& session, std::stop_token stop = {});

struct Limits {
    std::size_t maxDepth = 64;            // folders below the one listed
    std::size_t maxEntries = 200000;      // listing entries of the whole repository
    std::size_t maxPagesPerFolder = 10000;
};

// A folder whose page adds no entry it has not listed already stops paging there, with a warning.
std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& startingAt,
                                 const Include& include, const PageFetch& fetch, const Limits& limits = {});

} // namespace solvane::HFTreeLister
