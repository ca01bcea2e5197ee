/*
 * Each StyleTTS2Error case is built through a named factory that fixes the Kind, composes the
 * English message handed to SolvaneError, and stores the payload fields the header's accessors
 * read back. The constructor is private, so these factories are how callers obtain an error. Any
 * field a case does not set stays an empty string or zero.
 */
#include "Solvane/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include "Solvane/TTS/StyleTTS2/StyleTTS2Constants.hpp"

namespace solvane {

// The message is composed from `name` before `name` is moved into text_. Reversing the two steps
// would put a moved-from string into the message; the same order holds in every factory below.
StyleTTS2Error StyleTTS2Error::modelFileNotFound(std::string name) {
    StyleTTS2Error e(Kind::modelFileNotFound, "StyleTTS2 model file not found: " + name);
    e.text_ = std::move(name);
    return e;
}

StyleTTS2Error StyleTTS2Error::corruptedModel(std::string name, std::string underlying) {
    StyleTTS2Error e(Kind::corruptedModel,
                     "StyleTTS2 model appears corrupted: " + name + " (" + underlying + ")");
    e.text_ = std::move(name);
    e.detail_ = std::move(underlying);
    return e;
}

StyleTTS2Error StyleTTS2Error::downloadFailed(std::string text) {
    StyleTTS2Error e(Kind::downloadFailed, "StyleTTS2 download failed: " + text);
    e.text_ = std::move(text);
    return e;
}

StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(std::string text) {
    StyleTTS2Error e(Kind::unsupportedReferenceAudio, "StyleTTS2 reference audio could not be loaded: " + text);
    e.text_ = std::move(text);
    return e;
}

// For example, textTooLong(300, 256) reads "Text produced 300 tokens; StyleTTS2 max bucket holds
// 256."
StyleTTS2Error StyleTTS2Error::textTooLong(long long tokenCount, long long maxLength) {
    StyleTTS2Error e(Kind::textTooLong, "Text produced " + std::to_string(tokenCount) +
                                            " tokens; StyleTTS2 max bucket holds " + std::to_string(maxLength) +
                                            ".");
    e.tokenCount_ = tokenCount;
    e.maxLength_ = maxLength;
    return e;
}

// The maximum in the message is the last entry of bucketTokenSizes, which is 256 for {64, 128,
// 256}. maxLength_ stays 0 here, so tokenCount() is the only payload of this case.
StyleTTS2Error StyleTTS2Error::noBucketAvailable(long long tokenCount) {
    const auto& sizes = StyleTTS2Constants::bucketTokenSizes;
    const int largest = sizes.empty() ? 0 : sizes.back();
    StyleTTS2Error e(Kind::noBucketAvailable, "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount) +
                                                  " tokens (max bucket = " + std::to_string(largest) + ").");
    e.tokenCount_ = tokenCount;
    return e;
}

StyleTTS2Error StyleTTS2Error::phonemizationFailed(std::string text) {
    StyleTTS2Error e(Kind::phonemizationFailed, "StyleTTS2 phonemization failed: " + text);
    e.text_ = std::move(text);
    return e;
}

StyleTTS2Error StyleTTS2Error::inferenceFailed(std::string stage, std::string underlying) {
    StyleTTS2Error e(Kind::inferenceFailed, "StyleTTS2 " + stage + " inference failed: " + underlying);
    e.text_ = std::move(stage);
    e.detail_ = std::move(underlying);
    return e;
}

// expected goes into detail_, the same field underlying() returns, and got goes into detail2_.
StyleTTS2Error StyleTTS2Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    StyleTTS2Error e(Kind::invalidTensorShape,
                     "StyleTTS2 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got);
    e.text_ = std::move(stage);
    e.detail_ = std::move(expected);
    e.detail2_ = std::move(got);
    return e;
}

// There is no payload: text(), underlying(), got() and both counts read empty or zero.
StyleTTS2Error StyleTTS2Error::notInitialized() {
    return {Kind::notInitialized, "StyleTTS2 manager has not been initialized. Call initialize() first."};
}

} // namespace solvane
