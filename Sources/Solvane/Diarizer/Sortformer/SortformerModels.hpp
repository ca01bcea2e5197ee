// The streaming Sortformer main model with its six reusable input arrays: fills them per chunk, runs the
// model and turns its outputs into plain float arrays; reads the streaming geometry the model was exported
// with; chooses compute units; loads a local model or fetches the configured variant through the catalogue.
//
// Copies share the model and the input arrays, and one lock with them: runMainModel holds it from the first
// array write to the last output read, so copies handed to different diarizers never mix their inputs.
#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace solvane {

class SortformerModels {
  public:
    // The streaming geometry stored in the model's user metadata.
    struct EmbeddedConfig {
        std::int64_t chunkLen = 0;
        std::int64_t chunkLeftContext = 0;
        std::int64_t chunkRightContext = 0;
        std::int64_t fifoLen = 0;
        std::int64_t spkcacheLen = 0;
        bool operator==(const EmbeddedConfig&) const = default;
    };

    struct MainModelOutput {
        std::vector<float> predictions;     // speaker probabilities, in the model's element order
        std::vector<float> chunkEmbeddings; // pre-encoder embeddings of the chunk, flattened
        std::int64_t chunkLength = 0;       // valid embedding rows reported by the model
    };

    // Allocates the aligned input arrays for the configuration's geometry; allocation errors pass through.
    SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> main,
                     double compilationDuration);

    // A compiled folder (.mlmodelc) is loaded as it is; a package (.mlpackage) is compiled first.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt);
    // Fetches the configuration's variant and precision through the catalogue into `cacheDirectory`
    // (default: <application support>/Solvane/Models) and loads it.
    static SortformerModels
    loadFromHuggingFace(const SortformerConfig& config,
                        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                        std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt,
                        const ProgressHandler& progressHandler = {}, const std::stop_token& stop = {});

    // Copies each float input to the start of its array with a zero tail (longer inputs are cut), sets the
    // three lengths and runs the model. The configuration argument is not consulted.
    MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                 std::span<const float> spkcache, std::int64_t spkcacheLength,
                                 std::span<const float> fifo, std::int64_t fifoLength,
                                 const SortformerConfig& config) const;

    // Absent unless all five keys hold plain base-10 integers.
    std::optional<EmbeddedConfig> embeddedConfig() const;

    // CPU only for the large fp16 high-context variants on machines under 8 GiB (a Neural Engine compile
    // there takes minutes), else all units. The second form takes the physical memory in bytes.
    static coreml::MLComputeUnits recommendedComputeUnits(const SortformerConfig& config);
    static coreml::MLComputeUnits recommendedComputeUnits(const SortformerConfig& config,
                                                          std::uint64_t physicalMemoryBytes);
    // All units with low-precision GPU accumulation; CPU and Neural Engine when CI is set.
    static coreml::MLModelConfiguration defaultConfiguration();

    const std::shared_ptr<coreml::MLModel>& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; } // seconds

  private:
    struct Inputs;

    std::shared_ptr<coreml::MLModel> mainModel_;
    double compilationDuration_ = 0.0;
    std::shared_ptr<Inputs> inputs_;
};

} // namespace solvane
