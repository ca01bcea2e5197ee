/*
 * Reads a metadata.json into a NemotronStreamingConfig one key at a time. integerOr and shapeOr
 * look a key up, convert it with integerValue, and use a fixed fallback when the key is missing or
 * unusable. A file that gives only some keys therefore yields a mix of its own values and the 1120
 * ms fallbacks.
 */
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/MappedFile.hpp"
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"

#include <cmath>
#include <optional>

namespace solvane {
namespace {

using foundation::Json;

// A JSON number with an integral value that fits a 64-bit integer.
std::optional<std::int64_t> integerValue(const Json& value) {
    if (value.is_number_integer()) {
        // Unsigned values above INT64_MAX, such as 2^63, are refused instead of wrapping to a
        // negative number.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // An integral float converts: 112.0 gives 112, while 112.5, NaN or 1e19 give nothing. The
        // ±9.2e18 bound lies inside the int64 range, so the cast cannot overflow.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

std::int64_t integerOr(const Json& object, const char* key, std::int64_t fallback) {
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    return integerValue(*it).value_or(fallback);
}

std::vector<std::int64_t> shapeOr(const Json& object, const char* key, std::vector<std::int64_t> fallback) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return fallback;
    std::vector<std::int64_t> shape;
    shape.reserve(it->size());
    for (const Json& element : *it) {
        const auto dimension = integerValue(element);
        // One bad element discards the whole list: [1, 24, "70", 1024] yields the fallback. An
        // empty array yields an empty shape, not the fallback.
        if (!dimension) return fallback;
        shape.push_back(*dimension);
    }
    return shape;
}

} // namespace

NemotronStreamingConfig NemotronStreamingConfig::fromMetadata(const std::filesystem::path& metadataFile) {
    const foundation::MappedFile file(metadataFile, 1024 * 1024); // metadata.json: a few KB
    const Json root = foundation::json::parse(file.bytes(), metadataFile.string());
    if (!root.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");

    NemotronStreamingConfig config;
    // These fallbacks differ from the struct's own defaults, which are 224 mel frames, 2240 ms and
    // 233 total frames.
    config.sampleRate = integerOr(root, "sample_rate", 16000);
    config.melFeatures = integerOr(root, "mel_features", 128);
    config.chunkMelFrames = integerOr(root, "chunk_mel_frames", 112);
    config.chunkMs = integerOr(root, "chunk_ms", 1120);
    config.preEncodeCache = integerOr(root, "pre_encode_cache", 9);
    config.totalMelFrames = integerOr(root, "total_mel_frames", 121);
    config.vocabSize = integerOr(root, "vocab_size", 1024);
    config.blankIdx = integerOr(root, "blank_idx", 1024);
    config.encoderDim = integerOr(root, "encoder_dim", 1024);
    config.decoderHidden = integerOr(root, "decoder_hidden", 640);
    config.decoderLayers = integerOr(root, "decoder_layers", 2);
    config.cacheChannelShape = shapeOr(root, "cache_channel_shape", {1, 24, 70, 1024});
    config.cacheTimeShape = shapeOr(root, "cache_time_shape", {1, 24, 1024, 8});
    return config;
}

} // namespace solvane
