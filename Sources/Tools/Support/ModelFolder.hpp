// Where a command's models come from and what it may do there. A folder the user names (--model-dir, --model,
// --models-dir) is read only: never created, written, repaired or purged, and no network is used for it. The
// package's own models folder may be filled from the hub and repaired; so may a named folder when the user asks
// for --download. Every failure to find or load a model ends as ToolError with status 3, naming the file.
#pragma once

#include "Solvane/Shared/Download/FolderAccess.hpp"
#include "Tools/Support/ExitStatus.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

namespace tools {

struct ModelFolder {
    std::filesystem::path path;
    bool userNamed = false; // the user named it: read only unless `download`
    bool download = false;  // the user asked to fetch missing or damaged models
    // The command also reads assets from the package's own folders (which may be fetched), so the hub client
    // stays on; the named folder is still never written.
    bool packageAssets = false;

    solvane::ModelHub::FolderAccess access() const;
};

// Set by a command that offers --download, so that a model missing from a read-only folder is followed by
// that hint; other commands have no such option to point to.
inline bool commandOffersDownload = false;

// `named` is the folder the user gave, when any; `packageFolder` the package's folder for the models. A named
// folder must exist unless the user asked to download: else ToolError(models, "<folder>: no such folder").
ModelFolder resolveModelFolder(const std::optional<std::filesystem::path>& named, bool download,
                               const std::filesystem::path& packageFolder);

// A single model the user named (--model, coreml-run's MODEL): a folder or a file, read only. It must exist:
// else ToolError(models, "<path>: no such file or folder").
ModelFolder resolveModel(const std::filesystem::path& named);

// Checks a folder the user named, when the command does its own resolution.
void requireFolder(const std::filesystem::path& folder);

// While it lives, loads and downloads follow the folder's access. For a read-only folder the hub client is
// switched off as well (unless the command reads package assets too), so no request leaves the process
// whatever path a model family takes.
class ModelAccess {
  public:
    explicit ModelAccess(const ModelFolder& folder);
    ~ModelAccess();
    ModelAccess(const ModelAccess&) = delete;
    ModelAccess& operator=(const ModelAccess&) = delete;

  private:
    std::optional<solvane::ModelHub::ScopedFolderAccess> access_;
    bool previousOffline_;
};

// The error a failed model load ends with: status 3 and the error's text, which names the file and what is
// wrong with it (the runtime and the catalogue name the path); a text that does not name `folder` is followed
// by it, so that a family's own message ("model not found: X") still says where.
ToolError modelError(const std::exception_ptr& error, const ModelFolder& folder = {});

// The error of a failed fetch: status 3 and the error's text after the hub it came from and, where the
// download layer attached them (FetchSource), the repository and the file that the text does not name
// already.
ToolError fetchError(const std::exception_ptr& error);

// Whether `error` is a failed fetch: the download layer's or the network's own error, or a family's error that
// keeps one inside.
bool isFetchFailure(const std::exception_ptr& error);

// Runs `load` under the folder's access and turns any failure into modelError.
template <typename Load> auto loadModels(const ModelFolder& folder, Load&& load) -> decltype(load()) {
    const ModelAccess access(folder);
    try {
        return std::forward<Load>(load)();
    } catch (...) {
        throw modelError(std::current_exception(), folder);
    }
}

} // namespace tools
