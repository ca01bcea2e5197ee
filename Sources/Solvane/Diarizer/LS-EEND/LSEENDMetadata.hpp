// The LS-EEND model's own description of its geometry, stored as a JSON object of sixteen snake-case keys
// under the model's user-metadata key "config", and the sizes derived from it. Every size the diarizer
// allocates comes from here, so a decoded record is checked before anything is allocated.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace solvane {

struct LSEENDMetadata {
    // A "config" text that is not JSON, lacks one of the sixteen keys or holds a value of the wrong type.
    class DecodingError : public SolvaneError {
      public:
        using SolvaneError::SolvaneError;
    };

    std::int64_t chunkSize = 0;
    float frameDurationSeconds = 0.0f;
    std::int64_t maxSpeakers = 0;
    std::int64_t sampleRate = 0;
    std::int64_t maxNspks = 0;
    std::int64_t hopLength = 0;
    std::int64_t winLength = 0;
    std::int64_t nMels = 0;
    std::int64_t contextSize = 0;
    std::int64_t subsampling = 0;
    std::int64_t convDelay = 0;
    std::int64_t nUnits = 0;
    std::int64_t nHeads = 0;
    std::int64_t encNLayers = 0;
    std::int64_t decNLayers = 0;
    std::int64_t convKernelSize = 0;

    // Every key is required; keys beyond the sixteen are ignored. Throws DecodingError.
    static LSEENDMetadata decode(std::string_view json);
    // The sixteen keys in declaration order.
    std::string encode() const;

    // Feature frames in one model input: (chunkSize - 1) x subsampling + 2 x contextSize + 1.
    std::int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
    // The smallest power of two at least winLength.
    std::int64_t nFFT() const;
    std::int64_t headDim() const { return nHeads == 0 ? 0 : nUnits / nHeads; }

    // Throws LSEENDError::initializationFailed naming the field when a size is not positive (convDelay and
    // contextSize may be 0), the frame duration is not finite and positive, or an array the model needs would
    // overflow or exceed maxArrayElements.
    void validate() const;
    // validate(), plus what streaming features need: subsampling at most 2 x contextSize + 1 (so that a
    // padded chunk is at least as long as the step between chunks) and a hop at most nFFT / 2.
    void validateForStreaming() const;

    static constexpr std::int64_t maxArrayElements = std::int64_t{1} << 28;

    bool operator==(const LSEENDMetadata&) const = default;
};

} // namespace solvane
