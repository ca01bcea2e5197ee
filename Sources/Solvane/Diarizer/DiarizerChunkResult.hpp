// The probabilities of one diarizer step as handed to the timeline: finalized frames, which never change
// again, followed by tentative frames that a later step may revise. Both arrays are frame-major.
#pragma once

#include <cstdint>
#include <vector>

namespace solvane {

struct DiarizerChunkResult {
    std::vector<float> finalizedPredictions;
    std::int64_t finalizedFrameCount = 0;
    // Absolute frame of the first finalized frame, as the producing diarizer counts it.
    std::int64_t startFrame = 0;
    std::vector<float> tentativePredictions;
    std::int64_t tentativeFrameCount = 0;

    DiarizerChunkResult() = default;
    DiarizerChunkResult(std::int64_t startFrame_, std::vector<float> finalizedPredictions_,
                        std::int64_t finalizedFrameCount_, std::vector<float> tentativePredictions_,
                        std::int64_t tentativeFrameCount_)
        : finalizedPredictions(std::move(finalizedPredictions_)), finalizedFrameCount(finalizedFrameCount_),
          startFrame(startFrame_), tentativePredictions(std::move(tentativePredictions_)),
          tentativeFrameCount(tentativeFrameCount_) {}

    std::int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }

    // Values by frame relative to the chunk; 0 outside the chunk's frames or slots.
    float probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
        return lookup(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
    }
    float tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
        return lookup(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
    }

    friend bool operator==(const DiarizerChunkResult&, const DiarizerChunkResult&) = default;

  private:
    static float lookup(const std::vector<float>& values, std::int64_t frameCount, std::int64_t speaker,
                        std::int64_t frame, std::int64_t numSpeakers) {
        if (frame < 0 || frame >= frameCount || speaker < 0 || speaker >= numSpeakers) return 0.0f;
        const auto index = static_cast<std::size_t>(frame * numSpeakers + speaker);
        return index < values.size() ? values[index] : 0.0f;
    }
};

} // namespace solvane
