// Value types shared by every speech recognizer of the package: configuration, results with token
// and word timings, stage metrics, the recognizer error, model constants, and the grouping of token
// pieces into timed words. All records are plain values and may be passed between threads.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtConfig.hpp"
#include "Solvane/Shared/SolvaneError.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvane {

// Configuration of the batch transducer recognizer. A default-constructed value holds every default.
struct ASRConfig {
    int sampleRate = 16000;
    TdtConfig tdtConfig = TdtConfig::defaultConfig();
    int encoderHiddenSize = 1024;
    int parallelChunkConcurrency = 4;
    bool streamingEnabled = true;
    int streamingThreshold = 480000; // samples: 30 s at 16 kHz
    bool melChunkContext = true;
    bool dualDecodeArbitration = false;

    ASRConfig() = default;
    // Stores every argument as given, except that a parallelChunkConcurrency of 1 or less becomes 1.
    ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize, int parallelChunkConcurrency,
              bool streamingEnabled, int streamingThreshold, bool melChunkContext, bool dualDecodeArbitration);

    static ASRConfig defaultConfig() { return {}; }

    bool operator==(const ASRConfig&) const = default;
};

// One emitted token: its piece as the vocabulary spells it, and seconds from the start of the stream.
struct TokenTiming {
    std::string token;
    int tokenId = 0;
    double startTime = 0.0;
    double endTime = 0.0;
    float confidence = 0.0f;

    bool operator==(const TokenTiming&) const = default;
};

struct WordTiming {
    std::string word;
    double startTime = 0.0;
    double endTime = 0.0;

    bool operator==(const WordTiming&) const = default;
};

// Stage timings of one recognition (seconds), speed in times real time and memory in megabytes.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0.0;
    double encoderTime = 0.0;
    double decoderTime = 0.0;
    double totalProcessingTime = 0.0;
    float rtfx = 0.0f;
    float peakMemoryMB = 0.0f;
    std::optional<float> gpuUtilization; // percent

    // A multi-line report of the fields, without a final line feed.
    std::string summary() const;

    bool operator==(const ASRPerformanceMetrics&) const = default;
};

// The outcome of one recognition.
struct ASRResult {
    std::string text;
    float confidence = 0.0f;
    double duration = 0.0;       // seconds of audio
    double processingTime = 0.0; // seconds spent recognizing
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // duration / processingTime, divided in 32-bit floats; infinite or NaN for a zero processing time.
    float rtfx() const;

    // A copy with the given text and vocabulary term lists (absent lists replace present ones).
    ASRResult withRescoring(std::string text, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;

    bool operator==(const ASRResult&) const = default;
};

// Encoded form: JSON objects keyed by the field names, in field order; absent optional fields are
// left out when encoding and may be missing (or null) when decoding. Every other field is required;
// a missing key or a value of the wrong type throws nlohmann::json::exception.
void to_json(nlohmann::ordered_json& json, const TokenTiming& value);
void to_json(nlohmann::ordered_json& json, const WordTiming& value);
void to_json(nlohmann::ordered_json& json, const ASRPerformanceMetrics& value);
void to_json(nlohmann::ordered_json& json, const ASRResult& value);
void from_json(const nlohmann::ordered_json& json, TokenTiming& value);
void from_json(const nlohmann::ordered_json& json, WordTiming& value);
void from_json(const nlohmann::ordered_json& json, ASRPerformanceMetrics& value);
void from_json(const nlohmann::ordered_json& json, ASRResult& value);
void from_json(const nlohmann::json& json, TokenTiming& value);
void from_json(const nlohmann::json& json, WordTiming& value);
void from_json(const nlohmann::json& json, ASRPerformanceMetrics& value);
void from_json(const nlohmann::json& json, ASRResult& value);

// The error of the recognizers. what() is the description of the kind.
class ASRError : public SolvaneError {
public:
    enum class Kind {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        encoderInstantiationFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    static ASRError processingFailed(std::string message);
    static ASRError unsupportedPlatform(std::string message);
    // `underlyingError` is the description of the error that made the conversion fail.
    static ASRError streamingConversionFailed(std::string underlyingError);
    static ASRError fileAccessFailed(std::filesystem::path location, std::string underlyingError);
    static ASRError encoderInstantiationFailed(std::string message);
    static ASRError notInitialized();
    static ASRError invalidAudioData();
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();

    Kind kind() const { return kind_; }
    // The message of processingFailed, unsupportedPlatform and encoderInstantiationFailed.
    const std::string& message() const { return message_; }
    // The description of the underlying error of streamingConversionFailed and fileAccessFailed.
    const std::string& underlyingError() const { return underlyingError_; }
    // The file of fileAccessFailed.
    const std::filesystem::path& location() const { return location_; }

private:
    ASRError(Kind kind, std::string description, std::string message, std::string underlyingError,
             std::filesystem::path location);

    Kind kind_;
    std::string message_;
    std::string underlyingError_;
    std::filesystem::path location_;
};

// Model constants shared by the transducer recognizers.
namespace ASRConstants {
inline constexpr int sampleRate = 16000;
inline constexpr double maxDurationSeconds = 15.0;
inline constexpr int maxModelSamples = 240000;
inline constexpr double minimumAudioDurationSeconds = 0.3;
inline constexpr int melHopSize = 160;
inline constexpr int encoderSubsampling = 8;
inline constexpr int encoderHiddenSize = 1024;
inline constexpr int decoderHiddenSize = 640;
inline constexpr int samplesPerEncoderFrame = 1280;
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr double highWERThreshold = 0.15;
inline constexpr std::array<int, 3> punctuationTokens{7883, 7952, 7948};
inline constexpr std::string_view sentencePieceWordBoundary = "\xE2\x96\x81"; // U+2581
inline constexpr int standardOverlapFrames = 25;
inline constexpr float minConfidence = 0.1f;
inline constexpr float maxConfidence = 1.0f;

// Encoder frames for a sample count: samples / 1280, rounded up.
std::int64_t calculateEncoderFrames(std::int64_t from);
// The fewest samples of 0.3 s at the sample rate (4800 at 16 kHz).
std::int64_t minimumRequiredSamples(int forSampleRate);
} // namespace ASRConstants

// Groups token pieces into words: a piece starting with U+2581 or a space begins a word; "<blank>",
// "<pad>" and empty pieces are skipped. A word runs from its first piece's start to its last's end.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& from);

} // namespace solvane
