/*
 * Builds the multilingual configuration from metadata.json. The file is checked not to be a
 * directory, read under a size cap and parsed, then each key is read through integerValue, which
 * accepts only whole numbers in the 64-bit range. A missing or malformed key leaves the default.
 * Some defaults derive from keys read earlier, so the order of the reads matters. The two ids
 * stored as 32-bit values are range-checked last, and the language lookup tries several spellings
 * of a code against the prompt dictionary.
 */
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"
#include "Platform/Foundation/BoundedFile.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

namespace solvane {
namespace {

using foundation::Json;

// A JSON number whose value is a whole number within the 64-bit range.
std::optional<std::int64_t> integerValue(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // Unsigned values above the signed maximum are refused rather than wrapped.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::int64_t> integerAt(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return integerValue(*it);
}

std::optional<std::vector<std::int64_t>> integersAt(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return std::nullopt;
    std::vector<std::int64_t> values;
    for (const Json& element : *it) {
        const auto v = integerValue(element);
        // One bad element discards the whole list, so the field keeps its default.
        if (!v) return std::nullopt;
        values.push_back(*v);
    }
    return values;
}

std::string readWholeFile(const std::filesystem::path& path) {
    return foundation::readFile(path, 1024 * 1024); // metadata.json: a few KB
}

bool fits32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string uppered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

} // namespace

NemotronMultilingualStreamingConfig::NemotronMultilingualStreamingConfig(const std::filesystem::path& from) {
    if (std::filesystem::is_directory(from)) {
        // Checked before reading, so a directory gives a filesystem_error with is_a_directory.
        throw std::filesystem::filesystem_error("cannot read file", from, std::make_error_code(std::errc::is_a_directory));
    }
    const std::string bytes = readWholeFile(from);
    const Json root = foundation::json::parse(bytes, from.string());
    if (!root.is_object()) throw ASRError::processingFailed("Invalid multilingual metadata.json format");

    chunkMelFrames = integerAt(root, "chunk_mel_frames").value_or(112);
    sampleRate = integerAt(root, "sample_rate").value_or(16000);
    melFeatures = integerAt(root, "mel_features").value_or(128);
    // chunkMelFrames is read first because chunkMs and totalMelFrames default to values derived
    // from it. 112 frames give 1120 ms and 121 total frames; the total adds a fixed 9, not the
    // file's pre_encode_cache.
    chunkMs = integerAt(root, "chunk_ms").value_or(chunkMelFrames * 10);
    preEncodeCache = integerAt(root, "pre_encode_cache").value_or(9);
    totalMelFrames = integerAt(root, "total_mel_frames").value_or(chunkMelFrames + 9);
    vocabSize = integerAt(root, "vocab_size").value_or(13087);
    // Defaults to the vocabSize just read, which places the blank one past the last vocabulary id.
    blankIdx = integerAt(root, "blank_idx").value_or(vocabSize);
    encoderDim = integerAt(root, "encoder_dim").value_or(1024);
    decoderHidden = integerAt(root, "decoder_hidden").value_or(640);
    decoderLayers = integerAt(root, "decoder_layers").value_or(2);
    if (auto s = integersAt(root, "cache_channel_shape")) cacheChannelShape = std::move(*s);
    if (auto s = integersAt(root, "cache_time_shape")) cacheTimeShape = std::move(*s);
    numPrompts = integerAt(root, "num_prompts").value_or(128);
    defaultPromptId = integerAt(root, "default_prompt_id").value_or(101);

    // The dictionary is replaced only as a whole: one non-integer value keeps the default {"auto":
    // 101}.
    if (const auto it = root.find("prompt_dictionary"); it != root.end() && it->is_object()) {
        std::map<std::string, std::int64_t> dictionary;
        bool valid = true;
        for (const auto& [code, value] : it->items()) {
            const auto id = integerValue(value);
            if (!id) {
                valid = false;
                break;
            }
            dictionary[code] = *id;
        }
        if (valid) promptDictionary = std::move(dictionary);
    }
    // Duplicate ids collapse in the set.
    if (auto ids = integersAt(root, "lang_tag_token_ids")) langTagTokenIds = std::set<std::int64_t>(ids->begin(), ids->end());

    if (!fits32(blankIdx)) throw ASRError::processingFailed("blank_idx " + std::to_string(blankIdx) + " does not fit a 32-bit token id");
    if (!fits32(defaultPromptId)) {
        throw ASRError::processingFailed("default_prompt_id " + std::to_string(defaultPromptId) + " does not fit a 32-bit prompt id");
    }
}

std::int64_t NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& forLanguage) const {
    if (!forLanguage) return defaultPromptId;
    return languagePromptId(*forLanguage).value_or(defaultPromptId);
}

std::optional<std::int64_t> NemotronMultilingualStreamingConfig::languagePromptId(const std::string& language) const {
    // The lookup moves from exact to loose. For "EN_us" it tries "EN_us", then "EN-us", then
    // "en-US", then "en".
    const std::optional<std::string> forLanguage = language;
    // An empty code matches nothing, not even an empty key.
    if (forLanguage->empty()) return std::nullopt;
    const auto lookup = [&](const std::string& key) -> std::optional<std::int64_t> {
        const auto it = promptDictionary.find(key);
        if (it == promptDictionary.end()) return std::nullopt;
        return it->second;
    };
    if (auto id = lookup(*forLanguage)) return *id;
    std::string normalized = *forLanguage;
    std::replace(normalized.begin(), normalized.end(), '_', '-');
    if (auto id = lookup(normalized)) return *id;

    std::vector<std::string> pieces;
    const auto dash = normalized.find('-');
    // Only the first dash splits the code. "zh-Hant-TW" gives "zh" and "Hant-TW", tried as
    // "zh-HANT-TW". A leading or trailing dash leaves one piece, so "-fr" is tried as "fr".
    if (dash == std::string::npos) {
        pieces.push_back(normalized);
    } else {
        if (dash > 0) pieces.push_back(normalized.substr(0, dash));
        if (dash + 1 < normalized.size()) pieces.push_back(normalized.substr(dash + 1));
    }
    if (pieces.size() == 2) {
        // Tried only when the code had text on both sides of its dash.
        if (auto id = lookup(lowered(pieces[0]) + "-" + uppered(pieces[1]))) return *id;
    }
    if (!pieces.empty()) {
        if (auto id = lookup(lowered(pieces[0]))) return *id;
    }
    return std::nullopt;
}

} // namespace solvane
