// Which output of a conditioning or flow-LM step model is which layer's new cache and position, and which
// carries the transformer output and the end-of-speech logit. The GPU models have generated output names and
// are read by shape and by the numbers in their names; the Neural Engine models have fixed names.
#pragma once

#include "Platform/CoreML/MLModelDescription.hpp"
#include "Solvane/Shared/SolvaneError.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvane {

class PocketTtsModel;

struct PocketTtsLayerKeys {
    enum class ModelKind { conditioning, flowlmStep };

    class DiscoveryError : public SolvaneError {
      public:
        enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };

        static DiscoveryError shapeMismatch(const std::string& modelName, int expectedLayers,
                                            int actualCaches);
        static DiscoveryError positionMismatch(const std::string& modelName, int cacheCount,
                                               int positionCount);
        static DiscoveryError missingFlowLMOutputs(const std::string& modelName, bool hasTransformer,
                                                   bool hasEos);

        Kind kind() const { return kind_; }
        std::string errorDescription() const { return what(); }

      private:
        DiscoveryError(Kind kind, const std::string& description) : SolvaneError(description), kind_(kind) {}
        Kind kind_;
    };

    std::vector<std::string> cacheKeys;                 // per layer: new cache (split models: new key cache)
    std::optional<std::vector<std::string>> vCacheKeys; // split models only: new value cache per layer
    std::vector<std::string> positionKeys;              // per layer: new position
    std::optional<std::string> transformerOut;          // flow-LM step models only
    std::optional<std::string> eosLogit;                // flow-LM step models only

    bool isSplit() const { return vCacheKeys.has_value(); }
    bool operator==(const PocketTtsLayerKeys&) const = default;

    // Keys of a GPU model found from its output shapes. Throws DiscoveryError; `modelName` is for messages
    // only.
    static PocketTtsLayerKeys discover(const coreml::MLModelDescription& description, ModelKind kind,
                                       int expectedLayers, const std::string& modelName);
    static PocketTtsLayerKeys discover(const PocketTtsModel& model, ModelKind kind, int expectedLayers,
                                       const std::string& modelName);
    // The fixed keys of the Neural Engine models (always split).
    static PocketTtsLayerKeys aneKeys(int layers, ModelKind kind);
    // The decimal number of ASCII digits ending the name; none when the name ends in no numeric character,
    // or in numerals of another script, or when the number overflows.
    static std::optional<std::int64_t> trailingNumber(std::string_view name);
    // Orders names by a key: names with a key first, by key, then by name; names without a key last, by name.
    static void sortByKey(std::vector<std::string>& names,
                          const std::function<std::optional<std::int64_t>(std::string_view)>& key);
};

} // namespace solvane
