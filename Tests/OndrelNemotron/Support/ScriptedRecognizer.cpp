/*
 * Implements the scripted recognizer. Every override first appends its name to calls. process
 * buffers samples and turns each whole chunkFrames block into one word by its peak level. finish
 * pads any remainder to a whole chunk before giving the text, and reset and cleanup drop the
 * buffered state. Scripted errors fire once and are then cleared, and process and finish throw
 * while no models are loaded.
 */
#include "OndrelNemotron/Support/ScriptedRecognizer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace ondrel_nemotron::test {

namespace {
// Indexed by the rounded level; the empty entry at level 0 is never used, because takeChunk
// returns first.
constexpr std::array<const char*, 10> wordsByLevel{"",     "one", "two",   "three", "four",
                                                   "five", "six", "seven", "eight", "nine"};
}

// Leaves out getPartialTranscript and detectedLanguage, the two calls that only read.
std::vector<std::string> ScriptedRecognizer::changingCalls() const {
    std::vector<std::string> out;
    for (const auto& call : calls)
        if (call != "getPartialTranscript" && call != "detectedLanguage") out.push_back(call);
    return out;
}

void ScriptedRecognizer::loadModels(const std::filesystem::path& from) {
    (void)from;
    calls.push_back("loadModels");
    if (loadError) throw std::runtime_error(*loadError);
    loaded = true;
}

void ScriptedRecognizer::takeChunk(const float* samples) {
    float peak = 0;
    // Example: a peak of 0.34 gives 3.4, rounded to 3, so "three". A peak of 0.96 rounds to 10,
    // giving "loud". A peak of 0.04 rounds to 0, giving no word.
    for (std::size_t i = 0; i < chunkFrames; ++i) peak = std::max(peak, std::fabs(samples[i]));
    const long level = std::lround(peak * 10);
    if (level <= 0) return;
    words.emplace_back(level < 10 ? wordsByLevel[static_cast<std::size_t>(level)] : "loud");
}

std::string ScriptedRecognizer::process(const PcmBuffer& audioBuffer) {
    const auto samples = pcmSamples(audioBuffer);
    calls.push_back("process(" + std::to_string(samples.size()) + ")");
    // Checked before loaded and before buffering, so the failing call leaves pending, words and
    // framesSinceReset untouched.
    if (nextProcessError) {
        const std::string message = *nextProcessError;
        nextProcessError.reset();
        throw std::runtime_error(message);
    }
    if (!loaded) throw std::runtime_error("AsrManager not initialized. Call initialize() first.");
    pending.insert(pending.end(), samples.begin(), samples.end());
    // Counts every sample received, including those still waiting in pending.
    framesSinceReset += samples.size();
    if (language == "en-US") processedInEnglishSinceReset = true;
    std::size_t at = 0;
    // Example: 5,000 pending plus 5,000 new make 10,000, which is one chunk taken at 0 with 1,040
    // left in pending.
    for (; pending.size() - at >= chunkFrames; at += chunkFrames) takeChunk(pending.data() + at);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
}

void ScriptedRecognizer::reset() {
    calls.push_back("reset");
    pending.clear();
    words.clear();
    framesSinceReset = 0;
    processedInEnglishSinceReset = false;
}

void ScriptedRecognizer::setPartialCallback(PartialCallback callback) {
    (void)callback;
    calls.push_back("setPartialCallback");
}

std::string ScriptedRecognizer::joinedWords() const {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

std::string ScriptedRecognizer::getPartialTranscript() {
    calls.push_back("getPartialTranscript");
    if (!loaded) return {};
    // Not loaded gives an empty transcript rather than a throw.
    return transcript ? transcript(*this) : joinedWords();
}

std::string ScriptedRecognizer::finish() {
    calls.push_back("finish");
    if (nextFinishError) {
        const std::string message = *nextFinishError;
        nextFinishError.reset();
        throw std::runtime_error(message);
    }
    if (!loaded) throw std::runtime_error("AsrManager not initialized. Call initialize() first.");
    if (!pending.empty()) {
        // Zero padding cannot raise the peak, so a 100-sample tail at 0.3 still yields "three".
        pending.resize(chunkFrames, 0.0f);
        takeChunk(pending.data());
        pending.clear();
    }
    std::string text = transcript ? transcript(*this) : joinedWords();
    // Only the words are cleared; framesSinceReset and the language flag stay until reset.
    words.clear();
    return text;
}

void ScriptedRecognizer::cleanup() {
    calls.push_back("cleanup");
    pending.clear();
    words.clear();
    // Keeps calls, language and framesSinceReset; only reset zeroes the counters.
    loaded = false;
}

void ScriptedRecognizer::setLanguage(const std::optional<std::string>& value) {
    calls.push_back("setLanguage(" + value.value_or("none") + ")");
    language = value;
}

std::optional<std::string> ScriptedRecognizer::detectedLanguage() {
    calls.push_back("detectedLanguage");
    return detected;
}

} // namespace ondrel_nemotron::test
