/*
 * Builds the text a PocketTtsLoadError carries. The constructor runs its kind and payload through
 * describe, which gives each kind its own prefix or layout, and it also keeps the raw values for
 * the accessors.
 */
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsLoadError.hpp"

namespace solvane {

namespace {

std::string describe(PocketTtsLoadError::Kind kind, const std::string& payload, std::int64_t expected,
                     std::int64_t actual) {
    switch (kind) {
    case PocketTtsLoadError::Kind::fileNotFound: return "File not found: " + payload;
    case PocketTtsLoadError::Kind::invalidSize:
        // For example, payload "v.safetensors" with expected 4096 and actual 10 gives
        // "v.safetensors (expected 4096, actual 10)".
        return payload + " (expected " + std::to_string(expected) + ", actual " + std::to_string(actual) + ")";
    case PocketTtsLoadError::Kind::malformed: return payload;
    case PocketTtsLoadError::Kind::tokenizerLoadFailed: return "Tokenizer load failed: " + payload;
    }
    return payload;
}

} // namespace

PocketTtsLoadError::PocketTtsLoadError(Kind kind, std::string payload, std::int64_t expected, std::int64_t actual)
    : SolvaneError(describe(kind, payload, expected, actual)), kind_(kind), payload_(std::move(payload)),
      expected_(expected), actual_(actual) {}

} // namespace solvane
