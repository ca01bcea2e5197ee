// A model of the SenseVoice and Paraformer recognizers whose outputs a test scripts, and which keeps a copy
// of every input it was given, for tests about the recognizers' own logic (exact inputs, malformed outputs).
#pragma once

#include "Solvane/ASR/SenseVoice/UtteranceModel.hpp"

#include "Platform/CoreML/MLMultiArray.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace solvane::test {

class ScriptedUtteranceModel final : public UtteranceModel {
  public:
    using Outputs = std::map<std::string, coreml::MLFeatureValue>;
    using Script = std::function<Outputs(const coreml::MLFeatureProvider& inputs)>;

    explicit ScriptedUtteranceModel(Script script) : script_(std::move(script)) {}
    // Always the same outputs.
    explicit ScriptedUtteranceModel(Outputs outputs)
        : script_([outputs](const coreml::MLFeatureProvider&) { return outputs; }) {}

    std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& inputs) const override {
        Outputs seen;
        for (const auto& name : inputs.featureNames()) {
            const auto array = coreml::multiArrayFeature(inputs, name);
            auto copy = coreml::MLMultiArray::make(array->shape(), array->dataType());
            coreml::writeFloats(*copy, coreml::readFloats(*array));
            seen.emplace(name, copy);
        }
        calls_.push_back(seen);
        return std::make_shared<coreml::MLDictionaryFeatureProvider>(script_(inputs));
    }

    // The inputs of each call, copied.
    const std::vector<Outputs>& calls() const { return calls_; }
    std::shared_ptr<coreml::MLMultiArray> input(std::size_t call, const std::string& name) const {
        return calls_.at(call).at(name).multiArrayValue();
    }

  private:
    Script script_;
    mutable std::vector<Outputs> calls_;
};

// A float32 array of the shape whose values come from `value(linear index)`.
inline std::shared_ptr<coreml::MLMultiArray>
filledArray(std::vector<std::int64_t> shape, const std::function<float(std::int64_t)>& value,
            coreml::MLMultiArrayDataType type = coreml::MLMultiArrayDataType::float32) {
    auto array = coreml::MLMultiArray::make(std::move(shape), type);
    std::vector<float> values(static_cast<std::size_t>(array->count()));
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = value(static_cast<std::int64_t>(i));
    coreml::writeFloats(*array, values);
    return array;
}

} // namespace solvane::test
