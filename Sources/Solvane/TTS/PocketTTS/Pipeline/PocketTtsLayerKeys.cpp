/*
 * For a conditioning or flow-LM step model, names the outputs that hold each layer's new cache and
 * position. discover sorts a GPU model's outputs into groups by exact shape, orders caches by the
 * layer number in their generated names and positions by trailing number, and checks both counts
 * against the expected layers. aneKeys builds the fixed Neural Engine names instead.
 */
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsModel.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace solvane {

namespace {

using Shape = std::vector<std::int64_t>;
// These exact shapes classify an output; an output that matches none of them, or is not a
// multi-array, is ignored.
const Shape kCacheShape{2, 1, 512, 16, 64};
const Shape kPositionShape{1};
const Shape kTransformerShape{1, 1, 1024};
const Shape kEosShape{1, 1, 1};

// A decimal integer with an optional leading sign, nothing else; none on overflow.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    // std::from_chars takes a minus sign but not a plus, so one plus is stripped by hand and a
    // sign after it is rejected: '+7' gives 7 and '-3' gives -3, while '+-3', '', '12a' and values
    // past the int64 range give none.
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// The layer index encoded in a generated cache name: "new_cache_<n>_..." holds layer (n - 1) / 2.
std::optional<std::int64_t> cacheLayerIndex(std::string_view name) {
    constexpr std::string_view prefix = "new_cache_";
    // For example, 'new_cache_5_out' reads 5 and gives layer 2; a name without the prefix, without
    // an underscore after the number, or with an empty number gives none and sorts last.
    if (!name.starts_with(prefix)) return std::nullopt;
    const auto rest = name.substr(prefix.size());
    const auto underscore = rest.find('_');
    if (underscore == std::string_view::npos || underscore == 0) return std::nullopt;
    const auto number = parseInteger(rest.substr(0, underscore));
    if (!number) return std::nullopt;
    // Subtracting 1 from the minimum would overflow, so it is halved directly.
    if (*number == std::numeric_limits<std::int64_t>::min()) return *number / 2;
    return (*number - 1) / 2; // truncates toward zero, so 2 also gives layer 0
}

std::string boolWord(bool value) {
    return value ? "true" : "false";
}

std::string discoveryPrefix(const std::string& modelName) {
    return "PocketTTS layer-key discovery on " + modelName + ": ";
}

} // namespace

PocketTtsLayerKeys::DiscoveryError
PocketTtsLayerKeys::DiscoveryError::shapeMismatch(const std::string& modelName, int expectedLayers,
                                                  int actualCaches) {
    return {Kind::shapeMismatch, discoveryPrefix(modelName) + "expected " + std::to_string(expectedLayers) +
                                     " cache outputs, found " + std::to_string(actualCaches)};
}

PocketTtsLayerKeys::DiscoveryError
PocketTtsLayerKeys::DiscoveryError::positionMismatch(const std::string& modelName, int cacheCount,
                                                     int positionCount) {
    return {Kind::positionMismatch, discoveryPrefix(modelName) + std::to_string(cacheCount) +
                                        " cache outputs but " + std::to_string(positionCount) +
                                        " position outputs"};
}

PocketTtsLayerKeys::DiscoveryError
PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(const std::string& modelName, bool hasTransformer,
                                                         bool hasEos) {
    return {Kind::missingFlowLMOutputs, "PocketTTS " + modelName + " missing flowlm outputs (transformer=" +
                                            boolWord(hasTransformer) + ", eos=" + boolWord(hasEos) + ")"};
}

std::optional<std::int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view name) {
    const std::u32string scalars = foundation::text::scalars(name);
    std::size_t start = scalars.size();
    // This walks back over every Unicode numeric scalar, so a trailing run that contains a numeral
    // from another script yields none below rather than a shorter ASCII number; 'position07' gives
    // 7.
    while (start > 0 && foundation::text::isNumeric(scalars[start - 1]))
        --start;
    if (start == scalars.size()) return std::nullopt;
    std::string digits;
    for (std::size_t i = start; i < scalars.size(); ++i) {
        if (scalars[i] < U'0' || scalars[i] > U'9') return std::nullopt;
        digits.push_back(static_cast<char>(scalars[i]));
    }
    return parseInteger(digits);
}

void PocketTtsLayerKeys::sortByKey(std::vector<std::string>& names,
                                   const std::function<std::optional<std::int64_t>(std::string_view)>& key) {
    std::vector<std::pair<std::optional<std::int64_t>, std::string>> keyed;
    keyed.reserve(names.size());
    // std::move only casts and key(name) is a separate argument, so the key is computed from the
    // name before emplace_back moves it into the pair.
    for (auto& name : names)
        keyed.emplace_back(key(name), std::move(name));
    // The comparator is total (key presence, then key, then name), so the unstable sort's result
    // is fixed: [b, x3, a, y1] keyed by trailing number becomes y1, x3, a, b.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
        if (a.first && *a.first != *b.first) return *a.first < *b.first;
        return a.second < b.second;
    });
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = std::move(keyed[i].second);
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const coreml::MLModelDescription& description, ModelKind kind,
                                                int expectedLayers, const std::string& modelName) {
    std::vector<std::string> caches;
    std::vector<std::string> positions;
    std::optional<std::string> transformer;
    std::optional<std::string> eos;
    // A later output with the transformer or end-of-speech shape replaces the one found earlier.
    for (const auto& [name, feature] : description.outputDescriptionsByName) {
        if (!feature.multiArrayConstraint) continue;
        const auto& shape = feature.multiArrayConstraint->shape;
        if (shape == kCacheShape)
            caches.push_back(name);
        else if (shape == kPositionShape)
            positions.push_back(name);
        else if (shape == kTransformerShape)
            transformer = name;
        else if (shape == kEosShape)
            eos = name;
    }
    // After sorting, the cache and position vectors line up by position, one entry per layer.
    sortByKey(caches, cacheLayerIndex);
    sortByKey(positions, trailingNumber);

    const auto cacheCount = static_cast<int>(caches.size());
    if (cacheCount != expectedLayers)
        throw DiscoveryError::shapeMismatch(modelName, expectedLayers, cacheCount);
    // This check passes expectedLayers as the cache count, which equals the found cache count once
    // the check above has passed.
    if (static_cast<int>(positions.size()) != expectedLayers)
        throw DiscoveryError::positionMismatch(modelName, expectedLayers, static_cast<int>(positions.size()));

    PocketTtsLayerKeys keys;
    keys.cacheKeys = std::move(caches);
    keys.positionKeys = std::move(positions);
    // Conditioning models need no transformer or end-of-speech output, and anything found for them
    // is dropped. vCacheKeys stays empty, so discovered keys are never split.
    if (kind == ModelKind::flowlmStep) {
        if (!transformer || !eos)
            throw DiscoveryError::missingFlowLMOutputs(modelName, transformer.has_value(), eos.has_value());
        keys.transformerOut = std::move(transformer);
        keys.eosLogit = std::move(eos);
    }
    return keys;
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const PocketTtsModel& model, ModelKind kind,
                                                int expectedLayers, const std::string& modelName) {
    return discover(model.modelDescription(), kind, expectedLayers, modelName);
}

PocketTtsLayerKeys PocketTtsLayerKeys::aneKeys(int layers, ModelKind kind) {
    PocketTtsLayerKeys keys;
    // This is emplaced before the loop, so the keys are split even for zero layers.
    keys.vCacheKeys.emplace();
    for (int i = 0; i < layers; ++i) {
        const auto n = std::to_string(i);
        keys.cacheKeys.push_back("new_k_cache" + n);
        keys.vCacheKeys->push_back("new_v_cache" + n);
        keys.positionKeys.push_back("new_position" + n);
    }
    if (kind == ModelKind::flowlmStep) {
        keys.transformerOut = "transformer_out";
        keys.eosLogit = "is_eos";
    }
    return keys;
}

} // namespace solvane
