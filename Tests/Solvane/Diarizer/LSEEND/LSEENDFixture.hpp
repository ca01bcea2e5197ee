// Shared pieces of the LS-EEND tests: the tone model compiled once per test program, and a failing variant.
#pragma once

#include "Solvane/Diarizer/LS-EEND/LSEENDModel.hpp"

#include "Support/LSEENDToneModel.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <memory>

namespace ondrel::test {

inline std::shared_ptr<solvane::LSEENDModel> lseendToneModel() {
    static const foundation::ScopedTemporaryDirectory dir{"lseend-model"};
    static const auto model =
        std::make_shared<solvane::LSEENDModel>(writeLSEENDToneModel(dir.path() / "tone.mlmodelc"));
    return model;
}

// A new tone model whose predictions fail once the state counted `predictions` of them.
inline std::shared_ptr<solvane::LSEENDModel> lseendFailingToneModel(int predictions) {
    static const foundation::ScopedTemporaryDirectory dir{"lseend-failing"};
    LSEENDToneModelOptions options;
    options.failAfterPredictions = predictions;
    return std::make_shared<solvane::LSEENDModel>(
        writeLSEENDToneModel(dir.path() / ("fail-" + std::to_string(predictions) + ".mlmodelc"), options));
}

} // namespace ondrel::test
