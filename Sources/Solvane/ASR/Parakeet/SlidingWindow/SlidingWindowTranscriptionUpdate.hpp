// One report of the sliding-window recognizer: a window's text, whether it is confirmed (it will not change)
// or volatile (the latest reading), its confidence, when it was emitted and its tokens with their times.
#pragma once

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace solvane {

struct SlidingWindowTranscriptionUpdate {
    std::string text;
    bool isConfirmed = false;
    float confidence = 0;
    std::chrono::system_clock::time_point timestamp;
    std::vector<std::int64_t> tokenIds;
    std::vector<TokenTiming> tokenTimings;

    // The token texts of the timings, in order.
    std::vector<std::string> tokens() const {
        std::vector<std::string> result;
        result.reserve(tokenTimings.size());
        for (const TokenTiming& timing : tokenTimings)
            result.push_back(timing.token);
        return result;
    }

    bool operator==(const SlidingWindowTranscriptionUpdate&) const = default;
};

} // namespace solvane
