// Scripted stand-ins for the three models of the English recognizer, for tests about the recognizer's
// own logic: exact call sequences, missing outputs and failures at a chosen step. Each records every
// call's inputs (as floats) and answers through a script.
//
// The default scripts:
// - encoder: "encoded" [1, 2, T] whose channel 0 at frame t holds the stream's frame number since the last state
//   reset ((cache_len - 1) * T + t); the caches come back with cache_len + 1.
// - decoder: "decoder_out" [1, 1, 1] holding the input token; h_out = h_in + 1; c_out = c_in.
// - joint: logits from `jointScript(frame, token)`: the id to emit at that frame after that token
//   (or the blank).
#pragma once

#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronModel.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include "Platform/CoreML/MLMultiArray.hpp"

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace solvane::test {

using Arrays = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;
using Call = std::map<std::string, std::vector<float>>;

inline std::shared_ptr<coreml::MLMultiArray> floats(std::vector<std::int64_t> shape, std::vector<float> values) {
    return coreml::makeArray(std::move(shape), coreml::MLMultiArrayDataType::float32, values);
}

class ScriptedModel : public NemotronModel {
public:
    using Script = std::function<Arrays(const Call& call)>;
    explicit ScriptedModel(Script script) : script_(std::move(script)) {}

    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& inputs) override {
        Call call;
        for (const std::string& name : inputs.featureNames()) {
            if (auto array = coreml::multiArrayFeature(inputs, name)) call[name] = coreml::readFloats(*array);
        }
        calls.push_back(call);
        if (failOnCall && *failOnCall == calls.size() - 1) throw std::runtime_error("scripted failure");
        Arrays outputs = script_(call);
        for (const std::string& name : dropOutputs) outputs.erase(name);
        std::map<std::string, coreml::MLFeatureValue> values;
        for (auto& [name, array] : outputs) values.emplace(name, coreml::MLFeatureValue(array));
        return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(values));
    }

    std::vector<Call> calls;
    std::set<std::string> dropOutputs;    // outputs to leave out of every answer
    std::optional<std::size_t> failOnCall; // index of a call that throws

private:
    Script script_;
};

// Small geometry for scripted tests: 8 mel bands, chunks of 16 mel frames (2,560 samples), 3 frames
// carried over, vocabulary of 4 ids and the blank 4.
inline NemotronStreamingConfig scriptedConfig() {
    NemotronStreamingConfig config;
    config.melFeatures = 8;
    config.chunkMelFrames = 16;
    config.chunkMs = 160;
    config.preEncodeCache = 3;
    config.totalMelFrames = 19;
    config.vocabSize = 4;
    config.blankIdx = 4;
    config.encoderDim = 2;
    config.decoderHidden = 2;
    config.decoderLayers = 1;
    config.cacheChannelShape = {1, 1, 2, 2};
    config.cacheTimeShape = {1, 1, 2, 1};
    return config;
}

struct ScriptedModels {
    std::shared_ptr<ScriptedModel> encoder, decoder, joint, decoderJoint;
    // The id emitted at a stream frame after a token; the blank id (4) ends the frame.
    std::function<int(int frame, int token)> jointScript = [](int, int) { return 4; };
    std::function<std::vector<float>(int frame, int token)> logitsScript; // overrides jointScript when set
    int framesPerChunk = 2;

    ScriptedModels() {
        encoder = std::make_shared<ScriptedModel>([this](const Call& call) {
            const float chunk = call.at("cache_len")[0] - 1;
            // Channel 0: the frame number; channel 1: ones, so that the load-time probe sees output.
            std::vector<float> encoded(2 * framesPerChunk, 1.0f);
            for (int t = 0; t < framesPerChunk; ++t) encoded[t] = chunk * framesPerChunk + t;
            return Arrays{{"encoded", floats({1, 2, framesPerChunk}, encoded)},
                          {"cache_channel_out", floats({1, 1, 2, 2}, call.at("cache_channel"))},
                          {"cache_time_out", floats({1, 1, 2, 1}, call.at("cache_time"))},
                          {"cache_len_out", coreml::makeArray({1}, coreml::MLMultiArrayDataType::int32,
                                                              std::vector<float>{call.at("cache_len")[0] + 1})}};
        });
        decoder = std::make_shared<ScriptedModel>([](const Call& call) {
            std::vector<float> h = call.at("h_in");
            for (float& v : h) v += 1;
            return Arrays{{"decoder_out", floats({1, 1, 1}, {call.at("token")[0]})},
                          {"h_out", floats({1, 1, 2}, h)},
                          {"c_out", floats({1, 1, 2}, call.at("c_in"))}};
        });
        joint = std::make_shared<ScriptedModel>([this](const Call& call) {
            return Arrays{{"logits", floats({1, 1, 1, 5}, logits(call.at("encoder")[0], call.at("decoder")[0]))}};
        });
        decoderJoint = std::make_shared<ScriptedModel>([this](const Call& call) {
            std::vector<float> h = call.at("h_in");
            for (float& v : h) v += 1;
            return Arrays{{"logits", floats({1, 5}, logits(call.at("encoder")[0], call.at("token")[0]))},
                          {"h_out", floats({1, 1, 2}, h)},
                          {"c_out", floats({1, 1, 2}, call.at("c_in"))}};
        });
    }

    std::vector<float> logits(float frame, float token) const {
        if (logitsScript) return logitsScript(static_cast<int>(frame), static_cast<int>(token));
        std::vector<float> values(5, 0.0f);
        values[jointScript(static_cast<int>(frame), static_cast<int>(token))] = 1.0f;
        return values;
    }

    NemotronModels split() const { return {encoder, decoder, joint, nullptr}; }
    NemotronModels fused() const { return {encoder, decoder, joint, decoderJoint}; }
};

} // namespace solvane::test
