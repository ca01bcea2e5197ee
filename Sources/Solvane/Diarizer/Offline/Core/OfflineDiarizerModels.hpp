// Everything the offline diarizer loads from disk: its four compiled models and the PLDA psi vector. load()
// fetches the offline variant of the diarizer repository through the catalogue when files are missing; a
// caller may also assemble the bundle from models it loaded itself.
//
// The PLDA parameter file "plda-parameters.json" is searched below the models folder, first hit wins:
//   1. <models>/plda-parameters.json
//   2. <models>/speaker-diarization/plda-parameters.json          (folderName(Repo::diarizer): the cache)
//   3. <models>/speaker-diarization-coreml/plda-parameters.json   (the repository's own name, suffix kept)
//   4. <models>/speaker-diarization-offline/plda-parameters.json  (a folder holding only the offline variant)
#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace solvane {

class OfflineDiarizerModels {
  public:
    using Model = std::shared_ptr<coreml::MLModel>;

    OfflineDiarizerModels(Model segmentationModel, Model fbankModel, Model embeddingModel, Model pldaRhoModel,
                          std::vector<double> pldaPsi, double compilationDuration);

    // <application support>/Solvane/Models.
    static std::filesystem::path defaultModelsDirectory();

    // Loads the segmentation, embedding and PLDA models with the configuration's compute units (all units
    // without one), then the filter-bank model for the CPU only, then the psi vector. Each of the two loads
    // repairs a broken cache once (ModelHub::loadModels). A model missing from a successful load throws
    // OfflineDiarizationError::modelNotLoaded with its short name.
    static OfflineDiarizerModels
    load(const std::optional<std::filesystem::path>& directory = std::nullopt,
         const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
         const ProgressHandler& progressHandler = {}, const std::stop_token& stop = {});

    // One catalogue load (ModelHub::loadModels' signature without the repository, which is always the
    // diarizer's); load() passes the catalogue itself. Tests script it.
    using ModelLoader = std::function<ModelHub::LoadedModels(
        const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
        coreml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
        const ProgressHandler& progressHandler, const std::stop_token& stop)>;
    static OfflineDiarizerModels load(const ModelLoader& loader,
                                      const std::optional<std::filesystem::path>& directory,
                                      const std::optional<coreml::MLModelConfiguration>& configuration,
                                      const ProgressHandler& progressHandler = {},
                                      const std::stop_token& stop = {});

    // The four candidate paths of the parameter file, in search order.
    static std::vector<std::filesystem::path> pldaParameterCandidates(const std::filesystem::path& directory);
    // The psi vector of the first parameter file found: its little-endian 32-bit floats, widened. Throws
    // OfflineDiarizationError::processingFailed when no file exists, the tensor is missing or not Base64, or
    // it holds fewer than 4 bytes; file and JSON errors pass through.
    static std::vector<double> loadPLDAPsi(const std::filesystem::path& directory);

    const Model& segmentationModel() const { return segmentationModel_; }
    const Model& fbankModel() const { return fbankModel_; }
    const Model& embeddingModel() const { return embeddingModel_; }
    const Model& pldaRhoModel() const { return pldaRhoModel_; }
    const std::vector<double>& pldaPsi() const { return pldaPsi_; }
    double compilationDuration() const { return compilationDuration_; } // seconds

  private:
    Model segmentationModel_;
    Model fbankModel_;
    Model embeddingModel_;
    Model pldaRhoModel_;
    std::vector<double> pldaPsi_;
    double compilationDuration_ = 0.0;
};

} // namespace solvane
