// The streaming diarizer's two compiled models (powerset segmentation and speaker embedding), fetched and
// loaded through the model catalogue or opened from two folders, with the time that took.
//
// download(to:) hands the catalogue the *parent* of the folder it is given, and the catalogue works in
// <parent>/<diarizer repository folder>: passing ".../Models/anything" uses ".../Models/<diarizer folder>".
// Callers rely on this, so it stays.
#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

namespace solvane {

struct DiarizerModels {
    std::shared_ptr<coreml::MLModel> segmentationModel; // "pyannote_segmentation.mlmodelc"
    std::shared_ptr<coreml::MLModel> embeddingModel;    // "wespeaker_v2.mlmodelc"
    double compilationDuration = 0.0;                   // seconds the download-and-load took

    using Configuration = std::shared_ptr<const coreml::MLModelConfiguration>;

    // The catalogue's required files of the diarizer repository (no variant).
    static const ModelNames::NameSet& requiredModelNames();

    // Makes both models present below the parent of `to` (default: defaultModelsDirectory()) and loads them
    // with the configuration's compute units (default: defaultConfiguration()). Catalogue, download and
    // runtime errors pass through; a loaded set without one of the two models is
    // DiarizerError::modelDownloadFailed.
    static DiarizerModels download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                   const Configuration& configuration = nullptr,
                                   const ProgressHandler& progressHandler = {},
                                   const std::stop_token& stop = {});
    static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& to = std::nullopt,
                                           const Configuration& configuration = nullptr,
                                           const ProgressHandler& progressHandler = {},
                                           const std::stop_token& stop = {});
    // download() with `from`, or defaultModelsDirectory() without it.
    static DiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                               const Configuration& configuration = nullptr,
                               const ProgressHandler& progressHandler = {}, const std::stop_token& stop = {});
    // Opens the two compiled folders directly, without the catalogue; the runtime's error of the first folder
    // that fails passes through.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               const Configuration& configuration = nullptr);

    // The diarizer repository's folder inside the package's models folder.
    static std::filesystem::path defaultModelsDirectory();
    // Compute units cpuAndNeuralEngine when the environment holds "CI" (even empty), else all; low-precision
    // GPU accumulation allowed. Compute units are recorded only: everything runs on the CPU.
    static std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration();
};

} // namespace solvane
