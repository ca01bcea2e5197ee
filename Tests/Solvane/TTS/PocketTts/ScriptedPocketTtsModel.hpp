// A PocketTTS model double for tests about the pipeline's own logic: a description made of output names
// and shapes, a scripted answer per call, and every call's inputs kept.
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsModel.hpp"
#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::test {

using Shape = std::vector<std::int64_t>;
using Features = std::vector<std::pair<std::string, Shape>>;
using Arrays = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;

// Every feature becomes a multi-array whose shape constraint is the given shape; names keep their
// given order, and a repeated name is overwritten in the by-name map but listed twice in the names
// vector.
inline coreml::MLModelDescription describeModel(const Features& outputs, const Features& inputs = {}) {
    coreml::MLModelDescription description;
    const auto add = [](auto& byName, auto& names, const std::pair<std::string, Shape>& feature) {
        coreml::MLFeatureDescription d;
        d.name = feature.first;
        d.type = coreml::MLFeatureType::multiArray;
        coreml::MLMultiArrayConstraint constraint;
        constraint.shape = feature.second;
        d.multiArrayConstraint = constraint;
        byName[feature.first] = d;
        names.push_back(feature.first);
    };
    for (const auto& output : outputs)
        add(description.outputDescriptionsByName, description.outputNames, output);
    for (const auto& input : inputs)
        add(description.inputDescriptionsByName, description.inputNames, input);
    return description;
}

// prediction is const yet records into calls, which is why calls is mutable; Respond decides the
// outputs and may leave any out, so a test can simulate a missing output.
class ScriptedPocketTtsModel final : public solvane::PocketTtsModel {
  public:
    using Respond = std::function<Arrays(const Arrays& inputs)>;

    ScriptedPocketTtsModel(coreml::MLModelDescription description, Respond respond)
        : description_(std::move(description)), respond_(std::move(respond)) {}

    std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& inputs) const override {
        Arrays arrays;
        for (const auto& name : inputs.featureNames())
            arrays[name] = coreml::multiArrayFeature(inputs, name);
        calls.push_back(arrays);
        std::map<std::string, coreml::MLFeatureValue> out;
        // Outputs need not match the description: whatever names Respond returns are passed
        // through.
        for (auto& [name, array] : respond_(arrays))
            out[name] = array;
        return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(out));
    }
    const coreml::MLModelDescription& modelDescription() const override { return description_; }

    // The inputs of each call, in call order; tests read them as calls.at(0).at("audio").
    mutable std::vector<Arrays> calls;

  private:
    coreml::MLModelDescription description_;
    Respond respond_;
};

inline std::shared_ptr<coreml::MLMultiArray> floatArray(Shape shape, const std::vector<float>& values) {
    return coreml::makeArray(std::move(shape), coreml::MLMultiArrayDataType::float32, values);
}

// The description of the PocketTTSError.processingFailed that `call` throws, or "no error".
template <typename Call> std::string processingFailure(Call&& call) {
    // A PocketTTSError of another kind fails the EXPECT but still returns its payload; exceptions
    // of any other type propagate out of the test.
    try {
        call();
    } catch (const solvane::PocketTTSError& error) {
        EXPECT_EQ(error.kind(), solvane::PocketTTSError::Kind::processingFailed) << error.what();
        // Returns the payload rather than what(), because what() for processingFailed adds the
        // "Processing failed: " prefix.
        return error.payload();
    }
    return "no error";
}

} // namespace ondrel::test
