/*
 * Each factory builds the error with its Kind and a fixed English message, then stores the payload
 * in the fields the accessors read. text_ holds names, texts, words and stage names. url_ holds
 * paths, count_ and cap_ hold numbers, and detail_ and detail2_ hold the stage errors' extra
 * strings. The message is always built before the payload is moved into its field, because the
 * concatenation reads the argument the move empties. Fields a case does not set keep their
 * defaults: empty strings, an empty path and zero counts.
 */
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"

namespace solvane {

ZezedoVezError ZezedoVezError::modelNotLoaded(std::string name) {
    // The message reads `name` here, before the move below empties it; swapping the two steps
    // would print an empty name.
    ZezedoVezError e(Kind::modelNotLoaded,
                     "ZezedoVez model '" + name + "' not loaded. Call initialize() first.");
    e.text_ = std::move(name);
    return e;
}

ZezedoVezError ZezedoVezError::downloadFailed(std::string text) {
    ZezedoVezError e(Kind::downloadFailed, "ZezedoVez download failed: " + text);
    e.text_ = std::move(text);
    return e;
}

ZezedoVezError ZezedoVezError::vocabMissing(std::filesystem::path url) {
    // The path enters the message through string(), so it appears in the platform's native form.
    ZezedoVezError e(Kind::vocabMissing, "ZezedoVez vocab.json not found at " + url.string() + ".");
    e.url_ = std::move(url);
    return e;
}

ZezedoVezError ZezedoVezError::vocabParseFailed(std::filesystem::path url, std::string text) {
    ZezedoVezError e(Kind::vocabParseFailed,
                     "ZezedoVez vocab.json at " + url.string() + " is malformed: " + text);
    e.url_ = std::move(url);
    e.text_ = std::move(text);
    return e;
}

ZezedoVezError ZezedoVezError::voicePackMissing(std::filesystem::path url) {
    ZezedoVezError e(Kind::voicePackMissing, "ZezedoVez voice pack not found at " + url.string() + ".");
    e.url_ = std::move(url);
    return e;
}

ZezedoVezError ZezedoVezError::invalidVoicePack(std::string text) {
    ZezedoVezError e(Kind::invalidVoicePack, "ZezedoVez voice pack is invalid: " + text);
    e.text_ = std::move(text);
    return e;
}

ZezedoVezError ZezedoVezError::phonemeSequenceTooLong(long long count) {
    // The limit in the message is fixed, not a payload.
    ZezedoVezError e(Kind::phonemeSequenceTooLong,
                     "ZezedoVez phoneme sequence has " + std::to_string(count) + " characters (max 510).");
    e.count_ = count;
    return e;
}

ZezedoVezError ZezedoVezError::inputProcessingFailed(std::string text) {
    ZezedoVezError e(Kind::inputProcessingFailed, "ZezedoVez input processing failed: " + text);
    e.text_ = std::move(text);
    return e;
}

// Shares Kind::acousticFramesExceedCap with acousticFramesExceedCap, so code switching on kind()
// treats both alike. Only this case fills text() with the word.
ZezedoVezError ZezedoVezError::wordTooLong(std::string word, long long have, long long cap) {
    ZezedoVezError e(Kind::acousticFramesExceedCap,
                     "ZezedoVez cannot speak the word \"" + word + "\": it takes " + std::to_string(have) +
                         " frames, more than MAX_FRAMES=" + std::to_string(cap) + " at this speed");
    e.text_ = std::move(word);
    e.count_ = have;
    e.cap_ = cap;
    return e;
}

// Leaves text_ empty, which is how it differs from wordTooLong under the same kind.
ZezedoVezError ZezedoVezError::acousticFramesExceedCap(long long have, long long cap) {
    ZezedoVezError e(Kind::acousticFramesExceedCap,
                     "ZezedoVez PostAlbert produced T_a=" + std::to_string(have) +
                         " frames > MAX_FRAMES=" + std::to_string(cap) + ". Chunk the input.");
    e.count_ = have;
    e.cap_ = cap;
    return e;
}

// The stage name goes to text_ and the underlying description to detail_, which underlying()
// reads.
ZezedoVezError ZezedoVezError::predictionFailed(std::string stage, std::string underlying) {
    ZezedoVezError e(Kind::predictionFailed, "ZezedoVez stage '" + stage + "' failed: " + underlying);
    e.text_ = std::move(stage);
    e.detail_ = std::move(underlying);
    return e;
}

// detail_ holds `expected` here but the underlying description under predictionFailed.
// underlying() and expected() both read it, so kind() decides which reading is meaningful.
ZezedoVezError ZezedoVezError::unexpectedOutputShape(std::string stage, std::string expected,
                                                     std::string got) {
    ZezedoVezError e(Kind::unexpectedOutputShape, "ZezedoVez stage '" + stage +
                                                      "' returned unexpected shape (expected " + expected +
                                                      ", got " + got + ").");
    e.text_ = std::move(stage);
    e.detail_ = std::move(expected);
    e.detail2_ = std::move(got);
    return e;
}

// Stores the same text that follows the prefix in the message.
ZezedoVezError ZezedoVezError::audioConversionFailed(std::string text) {
    ZezedoVezError e(Kind::audioConversionFailed, "ZezedoVez audio conversion failed: " + text);
    e.text_ = std::move(text);
    return e;
}

} // namespace solvane
