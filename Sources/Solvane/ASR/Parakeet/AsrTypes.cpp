/*
 * Holds the bodies of the shared recognizer value types. These cover the config constructor,
 * result copies with rescored text, a printable metrics report, and error factories that build
 * each kind's description. It also has the JSON encoding and decoding of timings, metrics and
 * results, the encoder-frame arithmetic, and the grouping of token pieces into timed words.
 * Decoding reads each object into a fresh local value and moves it into place only once every
 * field has been read, so a throw partway leaves the target unchanged.
 */
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"

#include "Solvane/Shared/StringUtils.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

namespace solvane {

ASRConfig::ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize, int parallelChunkConcurrency,
                     bool streamingEnabled, int streamingThreshold, bool melChunkContext, bool dualDecodeArbitration)
    : sampleRate(sampleRate),
      tdtConfig(std::move(tdtConfig)),
      encoderHiddenSize(encoderHiddenSize),
      parallelChunkConcurrency(parallelChunkConcurrency <= 1 ? 1 : parallelChunkConcurrency),
      streamingEnabled(streamingEnabled),
      streamingThreshold(streamingThreshold),
      melChunkContext(melChunkContext),
      dualDecodeArbitration(dualDecodeArbitration) {}

// MARK: - Results

float ASRResult::rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    // Only the text and the two term lists are replaced; confidence, timings and metrics carry
    // over from this result.
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

std::string ASRPerformanceMetrics::summary() const {
    // snprintf truncates rather than overflows if the report would pass 511 characters.
    char buffer[512];
    // "N/A" when there is no GPU figure, otherwise one decimal and a percent sign, e.g. 12.0
    // becomes "12.0%".
    const std::string gpu = [&] {
        if (!gpuUtilization) return std::string("N/A");
        char g[64];
        std::snprintf(g, sizeof g, "%.1f%%", static_cast<double>(*gpuUtilization));
        return std::string(g);
    }();
    std::snprintf(buffer, sizeof buffer,
                  "Performance Metrics:\n- Preprocessor: %.3fs\n- Encoder: %.3fs\n- Decoder: %.3fs\n- Total: %.3fs\n"
                  "- RTFx: %.1fx real-time\n- Peak Memory: %.1f MB\n- GPU Utilization: ",
                  preprocessorTime, encoderTime, decoderTime, totalProcessingTime, static_cast<double>(rtfx),
                  static_cast<double>(peakMemoryMB));
    // Adding the char buffer to a std::string concatenates, so the GPU text lands right after "GPU
    // Utilization: ".
    return buffer + gpu;
}

// MARK: - Encoded form

namespace {

// A 32-bit float as the double whose shortest text is the float's shortest text, so 0.9f is written
// as 0.9 rather than 0.8999999761581421. Reading it back as a float gives the same float.
double encodeFloat(float value) {
    // NaN and infinities skip the text round trip and are widened as they are.
    if (!std::isfinite(value)) return static_cast<double>(value);
    char text[32];
    // to_chars with no format writes the shortest text that reads back as the same float, e.g.
    // 0.9f becomes "0.9", which is then parsed as the double 0.9.
    const auto result = std::to_chars(text, text + sizeof text, value);
    double wide = 0.0;
    std::from_chars(text, result.ptr, wide);
    return wide;
}

template <typename Json>
const Json& member(const Json& json, const char* key) {
    return json.at(key); // throws out_of_range (403) when missing, type_error when not an object
}

template <typename Json>
double number(const Json& json, const char* key) {
    const Json& value = member(json, key);
    // Both integer and floating JSON numbers pass; a numeric string such as "1.5" is rejected.
    if (!value.is_number()) {
        throw Json::type_error::create(302, std::string("\"") + key + "\" must be a number, but is " + value.type_name(),
                                       &value);
    }
    return value.template get<double>();
}

template <typename Json>
int integer(const Json& json, const char* key) {
    const Json& value = member(json, key);
    // A JSON number written with a fraction, such as 3.0, is stored as a float by nlohmann and is
    // rejected here.
    if (!value.is_number_integer()) {
        throw Json::type_error::create(302, std::string("\"") + key + "\" must be an integer, but is " + value.type_name(),
                                       &value);
    }
    return value.template get<int>();
}

template <typename Json>
std::string text(const Json& json, const char* key) {
    // get<std::string> throws type_error when the value is not a string.
    return member(json, key).template get<std::string>();
}

// The value under `key`, or nullptr when the key is missing or null.
template <typename Json>
const Json* optionalMember(const Json& json, const char* key) {
    // A non-object goes through `member`, so an optional key fails with the same error as a
    // required one.
    if (!json.is_object()) member(json, key); // throws the type error
    const auto it = json.find(key);
    // A null value is treated as a missing key.
    return it == json.end() || it->is_null() ? nullptr : &*it;
}

template <typename Json>
void decode(const Json& json, TokenTiming& value) {
    // Decoding into a local means a missing or mistyped field throws before `value` is touched.
    TokenTiming decoded;
    decoded.token = text(json, "token");
    decoded.tokenId = integer(json, "tokenId");
    decoded.startTime = number(json, "startTime");
    decoded.endTime = number(json, "endTime");
    decoded.confidence = static_cast<float>(number(json, "confidence"));
    value = std::move(decoded);
}

template <typename Json>
void decode(const Json& json, WordTiming& value) {
    WordTiming decoded;
    decoded.word = text(json, "word");
    decoded.startTime = number(json, "startTime");
    decoded.endTime = number(json, "endTime");
    value = std::move(decoded);
}

template <typename Json>
void decode(const Json& json, ASRPerformanceMetrics& value) {
    ASRPerformanceMetrics decoded;
    decoded.preprocessorTime = number(json, "preprocessorTime");
    decoded.encoderTime = number(json, "encoderTime");
    decoded.decoderTime = number(json, "decoderTime");
    decoded.totalProcessingTime = number(json, "totalProcessingTime");
    decoded.rtfx = static_cast<float>(number(json, "rtfx"));
    decoded.peakMemoryMB = static_cast<float>(number(json, "peakMemoryMB"));
    // A missing or null gpuUtilization leaves the optional empty; a present value must be a
    // number.
    if (optionalMember(json, "gpuUtilization")) decoded.gpuUtilization = static_cast<float>(number(json, "gpuUtilization"));
    value = std::move(decoded);
}

template <typename Json>
std::optional<std::vector<std::string>> optionalTexts(const Json& json, const char* key) {
    const Json* list = optionalMember(json, key);
    if (!list) return std::nullopt;
    // Throws type_error unless the value is an array whose every element is a string.
    return list->template get<std::vector<std::string>>();
}

template <typename Json>
void decode(const Json& json, ASRResult& value) {
    ASRResult decoded;
    decoded.text = text(json, "text");
    decoded.confidence = static_cast<float>(number(json, "confidence"));
    decoded.duration = number(json, "duration");
    decoded.processingTime = number(json, "processingTime");
    if (const Json* timings = optionalMember(json, "tokenTimings")) {
        // Checked explicitly so that an object or a scalar is never iterated as if it were a list
        // of timings.
        if (!timings->is_array()) {
            throw Json::type_error::create(302, std::string("\"tokenTimings\" must be an array, but is ") +
                                                    timings->type_name(), timings);
        }
        std::vector<TokenTiming> list;
        list.reserve(timings->size());
        // Each element is decoded in place into a new slot; the list reaches the result only after
        // every element has been read.
        for (const Json& item : *timings) decode(item, list.emplace_back());
        decoded.tokenTimings = std::move(list);
    }
    if (const Json* metrics = optionalMember(json, "performanceMetrics")) {
        // A metrics object that fails to decode throws with `decoded` still local, so the
        // half-filled metrics never reach `value`.
        decode(*metrics, decoded.performanceMetrics.emplace());
    }
    decoded.ctcDetectedTerms = optionalTexts(json, "ctcDetectedTerms");
    decoded.ctcAppliedTerms = optionalTexts(json, "ctcAppliedTerms");
    value = std::move(decoded);
}

} // namespace

void to_json(nlohmann::ordered_json& json, const TokenTiming& value) {
    // Resets the target to an empty object; ordered_json keeps keys in insertion order, which here
    // is field order.
    json = nlohmann::ordered_json::object();
    json["token"] = value.token;
    json["tokenId"] = value.tokenId;
    json["startTime"] = value.startTime;
    json["endTime"] = value.endTime;
    // Only float fields go through encodeFloat; the double times are written as they are.
    json["confidence"] = encodeFloat(value.confidence);
}

void to_json(nlohmann::ordered_json& json, const WordTiming& value) {
    json = nlohmann::ordered_json::object();
    json["word"] = value.word;
    json["startTime"] = value.startTime;
    json["endTime"] = value.endTime;
}

void to_json(nlohmann::ordered_json& json, const ASRPerformanceMetrics& value) {
    json = nlohmann::ordered_json::object();
    json["preprocessorTime"] = value.preprocessorTime;
    json["encoderTime"] = value.encoderTime;
    json["decoderTime"] = value.decoderTime;
    json["totalProcessingTime"] = value.totalProcessingTime;
    json["rtfx"] = encodeFloat(value.rtfx);
    json["peakMemoryMB"] = encodeFloat(value.peakMemoryMB);
    if (value.gpuUtilization) json["gpuUtilization"] = encodeFloat(*value.gpuUtilization);
}

void to_json(nlohmann::ordered_json& json, const ASRResult& value) {
    json = nlohmann::ordered_json::object();
    json["text"] = value.text;
    json["confidence"] = encodeFloat(value.confidence);
    json["duration"] = value.duration;
    json["processingTime"] = value.processingTime;
    if (value.tokenTimings) {
        // A present but empty timing list is written as [], so decoding gives back an empty list
        // instead of an absent one.
        auto& list = json["tokenTimings"] = nlohmann::ordered_json::array();
        for (const auto& timing : *value.tokenTimings) list.push_back(timing);
    }
    if (value.performanceMetrics) json["performanceMetrics"] = *value.performanceMetrics;
    if (value.ctcDetectedTerms) json["ctcDetectedTerms"] = *value.ctcDetectedTerms;
    if (value.ctcAppliedTerms) json["ctcAppliedTerms"] = *value.ctcAppliedTerms;
}

// The two JSON flavours are distinct types, so each needs its own overload; all of them share the
// templated decoders.
void from_json(const nlohmann::ordered_json& json, TokenTiming& value) { decode(json, value); }
void from_json(const nlohmann::ordered_json& json, WordTiming& value) { decode(json, value); }
void from_json(const nlohmann::ordered_json& json, ASRPerformanceMetrics& value) { decode(json, value); }
void from_json(const nlohmann::ordered_json& json, ASRResult& value) { decode(json, value); }
void from_json(const nlohmann::json& json, TokenTiming& value) { decode(json, value); }
void from_json(const nlohmann::json& json, WordTiming& value) { decode(json, value); }
void from_json(const nlohmann::json& json, ASRPerformanceMetrics& value) { decode(json, value); }
void from_json(const nlohmann::json& json, ASRResult& value) { decode(json, value); }

// MARK: - Errors

ASRError::ASRError(Kind kind, std::string description, std::string message, std::string underlyingError,
                   std::filesystem::path location)
    : SolvaneError(description),
      kind_(kind),
      message_(std::move(message)),
      underlyingError_(std::move(underlyingError)),
      location_(std::move(location)) {}

ASRError ASRError::processingFailed(std::string message) {
    // The description carries a prefix, while `message()` returns the message without it.
    return ASRError(Kind::processingFailed, "ASR processing failed: " + message, message, {}, {});
}
ASRError ASRError::unsupportedPlatform(std::string message) {
    // For this kind the description and the message are the same text.
    return ASRError(Kind::unsupportedPlatform, message, message, {}, {});
}
ASRError ASRError::streamingConversionFailed(std::string underlyingError) {
    return ASRError(Kind::streamingConversionFailed, "Streaming audio conversion failed: " + underlyingError, {},
                    underlyingError, {});
}
ASRError ASRError::fileAccessFailed(std::filesystem::path location, std::string underlyingError) {
    // The description embeds both the path and the underlying error text; both are also kept as
    // separate fields.
    std::string description = "Failed to access audio file at " + location.string() + ": " + underlyingError;
    return ASRError(Kind::fileAccessFailed, std::move(description), {}, std::move(underlyingError),
                    std::move(location));
}
ASRError ASRError::encoderInstantiationFailed(std::string message) {
    return ASRError(Kind::encoderInstantiationFailed, "Encoder ANE program failed to instantiate: " + message, message,
                    {}, {});
}
ASRError ASRError::notInitialized() {
    return ASRError(Kind::notInitialized, "AsrManager not initialized. Call initialize() first.", {}, {}, {});
}
ASRError ASRError::invalidAudioData() {
    return ASRError(Kind::invalidAudioData, "Invalid audio data provided. Must be at least 300ms of 16kHz audio.", {},
                    {}, {});
}
ASRError ASRError::modelLoadFailed() {
    return ASRError(Kind::modelLoadFailed, "Failed to load Parakeet CoreML models.", {}, {}, {});
}
ASRError ASRError::modelCompilationFailed() {
    return ASRError(Kind::modelCompilationFailed, "CoreML model compilation failed after recovery attempts.", {}, {},
                    {});
}

// MARK: - Constants

std::int64_t ASRConstants::calculateEncoderFrames(std::int64_t from) {
    // Rounds up in double arithmetic, e.g. 16000 samples are 12.5 frames, which gives 13, and 0
    // samples give 0.
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(from) / static_cast<double>(samplesPerEncoderFrame)));
}

std::int64_t ASRConstants::minimumRequiredSamples(int forSampleRate) {
    // The product is truncated toward zero, e.g. 11025 Hz × 0.3 = 3307.5 gives 3307.
    return static_cast<std::int64_t>(static_cast<double>(forSampleRate) * minimumAudioDurationSeconds);
}

// MARK: - Word timings

std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& from) {
    // The marker is the three UTF-8 bytes of U+2581, so stripping it removes three bytes.
    constexpr std::string_view marker = ASRConstants::sentencePieceWordBoundary;
    std::vector<WordTiming> words;
    std::string current;
    double start = 0.0;
    double end = 0.0;
    const auto flush = [&] {
        // A word that is only horizontal whitespace after trimming is dropped.
        if (current.empty()) return;
        std::string trimmed = StringUtils::trimmingHorizontalWhitespace(current);
        if (!trimmed.empty()) words.push_back({std::move(trimmed), start, end});
    };
    for (const TokenTiming& timing : from) {
        const std::string& piece = timing.token;
        // Empty pieces must be skipped before `piece.front()` is read below.
        if (piece.empty() || piece == "<blank>" || piece == "<pad>") continue;
        const bool startsWithMarker = piece.starts_with(marker);
        const bool boundary = startsWithMarker || piece.front() == ' ';
        // A piece without a boundary extends the open word and moves its end time forward. With no
        // open word, it falls through and starts a word of its own.
        if (!boundary && !current.empty()) {
            current += piece;
            end = timing.endTime;
            continue;
        }
        flush();
        // For example, "▁hel" (0.0–0.1), "lo" (0.1–0.2) and "▁world" (0.2–0.4) give "hello"
        // 0.0–0.2 and "world" 0.2–0.4. A lone "▁" leaves `current` empty, so the next piece starts
        // a fresh word with its own start time.
        current = boundary ? piece.substr(startsWithMarker ? marker.size() : 1) : piece;
        start = timing.startTime;
        end = timing.endTime;
    }
    // The final flush emits the last word, which no later boundary piece closed.
    flush();
    return words;
}

} // namespace solvane
