/*
 * Discovers how the Mimi decoder's outputs correspond to its inputs. The audio output is found by
 * its [1, 1, 1920] shape. Each state input's next value comes either from an output of the same
 * name or, in canonical state order, from the lowest-numbered unused output of the same shape. The
 * result feeds the initial-state loader and each decoder step.
 */
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"

#include "Solvane/TTS/PocketTTS/Assets/PocketTtsSafetensors.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsModel.hpp"

namespace solvane {

// Only names found among the inputs are mapped, and this order decides which input takes the first
// of several same-shaped outputs.
const std::array<std::string_view, 24> PocketTtsMimiKeys::canonicalStateOrder{
    "upsample_partial", "attn0_cache",      "attn0_offset",    "attn1_cache",     "attn1_offset",
    "conv0_prev",       "conv0_first",      "convtr0_partial", "res0_conv0_prev", "res0_conv0_first",
    "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial", "res1_conv0_prev", "res1_conv0_first",
    "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial", "res2_conv0_prev", "res2_conv0_first",
    "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev", "conv_final_first"};

PocketTtsMimiKeys::DiscoveryError
PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(const std::string& name,
                                                       const std::vector<std::int64_t>& shape) {
    return {Kind::unmatchedStateInput, "PocketTTS Mimi decoder: no output of shape " +
                                           formatPocketTtsShape(shape) + " for state input '" + name + "'"};
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
    return {Kind::missingAudioOutput, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"};
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const coreml::MLModelDescription& description) {
    const std::vector<std::int64_t> audioShape{1, 1, 1920};
    PocketTtsMimiKeys keys;
    bool foundAudio = false;
    for (const auto& [name, feature] : description.outputDescriptionsByName) {
        // The first output with the audio shape wins, and the loop stops there.
        if (feature.multiArrayConstraint && feature.multiArrayConstraint->shape == audioShape) {
            keys.audioOutput = name;
            foundAudio = true;
            break;
        }
    }
    if (!foundAudio) throw DiscoveryError::missingAudioOutput();

    for (const auto& [name, feature] : description.inputDescriptionsByName)
        if (name != "latent" && feature.multiArrayConstraint)
            keys.stateShapes[name] = feature.multiArrayConstraint->shape;

    std::map<std::vector<std::int64_t>, std::vector<std::string>> byShape;
    for (const auto& [name, feature] : description.outputDescriptionsByName) {
        // Outputs that share a state input's name pair by name, so they never join a shape group.
        if (name == keys.audioOutput || keys.stateShapes.contains(name) || !feature.multiArrayConstraint)
            continue;
        byShape[feature.multiArrayConstraint->shape].push_back(name);
    }
    for (auto& [shape, names] : byShape)
        PocketTtsLayerKeys::sortByKey(names, PocketTtsLayerKeys::trailingNumber);

    for (const auto stateName : canonicalStateOrder) {
        const std::string input(stateName);
        const auto shape = keys.stateShapes.find(input);
        if (shape == keys.stateShapes.end()) continue;
        // A same-named output is paired without checking its shape.
        if (description.outputDescriptionsByName.contains(input)) {
            keys.stateMapping.push_back({input, input});
            continue;
        }
        auto candidates = byShape.find(shape->second);
        // An input with no remaining output of its shape fails discovery.
        if (candidates == byShape.end() || candidates->second.empty())
            throw DiscoveryError::unmatchedStateInput(input, shape->second);
        keys.stateMapping.push_back({input, candidates->second.front()});
        // Erasing the taken name makes the next input of that shape take the next output: with two
        // same-shaped inputs and outputs 'out_7' and 'out_12', the input earlier in canonical
        // order gets 'out_7'.
        candidates->second.erase(candidates->second.begin());
    }
    return keys;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const PocketTtsModel& model) {
    return discover(model.modelDescription());
}

} // namespace solvane
