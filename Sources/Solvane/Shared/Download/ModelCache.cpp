/*
 * Checks and prepares the folders of the model cache with std::filesystem. missingModels and
 * verifyModelsPresent test each wanted name under a folder, following links, and
 * validateCompiledModelLayout checks one compiled model folder. prepareFolders creates a target's
 * path one component at a time below a root and stops at the first thing in its way. The ModelHub
 * functions place and delete the models folders and ignore filesystem errors.
 */
#include "Solvane/Shared/Download/ModelCache.hpp"

#include "Platform/Foundation/UserFolders.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/FileError.hpp"

#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace solvane::ModelCache {
namespace {

const AppLogger& logger() {
    static const AppLogger log("DownloadUtils");
    return log;
}

// Follows links; any error, such as a dangling link or no permission, counts as absent.
bool existsFollowing(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The components of `target` below `within`, or no value when it does not lie inside.
std::optional<fs::path> relativeInside(const fs::path& target, const fs::path& within) {
    const fs::path t = target.lexically_normal();
    const fs::path w = within.lexically_normal();
    const fs::path rel = t.lexically_relative(w);
    if (rel.empty()) return std::nullopt;
    for (const auto& part : rel)
        if (part == "..") return std::nullopt;
    return rel;
}

} // namespace

std::vector<std::string> missingModels(const fs::path& folder, const ModelNames::NameSet& models) {
    std::vector<std::string> missing;
    for (const auto& name : models)
        if (!existsFollowing(folder / name)) missing.push_back(name);
    return missing; // the set is ordered, so the list is sorted
}

void verifyModelsPresent(const fs::path& folder, const ModelNames::NameSet& models) {
    const auto missing = missingModels(folder, models);
    if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
}

void validateCompiledModelLayout(const fs::path& modelFolder, const std::string& name) {
    std::error_code ec;
    const auto status = fs::status(modelFolder, ec);
    // fs::status follows links, so a loop appears as an error code rather than as a file type;
    // that is why it is checked first.
    if (ec == std::errc::too_many_symbolic_link_levels)
        throw FileError(FileError::Code::fileReadCorruptFile, modelFolder,
                        modelFolder.string() + ": a link loop (the link leads back to itself)");
    if (!fs::exists(status))
        throw FileError(FileError::Code::fileNoSuchFile, modelFolder, "Model file not found: " + name);
    if (!fs::is_directory(status))
        throw FileError(FileError::Code::fileReadCorruptFile, modelFolder, "Model path is not a directory: " + name);
    // A link named coremldata.bin counts only if it leads to something that exists.
    if (!existsFollowing(modelFolder / "coremldata.bin")) {
        logger().info("Missing coremldata.bin in " + name); // the caller reports the error
        throw FileError(FileError::Code::fileReadCorruptFile, modelFolder / "coremldata.bin",
                        "Missing coremldata.bin in model: " + name);
    }
}

std::optional<fs::path> prepareFolders(const fs::path& target, const fs::path& within) {
    const auto rel = relativeInside(target, within);
    if (!rel) throw std::invalid_argument("Refusing to create " + target.string() + " outside " + within.string());
    std::error_code ec;
    const fs::path root = within.lexically_normal();
    // within and its parents are made before anything below it is inspected, so the walk below
    // starts from an existing folder.
    fs::create_directories(root, ec); // never removes anything
    if (ec) throw fs::filesystem_error("cannot create folder", root, ec);

    fs::path current = root;
    for (const auto& component : *rel) {
        if (component == "." || component.empty()) continue;
        current /= component;
        // symlink_status does not follow the component, so a link is seen as a link. For a missing
        // path it also sets ec, which is why not_found is handled before ec is checked.
        const auto status = fs::symlink_status(current, ec);
        if (status.type() == fs::file_type::not_found) {
            fs::create_directory(current, ec);
            if (ec) throw fs::filesystem_error("cannot create folder", current, ec);
            continue;
        }
        if (ec) throw fs::filesystem_error("cannot inspect path", current, ec);
        if (status.type() == fs::file_type::directory) continue;
        // A link to a folder is the user's way of keeping it elsewhere: written through.
        if (status.type() == fs::file_type::symlink && fs::is_directory(fs::status(current, ec))) continue;
        // Example: with within "/m", target "/m/a/b" and "/m/a" a plain file, "/m/a" is returned
        // and "/m/a/b" is never made.
        return current;
    }
    return std::nullopt;
}

} // namespace solvane::ModelCache

namespace solvane::ModelHub {

// Errors, such as the folder not existing, are ignored.
void clearCache(Repo repo, const fs::path& directory) {
    std::error_code ec;
    fs::remove_all(directory / folderName(repo), ec);
}

fs::path defaultModelsDirectory() { return foundation::folders::applicationSupport() / "Solvane" / "Models"; }

fs::path modelsDirectory(Repo repo) {
    return isSpeechRepo(repo) ? foundation::folders::caches() / "solvane" / "Models" : defaultModelsDirectory();
}

// Both removals ignore their errors, and the message is logged whatever they did.
void clearAllCaches() {
    std::error_code ec;
    fs::remove_all(defaultModelsDirectory(), ec);
    fs::remove_all(foundation::folders::caches() / "solvane", ec);
    static const AppLogger log("DownloadUtils");
    log.info("All model caches cleared");
}

} // namespace solvane::ModelHub
