// One state of the punctuation commit layer as its caller sees it: the settled text, the tentative tail,
// both joined, why the last commit happened and when the update was made.
#pragma once

#include "Solvane/ASR/Shared/CommitReason.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace solvane {

struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    std::string totalText; // committedText followed directly by ghostText
    std::optional<CommitReason> lastCommitReason;
    std::chrono::system_clock::time_point timestamp;
};

} // namespace solvane
