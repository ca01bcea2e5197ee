// A compiled Core ML model (an ML Program folder X.mlmodelc) loaded for prediction on the CPU.
// A loaded model is immutable: predictions may run concurrently from several threads (a state object must not
// be shared between concurrent predictions).
//
//   auto model = coreml::MLModel::load("encoder.mlmodelc");
//   coreml::MLDictionaryFeatureProvider in({{"x", coreml::makeArray({1, 4}, MLMultiArrayDataType::float32, xs)}});
//   auto out = model->prediction(in);
//   std::vector<float> y = coreml::readFloats(*coreml::multiArrayFeature(*out, "y"));
//
// Errors are MLModelError; kind() tells a broken folder (malformedModel / notFound) from a runtime gap
// (unsupportedOperation) and from bad input (invalidInput).
#pragma once

#include "Platform/CoreML/MLBatchProvider.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLModelDescription.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/CoreML/MLState.hpp"

#include <filesystem>
#include <memory>

namespace coreml {

namespace mil {
class Executable;
}

class MLModel {
public:
    // Loads a compiled folder (model.mil, weights/*.bin, metadata.json; coremldata.bin must exist).
    static std::shared_ptr<MLModel> load(const std::filesystem::path& contentsOf,
                                         const MLModelConfiguration& configuration = {});
    // Compiles an uncompiled model (an .mlpackage folder or a bare .mlmodel file) into a new compiled folder at a
    // fresh temporary location and returns that folder's path; the caller moves it or removes it.
    static std::filesystem::path compileModel(const std::filesystem::path& at);

    const MLModelDescription& modelDescription() const;
    // Bytes the loaded model holds for its constants (compressed weights count as stored, not widened).
    std::size_t weightBytes() const;
    const MLModelConfiguration& configuration() const { return configuration_; }
    const std::filesystem::path& url() const { return url_; }

    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& from,
                                                  const MLPredictionOptions& options = {}) const;
    // Stateful prediction: the model's states read and write the buffers of `state`.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& from, MLState& using_,
                                                  const MLPredictionOptions& options = {}) const;
    // Same as prediction(from:options:), kept for callers written against the asynchronous entry point.
    std::shared_ptr<MLFeatureProvider> compatPrediction(const MLFeatureProvider& from,
                                                        const MLPredictionOptions& options = {}) const {
        return prediction(from, options);
    }
    // One prediction per provider of the batch, in order (output backings are not used: every result gets
    // its own arrays).
    std::shared_ptr<MLBatchProvider> predictions(const MLBatchProvider& fromBatch, const MLPredictionOptions& options = {}) const;
    // Whether a batch runs its inputs together, reading each integer weight once for all of them; otherwise a batch
    // costs a prediction per input.
    bool predictsBatchesTogether() const;
    // A new state with a zero-filled buffer per declared state (an empty state for a stateless model).
    std::shared_ptr<MLState> makeState() const;

    MLModel(std::filesystem::path url, MLModelConfiguration configuration, std::shared_ptr<const mil::Executable> exe);
    ~MLModel();

private:
    std::filesystem::path url_;
    MLModelConfiguration configuration_;
    std::shared_ptr<const mil::Executable> executable_;
};

} // namespace coreml
