// Locations of the streaming diarizer's two compiled models.
#pragma once

#include <filesystem>

namespace solvane {

struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;

    bool operator==(const ModelPaths&) const = default;
};

} // namespace solvane
