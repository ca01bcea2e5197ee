#include "Solvane/TTS/Shared/TtsCacheDirectory.hpp"

#include "Platform/Foundation/UserFolders.hpp"

namespace solvane::TtsCacheDirectory {

std::filesystem::path ensure() {
    const auto folder = foundation::folders::caches() / "solvane";
    // symlink_status: a dangling link is something that exists at the path, and is left alone.
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder))) {
        std::filesystem::create_directories(folder);
    }
    return folder;
}

} // namespace solvane::TtsCacheDirectory
