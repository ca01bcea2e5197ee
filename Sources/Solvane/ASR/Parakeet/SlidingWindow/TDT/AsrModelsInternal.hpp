// Pieces shared by the loading and the download halves of AsrModels.
#pragma once

#include "Solvane/Shared/AppLogger.hpp"

#include <filesystem>

namespace solvane {

// The logger of the bundle operations (category "AsrModels"), made on first use.
inline const AppLogger& asrModelsLogger() {
    static const AppLogger logger("AsrModels");
    return logger;
}

// The models base a caller's folder belongs to: its parent, a trailing separator ignored.
inline std::filesystem::path modelsBaseOf(const std::filesystem::path& folder) {
    std::filesystem::path path = folder;
    while (!path.has_filename() && path.has_relative_path())
        path = path.parent_path();
    return path.parent_path();
}

} // namespace solvane
