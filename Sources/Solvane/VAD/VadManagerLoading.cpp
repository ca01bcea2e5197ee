// Loading the voice model through the model catalogue, from the package's models folder or a caller's.
#include "Solvane/VAD/VadManager.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/UserFolders.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"

#include <chrono>
#include <cstdio>

namespace solvane {

std::unique_ptr<VadManager> VadManager::load(const VadConfig& config, const ProgressHandler& progressHandler,
                                             const std::stop_token& stop) {
    // Built with new because the no-model constructor is private, which std::make_unique cannot
    // reach.
    std::unique_ptr<VadManager> manager(new VadManager(config, nullptr, nullptr));
    const auto started = std::chrono::steady_clock::now();
    // If loading throws, the unique_ptr frees the half-built manager and the error reaches the
    // caller.
    manager->loadUnifiedModel(std::nullopt, progressHandler, stop);
    // The logged time includes any download, not only the model load.
    manager->logLoaded(started);
    return manager;
}

std::unique_ptr<VadManager> VadManager::load(const VadConfig& config,
                                             const std::filesystem::path& modelDirectory,
                                             const ProgressHandler& progressHandler,
                                             const std::stop_token& stop) {
    std::unique_ptr<VadManager> manager(new VadManager(config, nullptr, nullptr));
    const auto started = std::chrono::steady_clock::now();
    manager->loadUnifiedModel(modelDirectory, progressHandler, stop);
    manager->logLoaded(started);
    return manager;
}

// Unlike the public constructor, logs nothing and leaves vadModel_ null until loadUnifiedModel
// sets it.
VadManager::VadManager(VadConfig config, std::nullptr_t, std::nullptr_t) : config_(config) {}

void VadManager::logLoaded(std::chrono::steady_clock::time_point started) const {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    logger_.info(std::string("VAD system initialized in ") + text + "s");
}

void VadManager::loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                                  const ProgressHandler& progressHandler, const std::stop_token& stop) {
    // Held while vadModel_ is assigned, so a concurrent isAvailable sees either no model or the
    // loaded one.
    std::lock_guard lock(mutex_);
    // With no directory the base is <applicationSupport>/Solvane; either way the models sit under
    // base/Models, e.g. /data gives /data/Models.
    const std::filesystem::path base =
        baseDirectory.value_or(foundation::folders::applicationSupport() / "Solvane");
    const std::string fileName(ModelNames::VAD::sileroVadFile);
    // Requests the single voice model file from the VAD repository, loaded with the configured
    // compute units.
    const ModelHub::LoadedModels models = ModelHub::loadModels(
        Repo::vad, {fileName}, base / "Models", config_.computeUnits, std::nullopt, progressHandler, stop);
    const auto found = models.find(fileName);
    // A missing entry and a null model are both treated as a failed load.
    if (found == models.end() || !found->second) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    vadModel_ = found->second;
    logger_.info("VAD model loaded successfully");
}

} // namespace solvane
