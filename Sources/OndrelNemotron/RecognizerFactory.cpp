#include "OndrelNemotron/RecognizerFactory.hpp"

#include <stdexcept>

namespace ondrel_nemotron {

std::unique_ptr<DictationRecognizer> makeRecognizer(Engine::Kind kind, const ComputeUnitChoice& units) {
    (void)units;
    // The Nemotron recognizers join the build through their adapters; until then start-up reports
    // which one is missing as a model-loading failure.
    if (kind == Engine::Kind::english) throw std::runtime_error("The English Nemotron recognizer is not in this build");
    throw std::runtime_error("The multilingual Nemotron recognizer is not in this build");
}

} // namespace ondrel_nemotron
