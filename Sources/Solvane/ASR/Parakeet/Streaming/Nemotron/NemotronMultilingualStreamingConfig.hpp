// The geometry and language prompts of a multilingual Nemotron model bundle, read leniently from its
// "metadata.json": a missing key or a value of the wrong type gives the field's default without a message.
// A plain value; copies are independent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace solvane {

struct NemotronMultilingualStreamingConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 112;
    std::int64_t chunkMs = 1120;
    std::int64_t preEncodeCache = 9;
    std::int64_t totalMelFrames = 121;
    std::int64_t vocabSize = 13087;
    std::int64_t blankIdx = 13087;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 56, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};
    std::int64_t numPrompts = 128;
    std::int64_t defaultPromptId = 101;
    std::map<std::string, std::int64_t> promptDictionary{{"auto", 101}};
    std::set<std::int64_t> langTagTokenIds;

    // The defaults.
    NemotronMultilingualStreamingConfig() = default;
    // Reads "metadata.json". Throws the file system's error when it cannot be read, the JSON parser's
    // error when it is not JSON, and ASRError.processingFailed("Invalid multilingual metadata.json format")
    // when the top level is not an object. The blank id and the default prompt id must fit 32 bits (the
    // recognizer stores them so): other values are refused with ASRError.processingFailed.
    explicit NemotronMultilingualStreamingConfig(const std::filesystem::path& from);

    // Samples of 16 kHz audio in one chunk (one mel frame per 160 samples).
    std::int64_t chunkSamples() const { return chunkMelFrames * 160; }

    // The prompt id of a language code: the code as given, with "_" as "-", as lower-language-UPPER-region,
    // then its language alone in lower case; the default prompt id when none of them is in the dictionary.
    std::int64_t promptId(const std::optional<std::string>& forLanguage) const;
    // The same lookup, none when the dictionary holds no form of the code (promptId's default then).
    std::optional<std::int64_t> languagePromptId(const std::string& language) const;

    bool operator==(const NemotronMultilingualStreamingConfig&) const = default;
};

} // namespace solvane
