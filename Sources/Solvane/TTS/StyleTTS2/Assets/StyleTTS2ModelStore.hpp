// Owns the compiled models of the StyleTTS2 back end: the eight default models, loaded on first use with a
// compute-unit choice per model, and the BERT and diffusion-sampler models of the longer token buckets,
// fetched and loaded the first time a sequence needs them and kept until unload(). One lock, held for each
// whole operation (downloads included), so overlapping first requests load once.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace coreml {
class MLModel;
}

namespace solvane {

class StyleTTS2ModelStore {
  public:
    // Loads one compiled model folder; the default is coreml::MLModel::load.
    using ModelLoader = std::function<std::shared_ptr<coreml::MLModel>(const std::filesystem::path&,
                                                                       const coreml::MLModelConfiguration&)>;

    // `directory`: the models root handed to the downloader (none: its default root). The compute units only
    // choose between a CPU-only store and the per-model table. Touches no file.
    StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits,
                        ModelLoader loader = {});
    ~StyleTTS2ModelStore();
    StyleTTS2ModelStore(const StyleTTS2ModelStore&) = delete;
    StyleTTS2ModelStore& operator=(const StyleTTS2ModelStore&) = delete;

    // Fetches the default models when missing and loads them in order, each kept as soon as it loads. Returns
    // at once when the text encoder is loaded. Throws the downloader's errors, modelFileNotFound,
    // corruptedModel.
    void loadIfNeeded();

    // The loaded default models; notInitialized when absent.
    std::shared_ptr<coreml::MLModel> textEncoder() const;
    std::shared_ptr<coreml::MLModel> bert() const;
    std::shared_ptr<coreml::MLModel> refEncoder() const;
    std::shared_ptr<coreml::MLModel> fusedDiffusionSampler() const;
    std::shared_ptr<coreml::MLModel> durationPredictor() const;
    std::shared_ptr<coreml::MLModel> fusedF0nHarSource() const;
    std::shared_ptr<coreml::MLModel> decoderPre() const;
    std::shared_ptr<coreml::MLModel> decoderUpsample() const;

    // The BERT (sampler) model for `tokenCount` tokens: the default one up to 57 tokens, else the bucket
    // model, fetched and loaded on first use. Throws notInitialized, noBucketAvailable, the downloader's
    // errors, modelFileNotFound, corruptedModel.
    std::shared_ptr<coreml::MLModel> bertModel(int tokenCount);
    std::shared_ptr<coreml::MLModel> samplerModel(int tokenCount);

    // The smallest bucket length not below `tokenCount`; noBucketAvailable above the largest.
    static int resolveBucket(int tokenCount);

    // The repository folder set by loadIfNeeded(); notInitialized before.
    std::filesystem::path repoDir() const;

    // Lets go of every model; the repository folder is kept.
    void unload();

  private:
    enum Slot {
        textEncoderSlot,
        bertSlot,
        refEncoderSlot,
        samplerSlot,
        durationSlot,
        f0nSlot,
        preSlot,
        upsampleSlot
    };
    static constexpr std::size_t slotCount = 8;

    std::shared_ptr<coreml::MLModel> loaded(Slot slot) const;
    std::shared_ptr<coreml::MLModel> bucketModel(int tokenCount, bool sampler);
    std::shared_ptr<coreml::MLModel> loadFile(const std::string& file, coreml::MLComputeUnits units) const;

    mutable std::mutex mutex_;
    AppLogger logger_;
    std::array<std::shared_ptr<coreml::MLModel>, slotCount> models_;
    std::map<int, std::shared_ptr<coreml::MLModel>> bucketBertModels_;
    std::map<int, std::shared_ptr<coreml::MLModel>> bucketSamplerModels_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::optional<std::filesystem::path> directory_;
    coreml::MLComputeUnits computeUnits_;
    ModelLoader loader_;
};

} // namespace solvane
