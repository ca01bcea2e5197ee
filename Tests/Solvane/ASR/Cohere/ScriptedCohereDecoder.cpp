/*
 * Answers each decoder step with one-hot logits and fresh key/value caches while recording what
 * the step was given. prediction reads the token, position, masks and the 16 cache inputs, and
 * checks each cache against the shape [1, 8, 108, 128] and the type of k_cache_0. It also notes
 * whether every cache is the very array the previous call returned. Those returned arrays are kept
 * in lastCaches_ for that check, so steps must arrive in order on one instance.
 */
#include "ScriptedCohereDecoder.hpp"

#include <map>

namespace ondrel::test {

namespace {

// Sixteen names, a key cache and a value cache for each of 8 layers; an empty suffix names the
// inputs and "_out" names the outputs.
std::vector<std::string> cacheNames(const char* suffix) {
    std::vector<std::string> names;
    for (int layer = 0; layer < 8; ++layer) {
        names.push_back("k_cache_" + std::to_string(layer) + suffix);
        names.push_back("v_cache_" + std::to_string(layer) + suffix);
    }
    return names;
}

} // namespace

ScriptedCohereDecoder::ScriptedCohereDecoder(std::optional<coreml::MLMultiArrayDataType> cacheType) {
    coreml::MLFeatureDescription k;
    k.name = "k_cache_0";
    k.type = coreml::MLFeatureType::multiArray;
    if (cacheType) {
        coreml::MLMultiArrayConstraint constraint;
        constraint.shape = {1, 8, 108, 128};
        constraint.dataType = *cacheType;
        k.multiArrayConstraint = constraint;
    }
    // Only k_cache_0 is declared, so that one input is all a loader can inspect.
    description_.inputDescriptionsByName["k_cache_0"] = k;
}

std::shared_ptr<coreml::MLFeatureProvider>
ScriptedCohereDecoder::prediction(const coreml::MLFeatureProvider& inputs) const {
    const auto array = [&](const std::string& name) { return coreml::multiArrayFeature(inputs, name); };
    CohereDecoderStep step;
    step.inputId = coreml::readInt32s(*array("input_id")).at(0);
    step.positionId = coreml::readInt32s(*array("position_id")).at(0);
    const auto self = array("attention_mask");
    step.selfMaskShape = self->shape();
    step.selfMask = coreml::readFloats(*self);
    step.maskType = self->dataType();
    step.crossMask = coreml::readFloats(*array("cross_attention_mask"));
    const std::vector<std::string> in = cacheNames("");
    step.cacheType = array(in[0])->dataType();
    // Starts true once a previous step exists, and the loop clears it on the first cache that
    // differs.
    step.cachesAreLastOutputs = !lastCaches_.empty();
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto cache = array(in[i]);
        if (cache->shape() != std::vector<std::int64_t>{1, 8, 108, 128} ||
            cache->dataType() != step.cacheType)
            throw std::runtime_error("cache " + in[i] + " has the wrong shape or type");
        // Pointer identity, not equal contents, decides the flag.
        if (!lastCaches_.empty() && cache != lastCaches_[i]) step.cachesAreLastOutputs = false;
    }
    steps.push_back(step);

    std::map<std::string, coreml::MLFeatureValue> out;
    std::vector<float> scores(vocabulary, 0.0f);
    // One-hot at the chosen id, or at 500 when choose is unset. With vocabulary 0 the logits are
    // empty and nothing is set; an id at or past vocabulary throws from at().
    if (vocabulary > 0) scores.at(static_cast<std::size_t>(choose ? choose(step.positionId) : 500)) = 1.0f;
    out["logits"] = coreml::makeArray({1, 1, static_cast<std::int64_t>(vocabulary)},
                                      coreml::MLMultiArrayDataType::float16, scores);
    lastCaches_.clear();
    for (const std::string& name : cacheNames("_out")) {
        // Output caches take the input cache type, so each step's outputs can feed the next step.
        auto cache = coreml::MLMultiArray::make({1, 8, 108, 128}, step.cacheType);
        lastCaches_.push_back(cache);
        out[name] = cache;
    }
    for (const std::string& name : omit)
        out.erase(name);
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(out);
}

} // namespace ondrel::test
