/*
 * Feature providers that hold a name-to-value map fixed at construction and answer lookups from
 * it. chain exposes another provider's output under a new input name, so one model's result can be
 * handed to the next. The diarizer variant's chain also merges extra features, and batchProvider
 * pairs waveform and mask arrays into one provider per pair.
 */
#include "Solvane/Shared/ZeroCopyFeatureProvider.hpp"

#include <algorithm>
#include <stdexcept>

namespace solvane {

ZeroCopyFeatureProvider::ZeroCopyFeatureProvider(std::map<std::string, coreml::MLFeatureValue> features)
    : features_(std::move(features)) {
    // Checking here means every provider, including those made by the chain and batch helpers, has
    // at least one name.
    if (features_.empty()) throw std::invalid_argument("ZeroCopyFeatureProvider needs at least one feature");
}

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
    std::set<std::string> names;
    // The set holds the map's keys, sorted and without duplicates.
    for (const auto& [k, v] : features_) names.insert(k);
    return names;
}

std::optional<coreml::MLFeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
    auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const coreml::MLFeatureProvider& from,
                                                                        const std::string& outputName,
                                                                        const std::string& inputName) {
    auto value = from.featureValue(outputName);
    // A missing output gives null instead of an empty map, which the constructor would reject.
    if (!value) return nullptr;
    return std::make_shared<ZeroCopyFeatureProvider>(std::map<std::string, coreml::MLFeatureValue>{{inputName, *value}});
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const coreml::MLFeatureProvider& from, const std::string& outputName, const std::string& inputName,
    const std::map<std::string, coreml::MLFeatureValue>& additionalFeatures) {
    auto value = from.featureValue(outputName);
    if (!value) return nullptr;
    auto features = additionalFeatures;
    // Assigned after copying the extras, so the chained value replaces an extra with the same
    // name.
    features[inputName] = *value;
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(features));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks) {
    std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> out;
    // Trailing arrays of the longer list have no partner and are ignored.
    const std::size_t n = std::min(waveforms.size(), masks.size());
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::map<std::string, coreml::MLFeatureValue>{
            {"waveform", coreml::MLFeatureValue(waveforms[i])}, {"mask", coreml::MLFeatureValue(masks[i])}}));
    return out;
}

} // namespace solvane
