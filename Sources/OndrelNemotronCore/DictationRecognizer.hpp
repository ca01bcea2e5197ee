// What the engine calls of its one recognizer, the English-only StreamingNemotronAsrManager or the
// multilingual StreamingNemotronMultilingualAsrManager, each reached through an adapter. Calls come
// one at a time from the engine's command task; every operation blocks until it is done.
#pragma once

#include "OndrelNemotronCore/PcmBuffer.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ondrel_nemotron {

class DictationRecognizer {
public:
    using PartialCallback = std::function<void(const std::string&)>;

    virtual ~DictationRecognizer() = default;

    // Loads the model folder; throws the recognizer's error.
    virtual void loadModels(const std::filesystem::path& from) = 0;
    // Consumes one buffer; the returned text is the recognizer's and is never used. Throws.
    virtual std::string process(const PcmBuffer& audioBuffer) = 0;
    // Forgets the session's audio, tokens and streaming state. Never fails.
    virtual void reset() = 0;
    virtual void setPartialCallback(PartialCallback callback) = 0;
    virtual std::string getPartialTranscript() = 0;
    // Decodes what is buffered and returns the final text; throws the recognizer's error.
    virtual std::string finish() = 0;
    // Resets and releases the models. Never fails.
    virtual void cleanup() = 0;

    // Multilingual recognizer only (the engine never calls them on the English one).
    virtual void setLanguage(const std::optional<std::string>& language) { (void)language; }
    virtual std::optional<std::string> detectedLanguage() { return std::nullopt; }
    // Whether the loaded model has a prompt for the language tag (else it runs on its default prompt).
    virtual bool knowsLanguage(const std::string& tag) { (void)tag; return true; }
};

} // namespace ondrel_nemotron
