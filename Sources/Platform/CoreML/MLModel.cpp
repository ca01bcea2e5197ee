/*
 * Puts a loaded mil::Executable behind the MLModel interface. load builds the executable and adds
 * the folder to any load error. Each prediction entry point sets this model's thread count and
 * opens a parallel session for the call before handing its inputs to the executable. The model
 * holds only its path, its configuration and a shared const executable, so the description, weight
 * size and new states are all asked of the executable.
 */
#include "Platform/CoreML/MLModel.hpp"

#include "Platform/CoreML/MIL/Executable.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Platform/CoreML/ThreadPool.hpp"

namespace coreml {

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& contentsOf, const MLModelConfiguration& configuration) {
    std::shared_ptr<const mil::Executable> exe;
    try {
        exe = mil::Executable::load(contentsOf, configuration);
    } catch (const MLModelError& e) {
        // A bundle holds several models, each with its own model.mil: the error names the folder too.
        MLModelError::Context context = e.context();
        // A file named by the error is joined under the folder, and an empty name becomes the
        // folder itself, e.g. weights/weight.bin under enc.mlmodelc becomes
        // enc.mlmodelc/weights/weight.bin.
        context.file = context.file.empty() ? contentsOf.string() : (contentsOf / context.file).string();
        // Kind and reason are kept, so isMalformedModel and callers matching on kind see the same
        // error; only the location changes.
        throw MLModelError(e.kind(), e.reason(), std::move(context));
    }
    return std::make_shared<MLModel>(contentsOf, configuration, std::move(exe));
}

MLModel::MLModel(std::filesystem::path url, MLModelConfiguration configuration,
                 std::shared_ptr<const mil::Executable> exe)
    : url_(std::move(url)), configuration_(std::move(configuration)), executable_(std::move(exe)) {}

MLModel::~MLModel() = default;

const MLModelDescription& MLModel::modelDescription() const { return executable_->description(); }

std::size_t MLModel::weightBytes() const { return executable_->weightBytes(); }

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& from,
                                                       const MLPredictionOptions& options) const {
    // Both guards are locals, so the thread count and the session span exactly this predict call.
    const ThreadCountScope threads(configuration_.threadCount);
    const ParallelSession session;
    // A null state marks a stateless prediction; the other overload passes the caller's state
    // instead.
    return executable_->predict(from, nullptr, options);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& from, MLState& using_,
                                                       const MLPredictionOptions& options) const {
    const ThreadCountScope threads(configuration_.threadCount);
    const ParallelSession session;
    return executable_->predict(from, &using_, options);
}

std::shared_ptr<MLBatchProvider> MLModel::predictions(const MLBatchProvider& fromBatch, const MLPredictionOptions& options) const {
    MLPredictionOptions unbacked = options;
    // Backings are cleared so that no result of the batch writes into caller arrays, and each
    // result gets its own.
    unbacked.outputBackings.clear();
    const ThreadCountScope threads(configuration_.threadCount);
    const ParallelSession session;
    // held owns the providers returned by features(i), so the raw pointers in inputs stay valid
    // until predictBatch returns.
    std::vector<std::shared_ptr<MLFeatureProvider>> held;
    std::vector<const MLFeatureProvider*> inputs;
    held.reserve(fromBatch.count());
    inputs.reserve(fromBatch.count());
    for (std::size_t i = 0; i < fromBatch.count(); ++i) {
        held.push_back(fromBatch.features(i));
        inputs.push_back(held.back().get());
    }
    return std::make_shared<MLArrayBatchProvider>(executable_->predictBatch(inputs, unbacked));
}

bool MLModel::predictsBatchesTogether() const { return executable_->batchesTogether(); }

std::shared_ptr<MLState> MLModel::makeState() const { return executable_->makeState(); }

} // namespace coreml
