/*
 * Builds each kind of Supertonic3Error with a readable message and keeps the pieces it was made
 * from in fields. Callers can then inspect the name, stage, detail, counts or dims without parsing
 * the text. Each factory constructs an error with a kind and a message, then fills only the fields
 * that kind uses. supertonic3ListText formats shapes for these messages and for the array
 * builders' messages.
 */
#include "Solvane/TTS/Supertonic3/Supertonic3Error.hpp"

#include "Solvane/TTS/Supertonic3/Supertonic3Constants.hpp"

namespace solvane {

// Formats [1, 50, 256] as "[1, 50, 256]"; an empty span gives "[]".
std::string supertonic3ListText(std::span<const std::int64_t> values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(values[i]);
    }
    return text + "]";
}

// text_ holds the bare file name, apart from the prefixed message.
Supertonic3Error Supertonic3Error::modelFileNotFound(std::string name) {
    Supertonic3Error e(Kind::modelFileNotFound, "Supertonic3 model file not found: " + name);
    e.text_ = std::move(name);
    return e;
}

// text_ keeps the model name and detail_ the underlying description, each without the message's
// wording.
Supertonic3Error Supertonic3Error::corruptedModel(std::string name, std::string underlying) {
    Supertonic3Error e(Kind::corruptedModel,
                       "Supertonic3 model appears corrupted: " + name + " (" + underlying + ")");
    e.text_ = std::move(name);
    e.detail_ = std::move(underlying);
    return e;
}

Supertonic3Error Supertonic3Error::downloadFailed(std::string detail) {
    Supertonic3Error e(Kind::downloadFailed, "Supertonic3 download failed: " + detail);
    e.text_ = std::move(detail);
    return e;
}

// The message lists every entry of availableLanguages in array order, comma separated, so it
// follows that array. text_ keeps the rejected code as given.
Supertonic3Error Supertonic3Error::unsupportedLanguage(std::string code) {
    std::string available;
    for (const auto language : Supertonic3Constants::availableLanguages) {
        if (!available.empty()) available += ", ";
        available += language;
    }
    Supertonic3Error e(Kind::unsupportedLanguage,
                       "Supertonic3 unsupported language '" + code + "'. Available: " + available);
    e.text_ = std::move(code);
    return e;
}

Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(std::string path, std::string underlying) {
    Supertonic3Error e(Kind::voiceStyleLoadFailed,
                       "Supertonic3 voice style load failed at " + path + ": " + underlying);
    e.text_ = std::move(path);
    e.detail_ = std::move(underlying);
    return e;
}

// Both shapes are kept as vectors next to their formatted text, and text_ names the style
// component.
Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(std::string component,
                                                           std::vector<std::int64_t> expected,
                                                           std::vector<std::int64_t> got) {
    Supertonic3Error e(Kind::voiceStyleShapeMismatch,
                       "Supertonic3 voice style " + component + " shape mismatch: expected " +
                           supertonic3ListText(expected) + ", got " + supertonic3ListText(got));
    e.text_ = std::move(component);
    e.expectedDims_ = std::move(expected);
    e.gotDims_ = std::move(got);
    return e;
}

Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(std::string detail) {
    Supertonic3Error e(Kind::unicodeIndexerLoadFailed,
                       "Supertonic3 unicode_indexer.json load failed: " + detail);
    e.text_ = std::move(detail);
    return e;
}

Supertonic3Error Supertonic3Error::configLoadFailed(std::string detail) {
    Supertonic3Error e(Kind::configLoadFailed, "Supertonic3 tts.json load failed: " + detail);
    e.text_ = std::move(detail);
    return e;
}

// The counts are kept as numbers for callers that compare them, not only as message text.
Supertonic3Error Supertonic3Error::textTooLong(long long charCount, long long maxLength) {
    Supertonic3Error e(Kind::textTooLong, "Supertonic3 input chunk has " + std::to_string(charCount) +
                                              " chars; max chunk length is " + std::to_string(maxLength) +
                                              ".");
    e.charCount_ = charCount;
    e.maxLength_ = maxLength;
    return e;
}

// For this kind, text_ is the stage, such as "vector_estimator", and detail_ is the underlying
// description.
Supertonic3Error Supertonic3Error::inferenceFailed(std::string stage, std::string underlying) {
    Supertonic3Error e(Kind::inferenceFailed, "Supertonic3 " + stage + " inference failed: " + underlying);
    e.text_ = std::move(stage);
    e.detail_ = std::move(underlying);
    return e;
}

// Here detail_ holds the expected text and detail2_ the got text, both as the caller formatted
// them.
Supertonic3Error Supertonic3Error::invalidTensorShape(std::string stage, std::string expected,
                                                      std::string got) {
    Supertonic3Error e(Kind::invalidTensorShape, "Supertonic3 " + stage +
                                                     " tensor shape mismatch: expected " + expected +
                                                     ", got " + got);
    e.text_ = std::move(stage);
    e.detail_ = std::move(expected);
    e.detail2_ = std::move(got);
    return e;
}

// This kind and emptyText carry only a fixed message; no fields are filled.
Supertonic3Error Supertonic3Error::notInitialized() {
    return {Kind::notInitialized, "Supertonic3 manager has not been initialized. Call initialize() first."};
}

Supertonic3Error Supertonic3Error::emptyText() {
    return {Kind::emptyText, "Supertonic3 received empty text after normalization."};
}

} // namespace solvane
