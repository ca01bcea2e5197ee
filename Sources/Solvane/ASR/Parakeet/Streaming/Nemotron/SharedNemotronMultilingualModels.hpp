// One loaded multilingual Nemotron model set that several recognizers use at once: the models, the bundle
// configuration and the tokenizer. Nothing in it is written after it is built, and loaded models predict
// safely from several threads, so the set needs no lock; every recognizer keeps its own stream state.
#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

#include <memory>

namespace solvane {

struct SharedNemotronMultilingualModels {
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> decoder;
    std::shared_ptr<coreml::MLModel> joint;
    std::shared_ptr<coreml::MLModel> decoderJoint;
    std::shared_ptr<coreml::MLModel> decoderJointArgmax;
    std::shared_ptr<coreml::MLModel> decoderJointNoEncProj;
    std::shared_ptr<coreml::MLModel> jointNoEncProjBatched;
    bool encoderIsStateful = false;
    NemotronMultilingualStreamingConfig config;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    std::shared_ptr<coreml::MLModelConfiguration> mlConfiguration;
};

} // namespace solvane
