// What loads and downloads through the catalogue may do to the models folder they are given. The package's own
// models folder may be filled from the hub and repaired; a folder the user named is read only (never created,
// written, repaired or fetched into); with the user's explicit request to download, missing files are fetched
// into it and a damaged model is repaired. A repair, in either folder, replaces only the files the catalogue
// lists for the damaged model, all downloaded beside their targets first and then renamed over them, and
// touches nothing else there; nothing is ever deleted to make room.
#pragma once

#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace solvane::ModelHub {

struct FolderAccess {
    bool mayFetch = true;  // missing files may be downloaded (creating the folder)
    bool mayRepair = true; // a damaged model may be fetched again

    static constexpr FolderAccess packageFolder() { return {true, true}; }
    static constexpr FolderAccess readOnly() { return {false, false}; }
    // A folder the user named and asked to download into: filled and repaired as the package's folder is.
    static constexpr FolderAccess namedForDownload() { return {true, true}; }
    // Whether anything may be written into the folder at all.
    bool mayWrite() const { return mayFetch || mayRepair; }
    bool operator==(const FolderAccess&) const = default;
};

// The access for a folder: that of the innermost folder set with ScopedFolderAccess which holds it (or is
// it), compared lexically on absolute paths; the package's folder rules when none does.
FolderAccess folderAccess(const std::filesystem::path& folder);

// Sets the access for a folder and everything in it while it lives (process-wide, from any thread).
class ScopedFolderAccess {
  public:
    ScopedFolderAccess(const std::filesystem::path& folder, FolderAccess access);
    ~ScopedFolderAccess();
    ScopedFolderAccess(const ScopedFolderAccess&) = delete;
    ScopedFolderAccess& operator=(const ScopedFolderAccess&) = delete;

  private:
    std::filesystem::path folder_;
};

// When the folder's access forbids fetching: throws FileError (fileNoSuchFile, "<folder>/<name>: missing") for
// the first of `names` absent from `folder`, else ("<folder>: cannot be fetched: the folder is read only"). The
// check every download makes before it reaches for the hub.
void requireFetchAllowed(const std::filesystem::path& folder, const std::vector<std::string>& names);

// Fetches anew, into <to>/<folderName(repo)>, every file the catalogue lists for `models` (model folders or plain
// files of the repository), replacing the copies there; missing required files are fetched as by `download`.
void repairModels(Repo repo, const std::filesystem::path& to, const std::optional<std::string>& variant,
                  const ModelNames::NameSet& models, const ProgressHandler& progressHandler = {},
                  const std::stop_token& stop = {});

} // namespace solvane::ModelHub
