// Scripted end-of-utterance models for the recognizer's and decoder's tests: the scripted encoder and the
// scripted transducer written as real compiled folders, plus wrappers for the caller-logic cases (a model
// that fails at a chosen call, or whose output is changed on the way back).
#pragma once

#include "Solvane/ASR/Parakeet/Streaming/EOU/EouModel.hpp"
#include "Support/EouToneBundle.hpp"
#include "Support/ScriptedTransducer.hpp"

#include "Platform/CoreML/MLModel.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

namespace solvane::test {

inline constexpr int kScriptedChannels = 4;

// The transducer options every scripted case starts from: state [1, 1, 640], 256 frame codes, 4 classes.
inline ondrel::test::ScriptedTransducerOptions scriptedOptions() {
    ondrel::test::ScriptedTransducerOptions options;
    options.hiddenSize = kScriptedChannels;
    options.decoderLayers = 1;
    options.frameCodes = 256;
    options.classes = 4;
    options.fallback.tokenId = 1026;
    return options;
}

// A model folder of the scripted encoder, decoder, joint and a vocabulary of `pieces`.
inline void writeScriptedFolder(const std::filesystem::path& folder, StreamingChunkSize size,
                                const ondrel::test::ScriptedTransducerOptions& options,
                                const std::map<int, std::string>& pieces, bool withPreCache = true) {
    std::filesystem::create_directories(folder);
    ondrel::test::writeScriptedEouEncoder(folder / "streaming_encoder.mlmodelc", size, kScriptedChannels,
                                          withPreCache);
    ondrel::test::writeScriptedDecoder(folder / "decoder.mlmodelc", options);
    ondrel::test::writeScriptedJoint(folder / "joint_decision.mlmodelc", options);
    std::string json = "{";
    for (const auto& [id, piece] : pieces)
        json += (json.size() > 1 ? ",\"" : "\"") + std::to_string(id) + "\":\"" + piece + "\"";
    std::ofstream(folder / "vocab.json") << json << "}";
}

inline std::shared_ptr<EouModel> loadModel(const std::filesystem::path& folder) {
    return CoreMLEouModel::load(folder, coreml::MLModelConfiguration{});
}

// Runs the wrapped model, but throws at the calls `failAt` names (1-based) and passes each output through
// `change` when one is given.
class WrappedModel final : public EouModel {
  public:
    explicit WrappedModel(std::shared_ptr<EouModel> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& inputs) override {
        ++calls;
        if (calls == failAt) throw std::runtime_error("scripted failure at call " + std::to_string(calls));
        auto output = inner_->prediction(inputs);
        return change ? change(output) : output;
    }
    int calls = 0;
    int failAt = 0;
    std::function<std::shared_ptr<coreml::MLFeatureProvider>(std::shared_ptr<coreml::MLFeatureProvider>)>
        change;

  private:
    std::shared_ptr<EouModel> inner_;
};

} // namespace solvane::test
