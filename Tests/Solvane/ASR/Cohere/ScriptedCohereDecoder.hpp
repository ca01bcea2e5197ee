// A Cohere decoder whose answers come from a script and which records what every step was given, for tests
// of the decoding loop's own logic (forced prompt, masks, caches handed back, step limits).
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Solvane/ASR/Cohere/CohereModel.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ondrel::test {

struct CohereDecoderStep {
    int inputId = 0;
    int positionId = 0;
    std::vector<std::int64_t> selfMaskShape;
    std::vector<float> selfMask;
    std::vector<float> crossMask;
    coreml::MLMultiArrayDataType cacheType = coreml::MLMultiArrayDataType::float32;
    coreml::MLMultiArrayDataType maskType = coreml::MLMultiArrayDataType::float32;
    bool cachesAreLastOutputs = false; // every cache input is the very array the previous step returned
};

class ScriptedCohereDecoder final : public solvane::CohereModel {
  public:
    // `cacheType` none: "k_cache_0" is declared without a multi-array constraint.
    explicit ScriptedCohereDecoder(std::optional<coreml::MLMultiArrayDataType> cacheType);

    const coreml::MLModelDescription& modelDescription() const override { return description_; }
    std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& inputs) const override;

    // The id given the top score at each step (by position); 500 when unset.
    std::function<int(int position)> choose;
    // Outputs left out of every answer.
    std::set<std::string> omit;
    std::size_t vocabulary = 16384;

    mutable std::vector<CohereDecoderStep> steps;

  private:
    coreml::MLModelDescription description_;
    mutable std::vector<std::shared_ptr<coreml::MLMultiArray>> lastCaches_;
};

} // namespace ondrel::test
