// Named feature values going into and coming out of a prediction.
#pragma once

#include "Platform/CoreML/MLFeatureValue.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace coreml {

class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    // The value of the named feature, or none.
    virtual std::optional<MLFeatureValue> featureValue(const std::string& name) const = 0;
};

// A provider over a map; immutable once made.
class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    MLDictionaryFeatureProvider() = default;
    explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary);

    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override;
    const std::map<std::string, MLFeatureValue>& dictionary() const { return dictionary_; }

private:
    std::map<std::string, MLFeatureValue> dictionary_;
};

// The multi-array of a named feature, or null when absent or not a multi-array.
std::shared_ptr<MLMultiArray> multiArrayFeature(const MLFeatureProvider& provider, const std::string& name);

} // namespace coreml
