/*
 * Implements the map-backed feature provider and a helper that pulls a multi-array out of any
 * provider through the virtual featureValue lookup.
 */
#include "Platform/CoreML/MLFeatureProvider.hpp"

namespace coreml {

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary)
    : dictionary_(std::move(dictionary)) {}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& [k, v] : dictionary_) names.insert(k);
    return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
    auto it = dictionary_.find(name);
    if (it == dictionary_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<MLMultiArray> multiArrayFeature(const MLFeatureProvider& provider, const std::string& name) {
    auto v = provider.featureValue(name);
    if (!v) return nullptr;
    // This is null both when the feature is missing and when it holds a non-array value, because
    // multiArrayValue then returns its empty pointer.
    return v->multiArrayValue();
}

} // namespace coreml
