// The calls the offline stages make of a model: single and batch predictions over named features and the
// model's description. CoreMLOfflineModel is a loaded compiled folder behind it; tests put scripted or
// recording models in its place where exact scores or call sequences matter.
#pragma once

#include "Platform/CoreML/MLBatchProvider.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelDescription.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace solvane {

class OfflineModel {
  public:
    virtual ~OfflineModel() = default;
    virtual std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& input, const coreml::MLPredictionOptions& options) const = 0;

    // One result per provider of the batch, in order. By default one prediction after the other.
    virtual std::shared_ptr<coreml::MLBatchProvider>
    predictions(const coreml::MLBatchProvider& batch, const coreml::MLPredictionOptions& options) const {
        std::vector<std::shared_ptr<coreml::MLFeatureProvider>> results;
        results.reserve(batch.count());
        for (std::size_t i = 0; i < batch.count(); ++i)
            results.push_back(prediction(*batch.features(i), options));
        return std::make_shared<coreml::MLArrayBatchProvider>(std::move(results));
    }

    // What the model takes and gives; empty unless the model has a description.
    virtual const coreml::MLModelDescription& modelDescription() const {
        static const coreml::MLModelDescription none;
        return none;
    }
};

class CoreMLOfflineModel final : public OfflineModel {
  public:
    explicit CoreMLOfflineModel(std::shared_ptr<const coreml::MLModel> model) : model_(std::move(model)) {}

    std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& input,
               const coreml::MLPredictionOptions& options) const override {
        return model_->prediction(input, options);
    }
    std::shared_ptr<coreml::MLBatchProvider>
    predictions(const coreml::MLBatchProvider& batch,
                const coreml::MLPredictionOptions& options) const override {
        return model_->predictions(batch, options);
    }
    const coreml::MLModelDescription& modelDescription() const override { return model_->modelDescription(); }
    const coreml::MLModel& model() const { return *model_; }

  private:
    std::shared_ptr<const coreml::MLModel> model_;
};

} // namespace solvane
