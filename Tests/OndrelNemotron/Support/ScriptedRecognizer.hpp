// A recognizer for tests of the engine's own logic: it records every call and "recognises" audio by
// level, one word per whole chunk of 8,960 samples (0.56 s): the chunk's peak |sample| × 10, rounded,
// names the word ("one" ... "nine"; silence gives none, louder gives "loud"). So a test that sends
// samples of value 0.3 knows the transcript is "three". Failures and transcripts can be scripted.
#pragma once

#include "OndrelNemotronCore/DictationRecognizer.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ondrel_nemotron::test {

class ScriptedRecognizer : public DictationRecognizer {
public:
    static constexpr std::size_t chunkFrames = 8960;

    void loadModels(const std::filesystem::path& from) override;
    std::string process(const PcmBuffer& audioBuffer) override;
    void reset() override;
    void setPartialCallback(PartialCallback callback) override;
    std::string getPartialTranscript() override;
    std::string finish() override;
    void cleanup() override;
    void setLanguage(const std::optional<std::string>& language) override;
    std::optional<std::string> detectedLanguage() override;

    // Every call, in order: "loadModels", "process(<frames>)", "reset", "setPartialCallback",
    // "getPartialTranscript", "finish", "cleanup", "setLanguage(<tag>|none)", "detectedLanguage".
    std::vector<std::string> calls;
    // The calls that change the recognizer (the two reads left out).
    std::vector<std::string> changingCalls() const;

    // Scripted behaviour.
    std::optional<std::string> loadError;
    std::optional<std::string> nextProcessError; // thrown by the next process call, then cleared
    std::optional<std::string> nextFinishError;
    std::optional<std::string> detected;          // what detectedLanguage() answers
    // When set, the running transcript (and finish's text) comes from here instead of the words.
    std::function<std::string(const ScriptedRecognizer&)> transcript;

    // State a test may look at.
    bool loaded = false;
    std::optional<std::string> language;
    std::vector<float> pending;        // samples not yet in a whole chunk
    std::vector<std::string> words;    // words since the last reset or finish
    std::uint64_t framesSinceReset = 0;
    bool processedInEnglishSinceReset = false; // some audio since the last reset ran with "en-US" set

private:
    void takeChunk(const float* samples);
    std::string joinedWords() const;
};

} // namespace ondrel_nemotron::test
