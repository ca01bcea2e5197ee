// Side interfaces a streaming recognizer may offer besides StreamingAsrManager: the stream time of each
// token, the raw vocabulary piece of each token, and the stream times of confirmed ends of utterance.
// Each returns a copy taken under the recognizer's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace solvane {

class StreamingAsrTokenTimestampProvider {
  public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    // Milliseconds of stream time, one entry per token since the last finish or reset.
    virtual std::vector<std::int64_t> getTokenTimestampsMs() = 0;
};

class StreamingAsrRawTokenProvider {
  public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    // The vocabulary piece of each token ("<id:N>" for an id without one).
    virtual std::vector<std::string> getRawTokenStrings() = 0;
};

class StreamingAsrEouProvider {
  public:
    virtual ~StreamingAsrEouProvider() = default;
    // Milliseconds of stream time of each confirmed end of utterance.
    virtual std::vector<std::int64_t> getEouTimestampsMs() = 0;
};

} // namespace solvane
