/*
 * Loads the compiled model with the requested compute units, reads its "config" metadata and
 * validates it. predict holds the model's mutex while it runs the model with the input's own
 * prediction options, so the outputs land in the input's arrays. It then copies the probability
 * rows after the warm-up rows into a dense frame-major vector. loadFromHuggingFace resolves the
 * cache path for a variant and step size, downloads the model when it is absent, and loads it
 * through ModelHub's refetching helper.
 */
#include "Solvane/Diarizer/LS-EEND/LSEENDModel.hpp"

#include "Platform/Foundation/UserFolders.hpp"
#include "Solvane/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/FolderAccess.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"

#include <cstring>

namespace solvane {
namespace fs = std::filesystem;

namespace {

// The function-local static is built once, on first use; C++ makes that initialisation
// thread-safe.
const AppLogger& logger() {
    static const AppLogger instance("LS-EEND Model");
    return instance;
}

// Decoding throws DecodingError. Validation follows, so a constructed model never holds unusable
// sizes.
LSEENDMetadata readMetadata(const coreml::MLModel& model) {
    const auto& user = model.modelDescription().userDefinedMetadata;
    const auto it = user.find("config");
    if (it == user.end()) throw LSEENDError::initializationFailed("No `config` found in model metadata");
    LSEENDMetadata metadata = LSEENDMetadata::decode(it->second);
    metadata.validate();
    return metadata;
}

// This formats strides for the error text; for example, {16, 1} becomes "[16, 1]".
std::string strideList(const std::vector<std::int64_t>& strides) {
    std::string text = "[";
    for (std::size_t i = 0; i < strides.size(); ++i)
        text += (i ? ", " : "") + std::to_string(strides[i]);
    return text + "]";
}

} // namespace

LSEENDModel::LSEENDModel(const fs::path& modelURL, coreml::MLComputeUnits computeUnits) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    model_ = coreml::MLModel::load(modelURL, configuration);
    // The metadata is read only after a successful load. A bad config throws from the constructor,
    // and the loaded model is released with it.
    metadata_ = readMetadata(*model_);
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    // The lock covers the prediction and the copy, so calls on one model never overlap.
    std::lock_guard lock(lock_);
    model_->prediction(input, input.predictionOptions());

    const std::int64_t warmup = input.warmupFrames();
    const std::int64_t rows = metadata_.chunkSize - warmup;
    const std::int64_t columns = metadata_.maxSpeakers;
    // A warm-up count of chunkSize or more makes rows zero or negative, giving an empty result.
    // The state arrays have still been updated.
    if (rows < 1 || columns < 1) return {};
    const coreml::MLMultiArray& probs = *input.outputProbs();
    const auto& strides = probs.strides();
    // The per-row memcpy needs each row's speakers to sit next to each other.
    if (strides.empty() || strides.back() != 1)
        throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. CoreML model produced strides: " +
                                           strideList(strides) + ".");
    // For the [1, chunkSize, maxSpeakers] array, strides[1] is the row stride. For example, 4
    // speakers padded to 16 give a stride of 16, and the copy drops the 12 padding values in each
    // row. With a single stride, rows are taken as dense.
    const std::int64_t rowStride = strides.size() > 1 ? strides[1] : columns;
    std::vector<float> out(static_cast<std::size_t>(rows * columns));
    // The pointer skips the warm-up rows. For example, a warm-up of 3 with a row stride of 16
    // starts the read at float 48.
    const auto* source = static_cast<const float*>(probs.dataPointer()) + warmup * rowStride;
    for (std::int64_t r = 0; r < rows; ++r)
        std::memcpy(out.data() + r * columns, source + r * rowStride,
                    static_cast<std::size_t>(columns) * sizeof(float));
    return out;
}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                             ModelNames::LSEEND::StepSize stepSize,
                                                             const std::optional<fs::path>& cacheDirectory,
                                                             coreml::MLComputeUnits computeUnits,
                                                             const ProgressHandler&) {
    const fs::path base =
        cacheDirectory.value_or(foundation::folders::applicationSupport() / "Solvane" / "Models");
    const Repo repo = ModelNames::LSEEND::repo(variant);
    const fs::path repoFolder = base / folderName(repo);
    const std::string fileName = ModelNames::LSEEND::fileName(variant, stepSize);
    const auto sub = subPath(repo);
    // The repo's sub-path is used as a prefix only when it is present and non-empty.
    const std::string relative = sub && !sub->empty() ? *sub + "/" + fileName : fileName;
    const fs::path modelURL = repoFolder / relative;

    if (!fs::exists(modelURL)) {
        logger().info("Models not found in cache at " + modelURL.string() + "; downloading " + relative +
                      "\u2026");
        ModelHub::requireFetchAllowed(repoFolder, {relative}); // before anything is created
        fs::create_directories(base);
        ModelHub::download(repo, relative, repoFolder);
    }
    // This check runs after a download too, because the download can finish without producing the
    // expected folder.
    if (!fs::exists(modelURL))
        throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " +
                                                modelURL.string() + ". Expected HF path: " + relative);
    // A damaged model of the package's folder is fetched anew, as every family's files are.
    return ModelHub::loadFetchingAnew(
        repoFolder, [&] { return std::make_shared<LSEENDModel>(modelURL, computeUnits); },
        [&] { ModelHub::fetchAnew(repo, relative, repoFolder); });
}

} // namespace solvane
