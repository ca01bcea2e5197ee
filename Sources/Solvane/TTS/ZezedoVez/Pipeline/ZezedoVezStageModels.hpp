// Where the synthesis chain takes its stage models from, one stage at a time just before the stage runs:
// the model store, or anything else that hands out loaded models by stage.
#pragma once

#include "Solvane/TTS/ZezedoVez/ZezedoVezStage.hpp"

#include <memory>

namespace coreml {
class MLModel;
}

namespace solvane {

class ZezedoVezStageModels {
  public:
    virtual ~ZezedoVezStageModels() = default;
    // The loaded model of the stage; throws ZezedoVezError::modelNotLoaded(bundle name) when there is none.
    virtual std::shared_ptr<coreml::MLModel> model(ZezedoVezStage stage) const = 0;
};

} // namespace solvane
