// The compiled LS-EEND model with its geometry from the model's metadata: runs one chunk through the model,
// which writes the next recurrent state and the speaker probabilities into the input's arrays, and returns
// the probability rows after the chunk's warm-up rows. Loads from a path or through the model catalogue.
// One lock per model: one prediction at a time.
#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/Diarizer/LS-EEND/LSEENDInput.hpp"
#include "Solvane/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace solvane {

class LSEENDModel {
  public:
    // Load errors of the runtime pass through; metadata without a "config" text is initializationFailed, a
    // config that does not decode is LSEENDMetadata::DecodingError, one with unusable sizes
    // initializationFailed naming the field.
    explicit LSEENDModel(const std::filesystem::path& modelURL,
                         coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuOnly);
    LSEENDModel(const LSEENDModel&) = delete;
    LSEENDModel& operator=(const LSEENDModel&) = delete;

    const LSEENDMetadata& metadata() const { return metadata_; }
    const std::shared_ptr<coreml::MLModel>& model() const { return model_; }

    // (chunkSize - warm-up) rows of maxSpeakers probabilities, frame-major; empty when the whole chunk is
    // warm-up (the state still advances). Prediction errors pass through.
    std::vector<float> predict(LSEENDInput& input) const;

    // The catalogue's model for the variant and step under `cacheDirectory` (default:
    // <application support>/Solvane/Models), downloaded first when absent. The progress handler is accepted
    // for the catalogue's signature and not called.
    static std::shared_ptr<LSEENDModel>
    loadFromHuggingFace(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuOnly,
                        const ProgressHandler& progressHandler = {});

  private:
    std::shared_ptr<coreml::MLModel> model_;
    LSEENDMetadata metadata_;
    mutable std::mutex lock_;
};

} // namespace solvane
