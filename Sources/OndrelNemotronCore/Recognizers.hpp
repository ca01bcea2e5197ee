// The engine's recognizers: the English-only Nemotron recognizer, or the multilingual one, built with
// a model configuration of the chosen compute units (low-precision GPU accumulation allowed).
#pragma once

#include "OndrelNemotronCore/OndrelNemotronMain.hpp"

namespace ondrel_nemotron {

std::unique_ptr<DictationRecognizer> makeRecognizer(Engine::Kind kind, const ComputeUnitChoice& units);

} // namespace ondrel_nemotron
