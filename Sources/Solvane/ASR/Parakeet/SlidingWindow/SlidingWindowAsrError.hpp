// The error of the sliding-window recognizer and its session; each case has a fixed English description.
#pragma once

#include "Solvane/Shared/AudioSampleSource.hpp"
#include "Solvane/Shared/SolvaneError.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace solvane {

// "microphone" or "system".
std::string_view audioSourceName(AudioSource source);

class SlidingWindowAsrError : public SolvaneError {
  public:
    enum class Kind {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    // `underlyingError` is the description of the error behind it.
    static SlidingWindowAsrError audioBufferProcessingFailed(const std::string& underlyingError);
    static SlidingWindowAsrError audioConversionFailed(const std::string& underlyingError);
    static SlidingWindowAsrError modelProcessingFailed(const std::string& underlyingError);
    static SlidingWindowAsrError invalidConfiguration(const std::string& message);
    static SlidingWindowAsrError modelsNotLoaded();
    static SlidingWindowAsrError bufferOverflow();

    Kind kind() const { return kind_; }
    // The source of streamAlreadyExists.
    std::optional<AudioSource> source() const { return source_; }
    // The message of invalidConfiguration, or the underlying description of the three failures.
    const std::string& detail() const { return detail_; }

  private:
    SlidingWindowAsrError(Kind kind, const std::string& description, std::string detail,
                          std::optional<AudioSource> source)
        : SolvaneError(description), kind_(kind), detail_(std::move(detail)), source_(source) {}

    Kind kind_;
    std::string detail_;
    std::optional<AudioSource> source_;
};

} // namespace solvane
