// The two functions of the stateful flow-LM model ("pocket_state.mlmodelc"), which share the key-value cache
// kept inside the model as state.
#pragma once

#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsModel.hpp"

#include <memory>

namespace solvane {

struct PocketTtsStateModels {
    std::shared_ptr<PocketTtsModel> prefill;
    std::shared_ptr<PocketTtsModel> generate;
};

} // namespace solvane
