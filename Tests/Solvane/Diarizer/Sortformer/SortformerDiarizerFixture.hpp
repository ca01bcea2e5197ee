// Shared pieces of the streaming Sortformer diarizer tests: the tone model compiled and loaded once per test
// program (copies of the loaded models share it), a diarizer whose model steps can be recorded or made to
// fail once, and a comparison of two streams.
#pragma once

#include "Solvane/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerError.hpp"

#include "Support/SortformerToneModel.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace ondrel::test {

inline const solvane::SortformerModels& sortformerToneModels() {
    static const foundation::ScopedTemporaryDirectory dir{"sortformer-diarizer"};
    static const solvane::SortformerModels models = solvane::SortformerModels::load(
        solvane::SortformerConfig::default_, writeSortformerToneModel(dir.path() / "tone.mlmodelc"),
        coreml::MLComputeUnits::cpuOnly);
    return models;
}

// Records the features of every model step; the step numbered failAtStep (counting every step from 0)
// throws instead, once.
class ScriptedSortformerDiarizer : public solvane::SortformerDiarizer {
  public:
    using SortformerDiarizer::SortformerDiarizer;

    std::vector<std::vector<float>> chunks;
    std::optional<int> failAtStep;
    int steps = 0;

  protected:
    solvane::SortformerModels::MainModelOutput
    runModel(const solvane::SortformerModels& models, std::span<const float> chunk, std::int64_t chunkLength,
             const solvane::SortformerStreamingState& state) override {
        const int step = steps++;
        if (failAtStep && step == *failAtStep) {
            failAtStep.reset();
            throw solvane::SortformerError::inferenceFailed("scripted failure");
        }
        chunks.emplace_back(chunk.begin(), chunk.end());
        return SortformerDiarizer::runModel(models, chunk, chunkLength, state);
    }
};

inline std::shared_ptr<ScriptedSortformerDiarizer>
loadedSortformerDiarizer(const solvane::SortformerConfig& config = solvane::SortformerConfig::default_) {
    auto diarizer = std::make_shared<ScriptedSortformerDiarizer>(config);
    diarizer->initialize(sortformerToneModels());
    return diarizer;
}

// Same streaming memory, frame count and timeline.
inline void expectSameStream(const solvane::SortformerDiarizer& a, const solvane::SortformerDiarizer& b) {
    const auto sa = a.state(), sb = b.state();
    EXPECT_EQ(sa.spkcache, sb.spkcache);
    EXPECT_EQ(sa.spkcacheLength, sb.spkcacheLength);
    EXPECT_EQ(sa.spkcachePreds, sb.spkcachePreds);
    EXPECT_EQ(sa.fifo, sb.fifo);
    EXPECT_EQ(sa.fifoLength, sb.fifoLength);
    EXPECT_EQ(sa.fifoPreds, sb.fifoPreds);
    EXPECT_EQ(sa.meanSilenceEmbedding, sb.meanSilenceEmbedding);
    EXPECT_EQ(sa.silenceFrameCount, sb.silenceFrameCount);
    EXPECT_EQ(a.numFramesProcessed(), b.numFramesProcessed());
    EXPECT_TRUE(a.timeline()->takeSnapshot() == b.timeline()->takeSnapshot());
}

} // namespace ondrel::test
