#include "OndrelNemotronCore/Recognizers.hpp"

#include "OndrelNemotronCore/EnglishRecognizer.hpp"
#include "Solvane/Shared/MLModelConfigurationUtils.hpp"

#include <stdexcept>

namespace ondrel_nemotron {

std::unique_ptr<DictationRecognizer> makeRecognizer(Engine::Kind kind, const ComputeUnitChoice& units) {
    auto configuration = solvane::MLModelConfigurationUtils::defaultConfiguration(
        units.neuralEngine ? coreml::MLComputeUnits::cpuAndNeuralEngine : coreml::MLComputeUnits::cpuAndGPU);
    if (kind == Engine::Kind::english) return std::make_unique<EnglishRecognizer>(std::move(configuration));
    // The multilingual recognizer joins through its own adapter; until then start-up reports it missing.
    throw std::runtime_error("The multilingual Nemotron recognizer is not in this build");
}

} // namespace ondrel_nemotron
