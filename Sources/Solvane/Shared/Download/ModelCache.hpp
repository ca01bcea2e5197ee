// Checks and repairs the folders of the local model cache. A repository's folder is
// <models folder>/<folderName(repo)>; it holds compiled model folders (".mlmodelc", valid only with a
// "coremldata.bin" inside) and plain files. Stateless; fetches into a folder take its RepositoryLock.
#pragma once

#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace solvane::ModelCache {

// The names for which nothing exists at <folder>/<name>, sorted ascending.
std::vector<std::string> missingModels(const std::filesystem::path& folder, const ModelNames::NameSet& models);

// Throws DownloadError::modelNotFound naming the first missing name (sorted).
void verifyModelsPresent(const std::filesystem::path& folder, const ModelNames::NameSet& models);

// Throws FileError when the folder is missing, not a folder, or lacks "coremldata.bin".
void validateCompiledModelLayout(const std::filesystem::path& modelFolder, const std::string& name);

// Makes the folders of `target` below `within` that are missing, and returns the first component of the path
// that is there but is no folder (a file, a link to a file, a dangling link or a link loop), which is never
// removed here: what goes into it is staged beside it and replaces it whole (FileDownloader::stage). A link to a
// folder is a folder: written through, never replaced. `target` must lie lexically inside `within` (else
// std::invalid_argument); `within` itself and everything above it are only created, never removed.
std::optional<std::filesystem::path> prepareFolders(const std::filesystem::path& target,
                                                    const std::filesystem::path& within);

} // namespace solvane::ModelCache

namespace solvane::ModelHub {

// Deletes <directory>/<folderName(repo)>; never throws, logs nothing.
void clearCache(Repo repo, const std::filesystem::path& directory);

// The package's models folder (<application support>/Solvane/Models).
std::filesystem::path defaultModelsDirectory();

// The models folder the catalogue keeps `repo` in, every command and solvane-fetch alike: the speech cache's
// (<caches>/solvane/Models) for the synthesizers' repositories (isSpeechRepo), else the package's. The
// repository's own folder is <that>/<folderName(repo)>.
std::filesystem::path modelsDirectory(Repo repo);

// Deletes the package's models folder and its speech-synthesis asset folder (<caches>/solvane).
void clearAllCaches();

} // namespace solvane::ModelHub
