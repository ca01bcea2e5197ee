// Several feature providers run as one batch (MLModel::predictions(fromBatch:options:)).
#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"

#include <memory>
#include <vector>

namespace coreml {

class MLBatchProvider {
public:
    virtual ~MLBatchProvider() = default;
    virtual std::size_t count() const = 0;
    // Valid indices run from zero up to count() minus one.
    virtual std::shared_ptr<MLFeatureProvider> features(std::size_t at) const = 0; // throws std::out_of_range
};

// Holds the providers in a vector and serves them by index, in the order the vector was given.
class MLArrayBatchProvider : public MLBatchProvider {
public:
    explicit MLArrayBatchProvider(std::vector<std::shared_ptr<MLFeatureProvider>> array) : array_(std::move(array)) {}
    std::size_t count() const override { return array_.size(); }
    // vector::at throws std::out_of_range for an index not below count(), which is what the base
    // declares.
    std::shared_ptr<MLFeatureProvider> features(std::size_t at) const override { return array_.at(at); }
    const std::vector<std::shared_ptr<MLFeatureProvider>>& array() const { return array_; }

private:
    std::vector<std::shared_ptr<MLFeatureProvider>> array_;
};

} // namespace coreml
