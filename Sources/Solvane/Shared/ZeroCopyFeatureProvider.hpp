// Feature providers over existing feature values: nothing is copied, so one model's output can feed the next
// model's input by reference. Immutable once made.
#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace solvane {

class ZeroCopyFeatureProvider : public coreml::MLFeatureProvider {
public:
    // Throws std::invalid_argument for an empty map (a provider without features is a programming error).
    explicit ZeroCopyFeatureProvider(std::map<std::string, coreml::MLFeatureValue> features);

    std::set<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

    // The provider's `outputName` value under `inputName`, or null when the provider lacks it.
    static std::shared_ptr<ZeroCopyFeatureProvider> chain(const coreml::MLFeatureProvider& from,
                                                          const std::string& outputName, const std::string& inputName);

protected:
    std::map<std::string, coreml::MLFeatureValue> features_;
};

class ZeroCopyDiarizerFeatureProvider : public ZeroCopyFeatureProvider {
public:
    using ZeroCopyFeatureProvider::ZeroCopyFeatureProvider;

    // additionalFeatures plus the output value under inputName (which wins over an additional feature of that
    // name); null when the provider lacks the output.
    static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(
        const coreml::MLFeatureProvider& from, const std::string& outputName, const std::string& inputName,
        const std::map<std::string, coreml::MLFeatureValue>& additionalFeatures);

    // One provider per pair taken in order ("waveform", "mask"), as many as the shorter list has.
    static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
        const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
        const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks);
};

} // namespace solvane
