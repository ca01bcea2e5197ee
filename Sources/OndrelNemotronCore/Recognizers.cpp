/*
 * Builds the recognizer for a kind: English gets the English recognizer, every other kind the
 * multilingual one, both with one default configuration.
 */
#include "OndrelNemotronCore/Recognizers.hpp"

#include "OndrelNemotronCore/EnglishRecognizer.hpp"
#include "OndrelNemotronCore/MultilingualRecognizer.hpp"
#include "Solvane/Shared/MLModelConfigurationUtils.hpp"

namespace ondrel_nemotron {

std::unique_ptr<DictationRecognizer> makeRecognizer(Engine::Kind kind, const ComputeUnitChoice& units) {
    // The neural-engine choice selects CPU plus Neural Engine; otherwise CPU plus GPU.
    auto configuration = solvane::MLModelConfigurationUtils::defaultConfiguration(
        units.neuralEngine ? coreml::MLComputeUnits::cpuAndNeuralEngine : coreml::MLComputeUnits::cpuAndGPU);
    if (kind == Engine::Kind::english) return std::make_unique<EnglishRecognizer>(std::move(configuration));
    return std::make_unique<MultilingualRecognizer>(std::move(configuration));
}

} // namespace ondrel_nemotron
