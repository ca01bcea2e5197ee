/*
 * Decodes and encodes the model geometry held in JSON. decode fetches the "ae" and "ttl" sections
 * and their four keys through two helpers. member builds the dotted key path used in error
 * messages. positiveInteger range-checks each value into an int. encode writes the same four keys
 * back in the same nesting, so encoding then decoding gives an equal config.
 */
#include "Solvane/TTS/Supertonic3/Supertonic3Config.hpp"

#include "Solvane/TTS/Supertonic3/Supertonic3Constants.hpp"

#include <limits>
#include <stdexcept>
#include <string>

namespace solvane {

namespace {

const foundation::Json& member(const foundation::Json& object, const char* key, const std::string& path) {
    // The object check comes first, so a section of another type reports its own path rather than
    // a missing key.
    if (!object.is_object()) throw std::invalid_argument("\"" + path + "\" is not an object");
    const auto found = object.find(key);
    const std::string name = path.empty() ? std::string(key) : path + "." + key;
    if (found == object.end()) throw std::invalid_argument("missing key \"" + name + "\"");
    return *found;
}

int positiveInteger(const foundation::Json& object, const char* key, const std::string& path) {
    const foundation::Json& value = member(object, key, path);
    const std::string name = "\"" + path + "." + key + "\"";
    // Unsigned and signed numbers are tested apart because a large unsigned value need not fit
    // int64. Floats, strings and other kinds fall through to "is not an integer". So 512 returns
    // 512, while 0, 3000000000 and 512.0 are rejected.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v >= 1 && v <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(v);
        throw std::invalid_argument(name + " is not from 1 to " + std::to_string(std::numeric_limits<int>::max()));
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= 1 && v <= std::numeric_limits<int>::max()) return static_cast<int>(v);
        throw std::invalid_argument(name + " is not from 1 to " + std::to_string(std::numeric_limits<int>::max()));
    }
    throw std::invalid_argument(name + " is not an integer");
}

} // namespace

const Supertonic3Config Supertonic3Config::defaults{
    {Supertonic3Constants::sampleRate, Supertonic3Constants::baseChunkSize},
    {Supertonic3Constants::chunkCompressFactor, Supertonic3Constants::latentDim}};

Supertonic3Config Supertonic3Config::decode(const foundation::Json& json) {
    // Checked here because member would name the top level with an empty path, giving the less
    // readable message "\"\" is not an object".
    if (!json.is_object()) throw std::invalid_argument("the top level is not an object");
    const foundation::Json& ae = member(json, "ae", "");
    const foundation::Json& ttl = member(json, "ttl", "");
    Supertonic3Config config;
    config.ae.sampleRate = positiveInteger(ae, "sample_rate", "ae");
    config.ae.baseChunkSize = positiveInteger(ae, "base_chunk_size", "ae");
    config.ttl.chunkCompressFactor = positiveInteger(ttl, "chunk_compress_factor", "ttl");
    config.ttl.latentDim = positiveInteger(ttl, "latent_dim", "ttl");
    return config;
}

foundation::Json Supertonic3Config::encode() const {
    return {{"ae", {{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}}},
            {"ttl", {{"chunk_compress_factor", ttl.chunkCompressFactor}, {"latent_dim", ttl.latentDim}}}};
}

} // namespace solvane
