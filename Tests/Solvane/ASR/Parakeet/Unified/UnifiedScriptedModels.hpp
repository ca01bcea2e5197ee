// Scripted unified models for the decoder's and recognizers' tests: the scripted transducer and encoder
// written as real compiled folders, and a wrapper for the caller-logic cases (a model that records its
// inputs, fails at a chosen call, or whose output is changed on the way back).
#pragma once

#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedModel.hpp"
#include "Support/ScriptedTransducer.hpp"
#include "Support/UnifiedToneBundle.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace solvane::unifiedtest {

// Runs the wrapped model; throws at the call `failAt` names (1-based), passes each output through `change`
// when one is given, and keeps every input it was given.
class WrappedModel final : public UnifiedModel {
  public:
    explicit WrappedModel(std::shared_ptr<UnifiedModel> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& inputs) override {
        ++calls;
        std::map<std::string, std::vector<float>> seen;
        for (const std::string& name : inputs.featureNames()) {
            if (const auto array = coreml::multiArrayFeature(inputs, name))
                seen[name] = coreml::readFloats(*array);
        }
        this->inputs.push_back(std::move(seen));
        if (calls == failAt) throw std::runtime_error("scripted failure at call " + std::to_string(calls));
        auto output = inner_->prediction(inputs);
        return change ? change(calls, output) : output;
    }
    int calls = 0;
    int failAt = 0;
    std::vector<std::map<std::string, std::vector<float>>> inputs;
    std::function<std::shared_ptr<coreml::MLFeatureProvider>(int, std::shared_ptr<coreml::MLFeatureProvider>)>
        change;

  private:
    std::shared_ptr<UnifiedModel> inner_;
};

inline std::shared_ptr<WrappedModel> wrap(const std::filesystem::path& folder) {
    return std::make_shared<WrappedModel>(CoreMLUnifiedModel::load(folder, coreml::MLModelConfiguration{}));
}

// The output without the named features.
inline std::shared_ptr<coreml::MLFeatureProvider> without(const coreml::MLFeatureProvider& output,
                                                          std::initializer_list<std::string> names) {
    std::map<std::string, coreml::MLFeatureValue> kept;
    for (const std::string& name : output.featureNames()) {
        if (std::find(names.begin(), names.end(), name) == names.end())
            kept[name] = *output.featureValue(name);
    }
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(kept));
}

// The scripted transducer of the unified shapes: state [2, 1, 640], a 4-channel encoder step whose
// channel 0 is the frame code, blank 1024 as the fallback answer.
inline ondrel::test::ScriptedTransducerOptions unifiedScriptedOptions() {
    ondrel::test::ScriptedTransducerOptions options;
    options.hiddenSize = 4;
    options.decoderLayers = 2;
    options.decoderHidden = 640;
    options.frameCodes = 8;
    options.classes = 4;
    options.fallback.tokenId = 1024;
    return options;
}

// Scripted encoder, decoder, joint and vocabulary in one folder, loaded and wrapped.
struct ScriptedUnified {
    foundation::ScopedTemporaryDirectory tmp{"unified-scripted"};
    std::shared_ptr<WrappedModel> encoder, decoder, joint;
    std::shared_ptr<const Tokenizer> tokenizer;

    ScriptedUnified(std::int64_t melFrames, const std::vector<int>& codes,
                    const ondrel::test::ScriptedTransducerOptions& options,
                    const std::map<int, std::string>& pieces) {
        const std::filesystem::path folder = tmp.path();
        ondrel::test::writeScriptedUnifiedEncoder(folder / "encoder.mlmodelc", melFrames, codes);
        ondrel::test::writeScriptedDecoder(folder / "decoder.mlmodelc", options);
        ondrel::test::writeScriptedJoint(folder / "joint.mlmodelc", options);
        std::string json = "{";
        for (const auto& [id, piece] : pieces)
            json += (json.size() > 1 ? ",\"" : "\"") + std::to_string(id) + "\":\"" + piece + "\"";
        std::ofstream(folder / "vocab.json") << json << "}";
        encoder = wrap(folder / "encoder.mlmodelc");
        decoder = wrap(folder / "decoder.mlmodelc");
        joint = wrap(folder / "joint.mlmodelc");
        tokenizer = std::make_shared<const Tokenizer>(folder / "vocab.json");
    }
    UnifiedModels models() const { return {encoder, decoder, joint}; }
};

} // namespace solvane::unifiedtest
