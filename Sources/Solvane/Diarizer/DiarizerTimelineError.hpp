// Error of the diarization timeline: a prediction array whose length is not a whole number of frames.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <cstdint>
#include <string>

namespace solvane {

class DiarizerTimelineError : public SolvaneError {
  public:
    enum class Kind { misalignedFinalizedPredictions, misalignedTentativePredictions };

    static DiarizerTimelineError misalignedFinalizedPredictions(std::int64_t count,
                                                                std::int64_t numSpeakers) {
        return DiarizerTimelineError(Kind::misalignedFinalizedPredictions, count, numSpeakers);
    }
    static DiarizerTimelineError misalignedTentativePredictions(std::int64_t count,
                                                                std::int64_t numSpeakers) {
        return DiarizerTimelineError(Kind::misalignedTentativePredictions, count, numSpeakers);
    }

    Kind kind() const { return kind_; }
    // The number of values in the offending array, and the timeline's slot count.
    std::int64_t count() const { return count_; }
    std::int64_t numSpeakers() const { return numSpeakers_; }

  private:
    DiarizerTimelineError(Kind kind, std::int64_t count, std::int64_t numSpeakers)
        : SolvaneError(std::string("The number of ") +
                       (kind == Kind::misalignedFinalizedPredictions ? "finalized" : "tentative") +
                       " predictions (" + std::to_string(count) + ") isn't a " +
                       "multiple of the speaker count (" + std::to_string(numSpeakers) + ")."),
          kind_(kind), count_(count), numSpeakers_(numSpeakers) {}

    Kind kind_;
    std::int64_t count_;
    std::int64_t numSpeakers_;
};

} // namespace solvane
